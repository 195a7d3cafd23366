#pragma once

// Frame id -> partly received frame, one table per session. Bounded: at most 4 MiB of partial
// frames and 1,024 entries; an entry untouched for 5 s is dropped when the table is next used;
// when a new chunk would exceed a bound the oldest entries go first. A frame whose chunks all
// arrive is never affected by the bounds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/chunking.hpp"

namespace torvane::protocol {

struct ReassemblyLimits {
  std::size_t max_bytes = 4 * 1024 * 1024;
  std::size_t max_entries = 1024;
  std::chrono::steady_clock::duration max_idle = std::chrono::seconds(5);
};

struct ReassembledFrame {
  Bytes frame;
  std::uint8_t chunk_count;  // the count field of the chunk that completed the frame
};

class ReassemblyTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReassemblyTable(ReassemblyLimits limits = {});

  // Stores one chunk; returns the frame when this chunk completed it. Duplicates and
  // out-of-range indexes are discarded (an entry they opened stays).
  std::optional<ReassembledFrame> add(const ChunkView& chunk, Clock::time_point now = Clock::now());

  std::size_t entries() const;
  std::size_t buffered_bytes() const;

  // implementation detail members are the implementer's
 private:
  struct Entry;
  ReassemblyLimits limits_;
  struct Impl;
  std::unordered_map<std::uint16_t, std::vector<std::uint8_t>> placeholder_;
};

}  // namespace torvane::protocol

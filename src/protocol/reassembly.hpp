#pragma once

// Frame id -> partly received frame, one table per session. Bounded: at most 4 MiB of partial
// frames (chunk payload bytes; each entry's slot list, one small slot per announced chunk, comes
// on top, under 8.5 MiB for a full table) and 1,024 entries; an entry untouched for 5 s is
// dropped when the table is next used, or by expire();
// when a new chunk would exceed a bound the oldest entries go first. A frame whose chunks all
// arrive is never affected by the bounds. A chunk that cannot fit even after every other entry
// has gone is dropped together with its own partial frame.
//
// Senders number their chunked frames with a 16-bit counter that wraps within seconds at high
// rates. An entry left by a lost chunk must not be completed by a later frame that reuses its
// id, so the table follows the counter past each wrap: a chunk whose id, read as the value
// nearest to the newest id seen, lies a whole cycle away from an entry's opens a fresh entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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
  // out-of-range indexes are discarded (an entry they opened stays) and do not count as a touch.
  // `now` must not go backwards between calls.
  std::optional<ReassembledFrame> add(const ChunkView& chunk, Clock::time_point now = Clock::now());

  std::size_t entries() const;
  std::size_t buffered_bytes() const;  // payload bytes held in partial frames
  bool has_entry(std::uint16_t frame_id) const;

  // The memory the partial frames really hold: the payloads and their allocations, each entry's
  // slot list (one slot per announced chunk, filled or not) and its bookkeeping. A chunk with no
  // payload that announces 255 chunks costs over 8 KB here though it brought 5 bytes.
  std::size_t charged_bytes() const { return charged_bytes_; }

  // Drops the entries untouched for longer than max_idle; returns how many. For an owner that
  // wants stale entries gone while no chunks arrive.
  std::size_t expire(Clock::time_point now);
  // Drops the least recently touched entry, for an owner whose wider budget is full; false when
  // the table is empty.
  bool drop_oldest_entry();

  // Partial frames this table gave up since it was made, by reason.
  struct Drops {
    std::uint64_t idle = 0;    // untouched for max_idle
    std::uint64_t bounds = 0;  // pushed out by max_bytes or max_entries
  };
  const Drops& drops() const { return drops_; }

 private:
  // Entries in touch order, least recently touched first: the time-out and the bounds both take
  // from the front, so each chunk costs O(1) apart from the entries it pushes out.
  using TouchOrder = std::list<std::uint16_t>;

  struct Entry {
    std::vector<std::optional<Bytes>> slots;  // one per expected chunk, in index order
    std::uint8_t received = 0;
    std::size_t stored_bytes = 0;
    Clock::time_point last_touch;
    TouchOrder::iterator position;
    std::int64_t sequence = 0;  // the frame id with the sender's wraps counted in
  };
  using EntryMap = std::unordered_map<std::uint16_t, Entry>;

  // The frame id as a position in the sender's unwrapped sequence: the value nearest to the
  // newest id seen so far.
  std::int64_t unwrap(std::uint16_t frame_id);
  void drop(EntryMap::iterator entry);
  void drop_oldest();
  static std::size_t entry_cost(std::size_t slots);
  static std::size_t payload_cost(std::size_t payload_size);
  EntryMap::iterator open_entry(const ChunkView& chunk, std::int64_t sequence,
                                Clock::time_point now);
  bool make_room_for(std::size_t payload_size, EntryMap::iterator entry);
  // The frame from the stored chunks and `last`, the one missing.
  ReassembledFrame complete(EntryMap::iterator entry, const ChunkView& last);

  ReassemblyLimits limits_;
  EntryMap entries_;
  TouchOrder touch_order_;
  std::size_t buffered_bytes_ = 0;
  std::size_t charged_bytes_ = 0;
  Drops drops_;
  std::optional<std::int64_t> newest_sequence_;
};

}  // namespace torvane::protocol

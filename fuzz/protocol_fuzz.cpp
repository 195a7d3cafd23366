// Arbitrary relay datagrams against the receive-side wire code: chunk parsing, a reassembly table
// that lives across inputs (so entries, bounds and the idle time-out meet each other), and the
// Assigned parser.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: the first byte steers the clock and the kind of datagram, the rest is the datagram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/control.hpp"
#include "protocol/reassembly.hpp"

namespace {

using torvane::protocol::ReassemblyLimits;
using torvane::protocol::ReassemblyTable;

// Small bounds so the fuzzer reaches eviction quickly.
ReassemblyTable& table() {
  static ReassemblyTable instance(ReassemblyLimits{
      .max_bytes = 64 * 1024, .max_entries = 16, .max_idle = std::chrono::seconds(5)});
  return instance;
}

ReassemblyTable::Clock::time_point& clock_now() {
  static ReassemblyTable::Clock::time_point now{};
  return now;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t steer = data[0];
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);

  // Low bits: how far the clock moves, up to a little over the idle limit.
  clock_now() += std::chrono::milliseconds((steer & 0x0F) * 400);

  if (steer & 0x80) {
    if (const auto assigned = torvane::protocol::parse_assigned(datagram); assigned) {
      // Touch the result so the optimiser keeps the work.
      check(!assigned->address || assigned->address->size() == 4);
    }
    return 0;
  }

  const auto chunk = torvane::protocol::parse_chunk(datagram);
  check(chunk.has_value() == (datagram.size() >= torvane::protocol::kChunkHeader));
  if (!chunk) return 0;
  check(chunk->payload.size() == datagram.size() - torvane::protocol::kChunkHeader);

  auto& reassembly = table();
  const auto frame = reassembly.add(*chunk, clock_now());
  check(reassembly.entries() <= 16);
  check(reassembly.buffered_bytes() <= 64 * 1024);
  if (frame) check(!reassembly.has_entry(chunk->frame_id));
  return 0;
}

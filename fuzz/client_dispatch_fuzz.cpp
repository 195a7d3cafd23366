// Arbitrary relay datagrams through the client's dispatch: control messages into the shared
// cells, frames and chunked frames into the inbound queue. A mirror reassembly table with the same
// bounds says which chunk completes which frame, so every queued frame is checked byte for byte.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: byte 0 bounds the inbound queue (0: unbounded, else that many frames), then
// datagrams, each as [length hi][length lo][bytes].

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>

#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "protocol/reassembly.hpp"
#include "session/dispatch.hpp"
#include "util/channel.hpp"

namespace {

using torvane::protocol::MessageType;
using torvane::protocol::ReassemblyLimits;
using torvane::protocol::ReassemblyTable;

[[noreturn]] void check_failed(const char* condition, int line) {
  std::fprintf(stderr, "client_dispatch_fuzz.cpp:%d: check failed: %s\n", line, condition);
  std::abort();
}
#define CHECK(condition) ((condition) ? void() : check_failed(#condition, __LINE__))

// Dispatch stamps chunks with the real clock; an idle limit no run reaches keeps the mirror,
// which runs on a clock of its own, in step with it.
const ReassemblyLimits kLimits{
    .max_bytes = 16 * 1024, .max_entries = 8, .max_idle = std::chrono::hours(24)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  torvane::ChannelBounds bounds;
  if (data[0] != 0) bounds.max_items = data[0];
  auto inbound = torvane::make_channel(bounds);
  torvane::session::ClientShared shared;
  ReassemblyTable reassembly(kLimits);
  ReassemblyTable mirror(kLimits);
  const torvane::session::DispatchTargets targets{shared, inbound.sender, reassembly};

  std::deque<torvane::Bytes> expected;  // frames queued and not yet taken
  std::optional<std::array<std::uint8_t, 4>> address;
  bool registered = false;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
    const auto datagram = rest.subspan(2, length);
    rest = rest.subspan(2 + length);

    // What must come out of this datagram.
    std::optional<torvane::Bytes> frame;
    if (!datagram.empty()) {
      const auto payload = datagram.subspan(1);
      switch (datagram[0]) {
        case static_cast<std::uint8_t>(MessageType::Control):
          if (const auto assigned = torvane::protocol::parse_assigned(payload)) {
            registered = true;
            if (assigned->address) address = assigned->address;
          }
          break;
        case static_cast<std::uint8_t>(MessageType::Frame):
          frame.emplace(payload.begin(), payload.end());
          break;
        case static_cast<std::uint8_t>(MessageType::Chunk):
          if (const auto chunk = torvane::protocol::parse_chunk(datagram)) {
            if (auto done = mirror.add(*chunk, ReassemblyTable::Clock::time_point{})) {
              frame = std::move(done->frame);
            }
          }
          break;
      }
    }

    const std::uint64_t dropped_before = inbound.receiver.dropped();
    const std::size_t queued_before = inbound.receiver.size();
    torvane::session::dispatch_datagram(
        torvane::transport::Datagram(datagram.begin(), datagram.end()), targets);

    CHECK(shared.registered == registered);
    CHECK(shared.assigned_address.get() == address);
    CHECK(reassembly.entries() == mirror.entries());
    CHECK(reassembly.buffered_bytes() == mirror.buffered_bytes());
    CHECK(reassembly.entries() <= kLimits.max_entries);
    CHECK(reassembly.buffered_bytes() <= kLimits.max_bytes);
    if (!frame) {
      CHECK(inbound.receiver.size() == queued_before);
      continue;
    }
    if (inbound.receiver.dropped() != dropped_before) {
      CHECK(queued_before == bounds.max_items);
      continue;
    }
    CHECK(inbound.receiver.size() == queued_before + 1);
    expected.push_back(std::move(*frame));
    // Let the queue fill up now and then: take everything once it holds three.
    if (inbound.receiver.size() < 3 && inbound.receiver.size() < bounds.max_items) continue;
    for (torvane::TakeResult taken = inbound.receiver.try_take();
         taken.status == torvane::TakeStatus::Item; taken = inbound.receiver.try_take()) {
      CHECK(!expected.empty() && taken.item == expected.front());
      expected.pop_front();
    }
    CHECK(expected.empty());
  }
  return 0;
}

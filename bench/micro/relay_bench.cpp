// The relay's work per received datagram: switching a whole frame to one session, a chunked
// frame (reassembled, then cut again for the receiver), and a broadcast flooded to every
// other session.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "relay/relay.hpp"

namespace {

using namespace torvane;
using relay::MacAddress;

MacAddress mac_of_session(relay::SessionId id) {
  return {0x52, 0x54, 0, 0, 0, static_cast<std::uint8_t>(id)};
}

protocol::Bytes ethernet_frame(const MacAddress& to, const MacAddress& from, std::size_t size) {
  protocol::Bytes frame(size, 0x5a);
  std::copy(to.begin(), to.end(), frame.begin());
  std::copy(from.begin(), from.end(), frame.begin() + 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  return frame;
}

// A relay with `sessions` registered sessions; the sinks only count what they are given.
struct SwitchFixture {
  explicit SwitchFixture(relay::SessionId sessions) {
    const auto now = relay::Clock::now();
    for (relay::SessionId id = 1; id <= sessions; ++id) {
      relay.on_session_open(
          id, [this](std::span<const std::uint8_t> datagram) { bytes_out += datagram.size(); },
          now);
      relay.on_datagram(id, protocol::make_register(mac_of_session(id)), now);
    }
    bytes_out = 0;
  }

  relay::Relay relay;
  std::size_t bytes_out = 0;
};

// Each iteration is one frame: one Frame datagram, or all the Chunk datagrams of one frame.
void BM_SwitchUnicast(benchmark::State& state) {
  SwitchFixture fixture(2);
  const auto size = static_cast<std::size_t>(state.range(0));
  const protocol::Bytes frame = ethernet_frame(mac_of_session(2), mac_of_session(1), size);
  std::vector<std::vector<protocol::Bytes>> frames;
  if (protocol::needs_chunks(size)) {
    // Distinct frame ids, as a sender numbers its frames.
    for (std::uint16_t frame_id = 0; frame_id < 256; ++frame_id) {
      frames.push_back(protocol::make_chunk_datagrams(frame, frame_id));
    }
  } else {
    frames.push_back({protocol::make_frame_datagram(frame)});
  }
  const auto now = relay::Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    for (const protocol::Bytes& datagram : frames[next]) {
      fixture.relay.on_datagram(1, datagram, now);
    }
    next = (next + 1) % frames.size();
  }
  if (fixture.bytes_out == 0) state.SkipWithError("nothing was switched");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SwitchUnicast)->Arg(60)->Arg(950)->Arg(1514);

void BM_FloodBroadcast(benchmark::State& state) {
  const auto sessions = static_cast<relay::SessionId>(state.range(0));
  SwitchFixture fixture(sessions);
  const MacAddress broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const protocol::Bytes datagram =
      protocol::make_frame_datagram(ethernet_frame(broadcast, mac_of_session(1), 60));
  const auto now = relay::Clock::now();
  for (auto _ : state) fixture.relay.on_datagram(1, datagram, now);
  if (fixture.bytes_out == 0) state.SkipWithError("nothing was flooded");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FloodBroadcast)->Arg(2)->Arg(16)->Arg(64);

}  // namespace

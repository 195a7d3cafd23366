// The per-datagram work of the wire protocol: cutting frames, reading chunk headers, putting
// chunked frames back together, reading the Assigned message.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "protocol/reassembly.hpp"

namespace {

using namespace torvane::protocol;

Bytes frame_of(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

void BM_FrameDatagram(benchmark::State& state) {
  const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(make_frame_datagram(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameDatagram)->Arg(64)->Arg(950);

void BM_ChunkDatagrams(benchmark::State& state) {
  const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
  std::uint16_t frame_id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(make_chunk_datagrams(frame, frame_id++));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ChunkDatagrams)->Arg(1514)->Arg(9000)->Arg(65535);

// Every chunk of a frame through one table, as a receiving session sees them: each iteration
// completes one frame under the next frame id.
void BM_Reassemble(benchmark::State& state) {
  const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
  ReassemblyTable table;
  std::uint16_t frame_id = 0;
  std::vector<std::vector<Bytes>> batches;
  for (int i = 0; i < 1024; ++i) batches.push_back(make_chunk_datagrams(frame, frame_id++));
  const auto now = ReassemblyTable::Clock::now();
  std::size_t batch = 0;
  for (auto _ : state) {
    // The ids come back every 1,024 frames, long after each frame was completed.
    for (const Bytes& datagram : batches[batch]) {
      benchmark::DoNotOptimize(table.add(*parse_chunk(datagram), now));
    }
    batch = (batch + 1) % batches.size();
  }
  if (table.entries() != 0) state.SkipWithError("a frame was left incomplete");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Reassemble)->Arg(1514)->Arg(9000)->Arg(65535);

void BM_ParseAssigned(benchmark::State& state) {
  constexpr std::string_view text = R"({"type":"Assigned","ip":[10,0,0,2]})";
  const std::span bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  for (auto _ : state) {
    const auto assigned = parse_assigned(bytes);
    if (!assigned || !assigned->address) state.SkipWithError("Assigned not recognised");
    benchmark::DoNotOptimize(assigned);
  }
}
BENCHMARK(BM_ParseAssigned);

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "transport/quic/stream_send_buffer.hpp"

namespace torvane::transport::quic {
namespace {

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::vector<std::uint8_t> unsent_bytes_of(const StreamSendBuffer& buffer) {
  std::array<std::span<const std::uint8_t>, 64> views;
  const std::size_t count = buffer.unsent(views);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), views[i].begin(), views[i].end());
  return out;
}

TEST(StreamSendBuffer, HandsOutBytesInOrderAcrossChunks) {
  StreamSendBuffer buffer;
  const auto first = bytes(10, 0);
  const auto big = bytes(20'000, 10);  // larger than a merged chunk: a chunk of its own
  buffer.append(first);
  buffer.append(big);
  std::vector<std::uint8_t> all = first;
  all.insert(all.end(), big.begin(), big.end());
  EXPECT_EQ(unsent_bytes_of(buffer), all);
  EXPECT_EQ(buffer.unsent_bytes(), all.size());

  buffer.mark_sent(15, false);
  EXPECT_EQ(unsent_bytes_of(buffer), std::vector<std::uint8_t>(all.begin() + 15, all.end()));
  EXPECT_EQ(buffer.buffered_bytes(), all.size());
}

// Writes, sends and acknowledgements interleaved, checked against the stream's bytes: what is
// unsent is always exactly the tail past the sent offset, however many sent chunks still wait
// for their acknowledgement in front of it.
TEST(StreamSendBuffer, UnsentBytesStayRightWhileAcknowledgementsLag) {
  StreamSendBuffer buffer;
  std::vector<std::uint8_t> stream;
  std::uint64_t sent = 0;
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (int step = 0; step < 2000; ++step) {
    const auto size = 1 + next(step % 7 == 0 ? 20'000 : 300);
    const auto written = bytes(size, static_cast<std::uint8_t>(step));
    buffer.append(written);
    stream.insert(stream.end(), written.begin(), written.end());
    const std::uint64_t unsent = stream.size() - sent;
    const std::uint64_t now_sent = next(static_cast<std::uint32_t>(unsent) + 1);
    buffer.mark_sent(now_sent, false);
    sent += now_sent;
    // Acknowledgements lag: only every tenth step, and only up to half of what was sent.
    if (step % 10 == 9) buffer.acknowledge(0, sent / 2);
    ASSERT_EQ(
        unsent_bytes_of(buffer),
        std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(sent), stream.end()))
        << step;
  }
  buffer.acknowledge(0, sent);
  EXPECT_EQ(buffer.buffered_bytes(), stream.size() - sent);
}

TEST(StreamSendBuffer, BytesHandedOutNeverMove) {
  StreamSendBuffer buffer;
  buffer.append(bytes(8));
  std::array<std::span<const std::uint8_t>, 4> views;
  ASSERT_EQ(buffer.unsent(views), 1u);
  const std::uint8_t* handed_out = views[0].data();
  buffer.mark_sent(4, false);
  // A later small write must not grow (and so reallocate) the chunk QUIC points into.
  for (int i = 0; i < 100; ++i) buffer.append(bytes(100));
  ASSERT_EQ(buffer.unsent(views), 2u);
  EXPECT_EQ(views[0].data(), handed_out + 4);
  EXPECT_EQ(views[1].size(), 100u * 100u);  // the small writes after it were merged
}

TEST(StreamSendBuffer, AcknowledgedChunksAreReleased) {
  StreamSendBuffer buffer;
  buffer.append(bytes(20'000));
  buffer.append(bytes(20'000));
  buffer.mark_sent(40'000, false);
  buffer.acknowledge(0, 10'000);
  EXPECT_EQ(buffer.buffered_bytes(), 30'000u);
  buffer.acknowledge(10'000, 30'000);
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
  EXPECT_FALSE(buffer.has_pending());
}

TEST(StreamSendBuffer, FinGoesWithTheLastBytesOrAlone) {
  StreamSendBuffer buffer;
  buffer.append(bytes(5));
  buffer.finish();
  std::array<std::span<const std::uint8_t>, 1> views;
  const std::size_t count = buffer.unsent(views);
  EXPECT_TRUE(buffer.views_reach_end({views.data(), count}));
  buffer.mark_sent(3, true);  // only part taken: the FIN waits
  EXPECT_FALSE(buffer.fin_sent());
  EXPECT_TRUE(buffer.has_pending());
  buffer.mark_sent(2, true);
  EXPECT_TRUE(buffer.fin_sent());
  EXPECT_FALSE(buffer.has_pending());

  StreamSendBuffer empty;
  empty.finish();
  EXPECT_TRUE(empty.has_pending());
  EXPECT_EQ(empty.unsent(views), 0u);
  EXPECT_TRUE(empty.views_reach_end({}));
  empty.mark_sent(0, true);
  EXPECT_FALSE(empty.has_pending());
}

TEST(StreamSendBuffer, ViewsStopAtTheCallersLimit) {
  StreamSendBuffer buffer;
  for (int i = 0; i < 3; ++i) buffer.append(bytes(20'000));
  std::array<std::span<const std::uint8_t>, 2> views;
  ASSERT_EQ(buffer.unsent(views), 2u);
  EXPECT_FALSE(buffer.views_reach_end(views));
}

}  // namespace
}  // namespace torvane::transport::quic

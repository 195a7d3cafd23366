#include "relay/outgoing_frame.hpp"

#include <gtest/gtest.h>

#include "protocol/chunking.hpp"

namespace torvane::relay {
namespace {

using protocol::Bytes;

struct Recorder {
  std::vector<Bytes> datagrams;
  DatagramSink sink() {
    return [this](std::span<const std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
  }
};

TEST(OutgoingFrame, SmallFrameIsOneFrameDatagramAndTakesNoId) {
  const Bytes frame(950, 0x5a);
  OutgoingFrame outgoing(frame);
  Recorder recorder;
  std::uint16_t next_id = 9;
  EXPECT_EQ(outgoing.send_to(recorder.sink(), next_id), 1u);
  EXPECT_EQ(next_id, 9);
  ASSERT_EQ(recorder.datagrams.size(), 1u);
  EXPECT_EQ(recorder.datagrams[0], protocol::make_frame_datagram(frame));
}

TEST(OutgoingFrame, FrameIdsWrapAndDifferPerDestination) {
  Bytes frame(1000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  OutgoingFrame outgoing(frame);
  Recorder first, second;
  std::uint16_t first_id = 65535, second_id = 3;
  EXPECT_EQ(outgoing.send_to(first.sink(), first_id), 2u);
  EXPECT_EQ(outgoing.send_to(second.sink(), second_id), 2u);
  EXPECT_EQ(outgoing.send_to(first.sink(), first_id), 2u);
  EXPECT_EQ(first_id, 1);
  EXPECT_EQ(second_id, 4);

  const auto expect_chunks = [&](const std::vector<Bytes>& got, std::size_t at, std::uint16_t id) {
    EXPECT_EQ(got[at], protocol::make_chunk_datagrams(frame, id)[0]);
    EXPECT_EQ(got[at + 1], protocol::make_chunk_datagrams(frame, id)[1]);
  };
  ASSERT_EQ(first.datagrams.size(), 4u);
  expect_chunks(first.datagrams, 0, 65535);
  expect_chunks(first.datagrams, 2, 0);
  ASSERT_EQ(second.datagrams.size(), 2u);
  expect_chunks(second.datagrams, 0, 3);
}

}  // namespace
}  // namespace torvane::relay

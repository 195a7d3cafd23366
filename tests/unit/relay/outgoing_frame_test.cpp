/*
 * Checks how one Ethernet frame becomes datagrams for several destinations. A small frame goes out
 * as a single frame datagram, a larger one as chunks under a frame id taken from the destination's
 * own counter. Datagrams reach a sink either whole or as a head plus a view into a shared frame
 * buffer, and the tests join the second form to compare it with the first. They also compare
 * buffer addresses, to show when the frame's bytes are copied and when they are taken over.
 */
#include "relay/outgoing_frame.hpp"

#include <gtest/gtest.h>

#include "protocol/chunking.hpp"

namespace torvane::relay {
namespace {

using protocol::Bytes;

// Copies each datagram, since a span only borrows its bytes. The sink captures this, so a Recorder
// must stay in place for as long as its sink is used.
struct Recorder {
  std::vector<Bytes> datagrams;
  DatagramSink sink() {
    return [this](std::span<const std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
  }
};

// Only chunks need an id to be put together again, so the destination's counter stays at 9.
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
  // Bytes that change with their position make swapped or shifted chunks visible.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  OutgoingFrame outgoing(frame);
  Recorder first, second;
  // The first destination sends twice, under ids 65535 and 0, and its counter ends at 1; the
  // second sends once under 3 and ends at 4. Each send is two chunks.
  std::uint16_t first_id = 65535, second_id = 3;
  EXPECT_EQ(outgoing.send_to(first.sink(), first_id), 2u);
  EXPECT_EQ(outgoing.send_to(second.sink(), second_id), 2u);
  EXPECT_EQ(outgoing.send_to(first.sink(), first_id), 2u);
  EXPECT_EQ(first_id, 1);
  EXPECT_EQ(second_id, 4);

  // Compares the two chunks starting at index at with what the protocol code makes for that id.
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

namespace torvane::relay {
namespace {

// Sent to many sessions, a frame's bytes are one buffer: every destination's datagrams are views
// into it behind heads of their own, and put together they are the datagrams a sink of whole
// datagrams gets.
TEST(OutgoingFrame, DestinationsShareOneCopyOfTheFrame) {
  // The first two sizes travel whole and the last one in chunks, so both paths are checked for
  // sharing.
  for (const std::size_t size : {std::size_t{60}, std::size_t{950}, std::size_t{2000}}) {
    SCOPED_TRACE(size);
    Bytes frame(size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    OutgoingFrame outgoing(frame);
    std::vector<ForwardedDatagram> shared;
    std::vector<Bytes> put_together;
    const ForwardSink sink = [&](const ForwardedDatagram& d) {
      // The frame pointer and the body view are kept so that the addresses can be compared after
      // both sends; the head is only needed for joining, just below.
      shared.push_back({{}, d.frame, d.body});
      Bytes whole(d.head.begin(), d.head.end());
      whole.insert(whole.end(), d.body.begin(), d.body.end());
      put_together.push_back(std::move(whole));
    };
    std::uint16_t first_id = 5, second_id = 5;
    const std::size_t count = outgoing.send_to(sink, first_id);
    EXPECT_EQ(outgoing.send_to(sink, second_id), count);

    const auto* buffer = shared.front().frame.get();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(*buffer, frame);
    EXPECT_NE(buffer->data(), frame.data());  // a copy: the received bytes do not outlive the call
    // Covers both destinations: each datagram names the same buffer, and its body lies entirely
    // inside it.
    for (const ForwardedDatagram& d : shared) {
      EXPECT_EQ(d.frame.get(), buffer);
      EXPECT_GE(d.body.data(), buffer->data());
      EXPECT_LE(d.body.data() + d.body.size(), buffer->data() + buffer->size());
    }
    Recorder whole;
    std::uint16_t id = 5;
    outgoing.send_to(whole.sink(), id);
    // Only the first count entries belong to the first destination, which started from the same
    // id, 5, as the recorder.
    EXPECT_EQ(std::vector<Bytes>(put_together.begin(), put_together.begin() + count),
              whole.datagrams);
  }
}

// A frame the relay reassembled is its own: its buffer is shared as it is, not copied, and
// what goes out is what a copy of it would send.
TEST(OutgoingFrame, AFrameHandedOverIsSharedWithoutACopy) {
  for (const std::size_t size : {std::size_t{60}, std::size_t{2000}, std::size_t{9000}}) {
    SCOPED_TRACE(size);
    Bytes frame(size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    // The copy and the address have to be taken before the move, after which frame no longer holds
    // the bytes.
    const Bytes expected = frame;
    const std::uint8_t* const buffer = frame.data();
    OutgoingFrame handed(std::move(frame));
    // A span does not own its bytes, so this object has to copy them and serves as the reference.
    OutgoingFrame copied{std::span<const std::uint8_t>(expected)};

    const auto collect = [](OutgoingFrame& outgoing, std::vector<const void*>& owners) {
      std::vector<Bytes> datagrams;
      std::uint16_t id = 9;
      const ForwardSink sink = [&](const ForwardedDatagram& d) {
        owners.push_back(d.frame.get());
        Bytes whole(d.head.begin(), d.head.end());
        whole.insert(whole.end(), d.body.begin(), d.body.end());
        datagrams.push_back(std::move(whole));
      };
      outgoing.send_to(sink, id);
      // Starting again from 9 gives the second destination the same ids.
      id = 9;
      outgoing.send_to(sink, id);  // a second destination: the same buffer again
      return datagrams;
    };
    std::vector<const void*> handed_owners, copied_owners;
    EXPECT_EQ(collect(handed, handed_owners), collect(copied, copied_owners));
    ASSERT_FALSE(handed_owners.empty());
    // The owners are bare pointers that keep nothing alive; this is valid because handed still
    // exists.
    const auto* shared = static_cast<const Bytes*>(handed_owners.front());
    // Moving a vector keeps its storage, so an unchanged address shows that nothing was copied.
    EXPECT_EQ(shared->data(), buffer);
    EXPECT_EQ(*shared, expected);
    for (const void* owner : handed_owners) EXPECT_EQ(owner, handed_owners.front());

    // A sink of whole datagrams must still work after the buffer has been shared.
    Recorder from_handed, from_copied;
    std::uint16_t first = 3, second = 3;
    handed.send_to(from_handed.sink(), first);
    copied.send_to(from_copied.sink(), second);
    EXPECT_EQ(from_handed.datagrams, from_copied.datagrams);
  }
}

}  // namespace
}  // namespace torvane::relay

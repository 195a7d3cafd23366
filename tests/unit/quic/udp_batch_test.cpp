// Which packets of a flush go out together, and how a coalesced receive splits back into
// packets.

#include "transport/quic/udp_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>
#include <vector>

#include "../common/case_name.hpp"

namespace torvane::transport::quic {

// Kept outside the unnamed namespace, because gtest looks for it in the namespace of SendRun and
// would not search an unnamed one inside that.
void PrintTo(const SendRun& run, std::ostream* out) {
  *out << "{first " << run.first << ", count " << run.count << ", segment " << run.segment_size
       << "}";
}

namespace {

using Sizes = std::vector<std::size_t>;

// ---- splitting what the kernel coalesced ----

struct SplitCase {
  const char* name;
  std::size_t buffer_size;
  // 0 means the kernel reported no segment size, and the whole buffer is then a single packet.
  std::size_t segment_size;
  Sizes expected;
};

class SplitCoalesced : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCoalesced, GivesBackThePacketsInOrderAndWhole) {
  const SplitCase& c = GetParam();
  std::vector<std::uint8_t> buffer(c.buffer_size);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::span<const std::uint8_t>> packets;
  // The packets are views into the buffer, not copies, so the buffer must outlive them.
  split_coalesced(buffer, c.segment_size, packets);

  Sizes sizes;
  // Where the next packet has to start. For 2669 bytes in segments of 985 the packets start at 0,
  // 985 and 1970, and the last one brings the offset to 2669.
  std::size_t offset = 0;
  for (const auto& packet : packets) {
    sizes.push_back(packet.size());
    // Each packet is the next stretch of the buffer: nothing skipped, nothing repeated.
    EXPECT_EQ(packet.data(), buffer.data() + offset);
    offset += packet.size();
  }
  EXPECT_EQ(sizes, c.expected);
  // The pointer checks alone would miss a lost tail; only the total shows that the packets reach
  // the end of the buffer.
  EXPECT_EQ(offset, c.buffer_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCoalesced,
    ::testing::Values(SplitCase{"exact_multiple", 3 * 1200, 1200, {1200, 1200, 1200}},
                      SplitCase{"short_last_segment", 2 * 985 + 699, 985, {985, 985, 699}},
                      SplitCase{"one_byte_last_segment", 2 * 1452 + 1, 1452, {1452, 1452, 1}},
                      SplitCase{"no_segment_size_is_one_packet", 1350, 0, {1350}},
                      SplitCase{"segment_larger_than_buffer", 700, 1452, {700}},
                      SplitCase{"segment_equal_to_buffer", 1452, 1452, {1452}},
                      SplitCase{"empty_buffer_holds_nothing", 0, 1200, {}},
                      SplitCase{"largest_coalesced", 44 * 1452 + 100, 1452,
                                [] {
                                  // Parentheses matter here: braces would make a list of two
                                  // sizes, 44 and 1452, instead of 44 equal ones.
                                  Sizes s(44, 1452);
                                  s.push_back(100);
                                  return s;
                                }()}),
    testing_support::CaseName{});

// Unlike plan_send_runs, which clears its output, this call adds to it, so one list can gather
// several receives. The first buffer gives one packet, the second gives 10, 10 and 5 bytes, four
// in all.
TEST(SplitCoalesced, AppendsToWhatIsAlreadyThere) {
  std::vector<std::uint8_t> first(10), second(25);
  std::vector<std::span<const std::uint8_t>> packets;
  split_coalesced(first, 0, packets);
  split_coalesced(second, 10, packets);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].data(), first.data());
  EXPECT_EQ(packets[3].size(), 5u);
}

// ---- the segment size in a received message's control data ----

struct ControlCase {
  const char* name;
  bool with_gro;     // a UDP_GRO control message
  bool other_first;  // another control message ahead of it
  int segment_size;  // what the UDP_GRO message says
  // Unsigned, while the kernel's value is a signed int: a negative size has to come out as 0, not
  // wrap round to a huge one.
  std::size_t expected;
};

class CoalescedSegmentSize : public ::testing::TestWithParam<ControlCase> {};

TEST_P(CoalescedSegmentSize, ReadsTheKernelsSegmentSize) {
  const ControlCase& c = GetParam();
  // The CMSG macros treat this memory as cmsghdr objects, hence the alignment. It has room for two
  // messages and is zeroed because CMSG_NXTHDR may look at the length field of the header it steps
  // to.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int)) * 2] = {};
  msghdr message{};
  // With neither flag set the message keeps a null control pointer and a length of 0, as when the
  // kernel attaches nothing.
  if (c.with_gro || c.other_first) {
    message.msg_control = control;
    // The macros check against this length, so it spans the whole array while the messages are
    // laid out and is cut to what was really written afterwards.
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (c.other_first) {
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_TOS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      // A nonzero value, so that a reader taking the first integer without checking level and type
      // would report 18 instead of 985.
      const int tos = 0x12;
      std::memcpy(CMSG_DATA(header), &tos, sizeof tos);
      header = CMSG_NXTHDR(&message, header);
    }
    if (c.with_gro) {
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_GRO;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &c.segment_size, sizeof c.segment_size);
      // Ends the control data right behind the UDP_GRO message: one slot when it stands alone, two
      // when the other message precedes it.
      message.msg_controllen = static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(header) +
                                                        CMSG_SPACE(sizeof(int)) - control);
    } else {
      message.msg_controllen = CMSG_SPACE(sizeof(int));
    }
  }
  EXPECT_EQ(coalesced_segment_size(message), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoalescedSegmentSize,
    ::testing::Values(ControlCase{"no_control_data", false, false, 0, 0},
                      ControlCase{"gro_segment_size", true, false, 1452, 1452},
                      ControlCase{"after_another_message", true, true, 985, 985},
                      ControlCase{"only_another_message", false, true, 0, 0},
                      ControlCase{"nonsense_negative_size", true, false, -5, 0}),
    testing_support::CaseName{});

// ---- runs of a flush ----

struct RunCase {
  const char* name;
  Sizes sizes;
  std::vector<int> destinations;  // port per packet; empty: all the same
  std::vector<SendRun> expected;
};

class PlanSendRuns : public ::testing::TestWithParam<RunCase> {};

// A run is one destination and one segment size, that of its first packet. The kernel cuts a
// batched send at a fixed size, so only the last packet may be shorter: 1452, 1452, 300 is one
// run, and the 1452 after it starts another. A longer packet never joins.
TEST_P(PlanSendRuns, GroupsEqualSizesAndEndsARunAtAShorterPacket) {
  const RunCase& c = GetParam();
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<OutgoingPacket> packets;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) storage.emplace_back(c.sizes[i]);
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    const auto port =
        static_cast<unsigned short>(c.destinations.empty() ? 4433 : c.destinations[i]);
    packets.push_back(OutgoingPacket{
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), storage[i]});
  }
  // The bogus run would remain in front of the expected ones if the call did not clear its output.
  std::vector<SendRun> runs{{9, 9, 9}};  // cleared first
  plan_send_runs(packets, runs);
  EXPECT_EQ(runs, c.expected);
  // Every packet is in exactly one run, in order.
  std::size_t next = 0;
  // For runs of 3 and 1 packets, next goes from 0 to 3 to 4. A gap or an overlap breaks the first
  // check, a missing tail the one after the loop.
  for (const SendRun& run : runs) {
    EXPECT_EQ(run.first, next);
    next += run.count;
  }
  EXPECT_EQ(next, packets.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanSendRuns,
    ::testing::Values(
        RunCase{"nothing", {}, {}, {}}, RunCase{"one_packet", {1200}, {}, {{0, 1, 1200}}},
        RunCase{"equal_sizes_one_run", {1452, 1452, 1452}, {}, {{0, 3, 1452}}},
        RunCase{"short_last_joins_then_ends",
                {1452, 1452, 300, 1452},
                {},
                {{0, 3, 1452}, {3, 1, 1452}}},
        RunCase{
            "longer_packet_starts_a_run", {700, 700, 1200, 1200}, {}, {{0, 2, 700}, {2, 2, 1200}}},
        // A frame cut into a 943-byte and a 657-byte datagram: pairs, each a run.
        RunCase{"alternating_sizes", {985, 699, 985, 699}, {}, {{0, 2, 985}, {2, 2, 985}}},
        RunCase{"destination_change", {1200, 1200, 1200}, {1, 1, 2}, {{0, 2, 1200}, {2, 1, 1200}}},
        RunCase{"segment_limit",
                Sizes(kMaxSegmentsPerSend + 1, 500),
                {},
                {{0, kMaxSegmentsPerSend, 500}, {kMaxSegmentsPerSend, 1, 500}}},
        // 44 of 1452 fill 63,888 bytes; the 45th would pass the datagram limit.
        RunCase{"byte_limit", Sizes(46, 1452), {}, {{0, 44, 1452}, {44, 2, 1452}}}),
    testing_support::CaseName{});

}  // namespace
}  // namespace torvane::transport::quic

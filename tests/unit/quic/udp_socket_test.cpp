// Batched UDP over real sockets on 127.0.0.1: bursts arrive whole and in order whether the
// kernel segments and coalesces or refuses to, and a socket the kernel refuses segmentation
// sends its packets one by one from then on.

#include "transport/quic/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "../common/case_name.hpp"

namespace torvane::transport::quic {
namespace {

using asio::ip::udp;
using Packet = std::vector<std::uint8_t>;

// A packet that says which one it is: its index in the first bytes, then a pattern.
Packet numbered_packet(std::uint32_t index, std::size_t size) {
  // `size` must be at least 4, because the memcpy writes the whole index whatever the size; the
  // smallest packet built here has 60 bytes. The rest of the pattern is the low byte of index + i,
  // so index 1000 puts 1004 mod 256 = 236 at byte 4. A packet cut short, mixed with another or out
  // of place then fails a plain comparison.
  Packet packet(size);
  std::memcpy(packet.data(), &index, sizeof index);
  for (std::size_t i = sizeof index; i < size; ++i) {
    packet[i] = static_cast<std::uint8_t>(index + i);
  }
  return packet;
}

// A burst the way a flush writes it: full-sized runs, a frame's two uneven halves, a lone
// short packet.
std::vector<Packet> burst(std::uint32_t first_index) {
  // The sizes add up to 50 + 40 + 1 + 30 = 121 packets and 142340 bytes. The runs of equal size
  // invite segmentation, while the alternating 985 and 699 keep breaking them. Callers space
  // `first_index` by 1000, more than the 121 indices a burst uses, so no index repeats between
  // rounds.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 50; ++i) sizes.push_back(1452);
  for (int i = 0; i < 20; ++i) {
    sizes.push_back(985);
    sizes.push_back(699);
  }
  sizes.push_back(60);
  for (int i = 0; i < 30; ++i) sizes.push_back(1200);
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    packets.push_back(numbered_packet(first_index + static_cast<std::uint32_t>(i), sizes[i]));
  }
  return packets;
}

// Port 0 lets the kernel pick a free port, so callers ask local_endpoint() for it. The tests send
// all their bursts before they read any, so the large receive buffer has to hold them meanwhile.
// Non-blocking mode is what ends the drain loops below: without it the read after the last
// datagram would hang.
udp::socket open_socket(asio::io_context& io) {
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
  socket.non_blocking(true);
  return socket;
}

// Keeps the order of `packets` and gives each the same destination, so the receiving side can be
// compared with the input one to one.
std::vector<OutgoingPacket> outgoing(const std::vector<Packet>& packets, const udp::endpoint& to) {
  std::vector<OutgoingPacket> out;
  for (const Packet& packet : packets) out.push_back(OutgoingPacket{to, packet});
  return out;
}

// False after five seconds of silence, and also when poll itself fails. A lost packet therefore
// ends the receive loops with a short result instead of a hung test.
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 5000) == 1;
}

// Reads plain datagrams (no coalescing on this socket) until `count` came or nothing more does.
std::vector<Packet> receive_plain(udp::socket& socket, std::size_t count) {
  // The 64 KiB buffer is larger than any UDP payload over IPv4, so recv cannot truncate a
  // datagram. The inner loop drains whatever is queued without looking at `count`, so surplus
  // packets also end up in the result and spoil the comparison.
  std::vector<Packet> got;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (got.size() < count && wait_readable(socket.native_handle())) {
    for (;;) {
      const ssize_t size = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
      if (size < 0) break;
      got.emplace_back(buffer.begin(), buffer.begin() + size);
    }
  }
  return got;
}

// receive_available() returns an error code, so `!` means a batch came in and received() holds it.
// Any error, would-block among them, ends the inner loop and goes back to polling. The bytes are
// copied out before the next batch is asked for.
std::vector<Packet> receive_batched(UdpSocket& socket, std::size_t count,
                                    const udp::endpoint& sender) {
  std::vector<Packet> got;
  while (got.size() < count && wait_readable(socket.socket().native_handle())) {
    while (!socket.receive_available()) {
      for (const ReceivedPacket& packet : socket.received()) {
        EXPECT_EQ(packet.from, sender);
        got.emplace_back(packet.bytes.begin(), packet.bytes.end());
      }
    }
  }
  return got;
}

// ---- a kernel that refuses segmentation ----

// The seam's state; one test at a time uses it.
struct RefusingKernel {
  // The refusals have to be set before the UdpSocket under test is built, since the tests expect a
  // refused option to show right after construction.
  int refuse_option = 0;  // errno for setsockopt(UDP_SEGMENT), or 0
  int refuse_send = 0;    // errno for a send that carries UDP_SEGMENT, or 0
  int refuse_coalescing = 0;
  int segmented_attempts = 0;
  // Counted in iovecs, so a message that holds one packet in one buffer counts as 1.
  std::vector<std::size_t> packets_per_message;  // of the messages the kernel took
};
// At namespace scope because the lambdas in `refusing_calls` capture nothing and reach it by name.
// Each fixture's SetUp resets it, so no counts leak from one test to the next.
RefusingKernel kernel_state;

// The cast is there because the CMSG macros are used with a non-const header; nothing is written
// through it. An empty control buffer makes CMSG_FIRSTHDR return null, and the answer is false.
bool carries_segment_size(const msghdr& header) {
  auto& mutable_header = const_cast<msghdr&>(header);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mutable_header); c != nullptr;
       c = CMSG_NXTHDR(&mutable_header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
  }
  return false;
}

// Stands in for the three system calls: it fails those that `kernel_state` says to refuse, with
// the chosen errno, and passes the others to the real kernel, so accepted packets do cross the
// loopback.
const UdpSystemCalls refusing_calls{
    [](int fd, int level, int name, const void* value, socklen_t length) {
      if (level == SOL_UDP && name == UDP_SEGMENT && kernel_state.refuse_option != 0) {
        errno = kernel_state.refuse_option;
        return -1;
      }
      if (level == SOL_UDP && name == UDP_GRO && kernel_state.refuse_coalescing != 0) {
        errno = kernel_state.refuse_coalescing;
        return -1;
      }
      return ::setsockopt(fd, level, name, value, length);
    },
    [](int fd, mmsghdr* messages, unsigned count, int flags) {
      // Like sendmmsg: what goes before a refused message is sent.
      for (unsigned i = 0; i < count; ++i) {
        if (carries_segment_size(messages[i].msg_hdr)) {
          ++kernel_state.segmented_attempts;
          if (kernel_state.refuse_send != 0) {
            // With the refused message at index i, the i messages before it go out and the call
            // succeeds; the error appears only when the caller comes back with that message first.
            // Such a retry would count as a second segmented attempt.
            if (i > 0) return ::sendmmsg(fd, messages, i, flags);
            errno = kernel_state.refuse_send;
            return -1;
          }
        }
      }
      const int sent = ::sendmmsg(fd, messages, count, flags);
      // When sendmmsg fails, `sent` is -1, the loop does not run and errno reaches the caller as
      // the kernel left it.
      for (int i = 0; i < sent; ++i) {
        kernel_state.packets_per_message.push_back(messages[i].msg_hdr.msg_iovlen);
      }
      return sent;
    },
    [](int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
      return ::recvmmsg(fd, messages, count, flags, timeout);
    }};

// Each case below sets exactly one of the two errnos: the refusal comes either when the option is
// set or when a segmented message is sent.
struct RefusalCase {
  const char* name;
  int refuse_option;
  int refuse_send;
  bool connected;
};

class SegmentationRefused : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override { kernel_state = RefusingKernel{}; }
  asio::io_context io_;
};

TEST_P(SegmentationRefused, EveryPacketGoesOutOneByOneInOrder) {
  const RefusalCase& c = GetParam();
  kernel_state.refuse_option = c.refuse_option;
  kernel_state.refuse_send = c.refuse_send;
  udp::socket receiver = open_socket(io_);
  const udp::endpoint to = receiver.local_endpoint();
  udp::socket raw = open_socket(io_);
  // Connecting has to come before the move, after which `raw` no longer owns the socket. The flag
  // passed to UdpSocket must agree with what was done here.
  if (c.connected) raw.connect(to);
  UdpSocket sender(std::move(raw), c.connected, refusing_calls);
  // A refused setsockopt is known at construction; a refusal at send can only be learned by
  // sending, so the socket still means to segment here.
  EXPECT_EQ(sender.segments_sends(), c.refuse_option == 0);

  // Twice: the first burst meets the refusal, the second must not ask again.
  std::vector<Packet> sent;
  for (std::uint32_t round = 0; round < 2; ++round) {
    const std::vector<Packet> packets = burst(round * 1000);
    const auto outcome = sender.send_packets(outgoing(packets, to));
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.packets_sent, packets.size());
    sent.insert(sent.end(), packets.begin(), packets.end());
  }

  EXPECT_FALSE(sender.segments_sends());
  // One attempt over both bursts shows that the refusal is remembered. With a refused option no
  // message may carry a segment size at all, hence 0.
  EXPECT_EQ(kernel_state.segmented_attempts, c.refuse_option == 0 ? 1 : 0);
  for (std::size_t per_message : kernel_state.packets_per_message) EXPECT_EQ(per_message, 1u);
  EXPECT_EQ(sender.counters().segmented_sends, 0u);
  EXPECT_EQ(sender.counters().packets_sent, sent.size());
  // Compares the content and order of all 242 packets, so one sent twice around the refusal would
  // show as well as one lost.
  EXPECT_EQ(receive_plain(receiver, sent.size()), sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentationRefused,
                         ::testing::Values(RefusalCase{"eio_at_send", 0, EIO, false},
                                           RefusalCase{"einval_at_send", 0, EINVAL, false},
                                           RefusalCase{"enoprotoopt_at_send", 0, ENOPROTOOPT, true},
                                           RefusalCase{"enoprotoopt_at_setsockopt", ENOPROTOOPT, 0,
                                                       false},
                                           RefusalCase{"eio_at_send_connected", 0, EIO, true}),
                         testing_support::CaseName{});

// TEST_F runs this once, outside the list of cases, so the body must not call GetParam().
TEST_F(SegmentationRefused, OtherErrorsAreReportedWithWhatWentOut) {
  // A refusal that has nothing to do with segmentation: the caller hears it, and the socket
  // keeps segmenting.
  kernel_state.refuse_send = EPERM;
  udp::socket receiver = open_socket(io_);
  UdpSocket sender(open_socket(io_), false, refusing_calls);
  const std::vector<Packet> packets = burst(0);
  const auto outcome = sender.send_packets(outgoing(packets, receiver.local_endpoint()));
  EXPECT_EQ(outcome.error, std::error_code(EPERM, asio::error::get_system_category()));
  // The burst opens with 50 packets of equal size, so the message with a segment size is expected
  // to be first in the call, with nothing ahead of it to go out.
  EXPECT_EQ(outcome.packets_sent, 0u);
  EXPECT_TRUE(sender.segments_sends());
}

// ---- the kernel's own batching, both ends ----

struct LoopbackCase {
  const char* name;
  bool refuse_coalescing;  // the receiver does without GRO
};

class BatchedLoopback : public ::testing::TestWithParam<LoopbackCase> {
 protected:
  void SetUp() override { kernel_state = RefusingKernel{}; }
  asio::io_context io_;
};

TEST_P(BatchedLoopback, ABurstArrivesCompleteAndInOrder) {
  // Has to precede the receiver, which asks for coalescing through the seam. The sender uses the
  // real system calls throughout.
  kernel_state.refuse_coalescing = GetParam().refuse_coalescing ? ENOPROTOOPT : 0;
  UdpSocket receiver(open_socket(io_), false, refusing_calls);
  UdpSocket sender(open_socket(io_), false);
  const udp::endpoint to = receiver.local_endpoint();
  EXPECT_EQ(receiver.coalesces_receives(), !GetParam().refuse_coalescing);

  std::vector<Packet> sent;
  for (std::uint32_t round = 0; round < 4; ++round) {
    const std::vector<Packet> packets = burst(round * 1000);
    const auto outcome = sender.send_packets(outgoing(packets, to));
    ASSERT_FALSE(outcome.error) << outcome.error.message();
    ASSERT_EQ(outcome.packets_sent, packets.size());
    sent.insert(sent.end(), packets.begin(), packets.end());
  }
  const std::vector<Packet> got = receive_batched(receiver, sent.size(), sender.local_endpoint());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(receiver.counters().packets_received, sent.size());
  // Batching is on: fewer system calls than packets, at both ends.
  EXPECT_LT(sender.counters().send_calls, sent.size() / 4);
  EXPECT_LT(receiver.counters().receive_calls, sent.size() / 4);
  // Whether the host kernel segments is left open: the counter is checked only if the sender still
  // segments after the bursts.
  if (sender.segments_sends()) {
    EXPECT_GT(sender.counters().segmented_sends, 0u);
    if (receiver.coalesces_receives()) {
      EXPECT_GT(receiver.counters().coalesced_receives, 0u);
    }
  }
  if (!receiver.coalesces_receives()) {
    EXPECT_EQ(receiver.counters().coalesced_receives, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedLoopback,
                         ::testing::Values(LoopbackCase{"coalescing", false},
                                           LoopbackCase{"no_coalescing", true}),
                         testing_support::CaseName{});

// Relies on open_socket having made the socket non-blocking. An empty queue is told by the error
// code, and received() must not offer any packets then.
TEST_F(BatchedLoopback, NothingArrivedIsWouldBlock) {
  UdpSocket receiver(open_socket(io_), false);
  const std::error_code error = receiver.receive_available();
  EXPECT_TRUE(is_would_block(error)) << error.message();
  EXPECT_TRUE(receiver.received().empty());
}

}  // namespace
}  // namespace torvane::transport::quic

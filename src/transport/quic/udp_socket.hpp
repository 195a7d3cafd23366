#pragma once

// The UDP socket under QUIC connections: a client's own connected socket, or the server's one
// socket shared by all its connections. Sends never wait: a full kernel buffer comes back as
// would_block and the connection keeps the packets until the socket is writable.
//
// The kernel's cost per packet, not QUIC's, decides how fast we go, so packets move in batches:
// a flush's packets leave in one sendmmsg, runs of equal size as one segmented send each (UDP
// GSO); receiving takes several datagrams per recvmmsg, and the kernel may hand over a run of
// one peer's packets coalesced in one buffer (UDP GRO). A kernel that refuses either is asked
// once; the socket then does without, and says so once.

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "transport/quic/udp_batch.hpp"
#include "util/result.hpp"

namespace torvane::transport::quic {

// The system calls of batched I/O; tests replace them to play a kernel that refuses offloads.
struct UdpSystemCalls {
  int (*set_option)(int fd, int level, int name, const void* value, socklen_t length);
  int (*send_messages)(int fd, mmsghdr* messages, unsigned count, int flags);
  int (*receive_messages)(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout);

  static const UdpSystemCalls& kernel();
};

// What a socket did, for tests and diagnostics.
struct UdpCounters {
  std::uint64_t packets_sent = 0;
  std::uint64_t segmented_sends = 0;  // sends that carried more than one packet
  std::uint64_t send_calls = 0;       // sendmmsg calls
  std::uint64_t packets_received = 0;
  std::uint64_t coalesced_receives = 0;  // received buffers that held more than one packet
  std::uint64_t receive_calls = 0;
};

struct ReceivedPacket {
  asio::ip::udp::endpoint from;
  std::span<const std::uint8_t> bytes;
};

class UdpSocket {
 public:
  // A client socket: bound to the wildcard address of the remote's family with port 0, then
  // connected so that ICMP errors (connection refused) reach us.
  static Result<std::shared_ptr<UdpSocket>> open_client(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& remote);
  // A server socket bound to `local` (port 0 picks a free port).
  static Result<std::shared_ptr<UdpSocket>> open_server(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& local);

  // Asks the kernel for segmentation and coalescing on `socket` (open, non-blocking).
  UdpSocket(asio::ip::udp::socket socket, bool connected,
            const UdpSystemCalls& calls = UdpSystemCalls::kernel());

  asio::ip::udp::socket& socket() { return socket_; }
  asio::ip::udp::endpoint local_endpoint() const;

  // One UDP payload; a connected socket ignores `to`.
  std::error_code send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> payload);

  struct SendOutcome {
    std::size_t packets_sent = 0;  // the first ones, in order
    std::error_code error;         // why the rest did not go
  };
  // Packets in this order, in as few system calls as the kernel allows; a connected socket
  // ignores their destinations.
  SendOutcome send_packets(std::span<const OutgoingPacket> packets);

  // Takes what has arrived, without waiting: would_block when nothing has. The packets stay
  // valid until the next call.
  std::error_code receive_available();
  std::span<const ReceivedPacket> received() const { return received_; }

  bool segments_sends() const { return gso_; }
  bool coalesces_receives() const { return gro_; }
  const UdpCounters& counters() const { return counters_; }

  void close();

 private:
  struct alignas(cmsghdr) SegmentControl {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  struct alignas(cmsghdr) ReceiveControl {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };

  // Builds one message per run of packets; returns how many messages.
  std::size_t prepare_sends(std::span<const OutgoingPacket> packets);
  void give_up_segmentation(int error);

  asio::ip::udp::socket socket_;
  bool connected_;
  const UdpSystemCalls& calls_;
  bool gso_ = false;
  bool gro_ = false;
  UdpCounters counters_;

  // Reused from call to call, so that the hot path allocates nothing.
  std::vector<SendRun> runs_;
  std::vector<mmsghdr> send_messages_;
  std::vector<iovec> send_vectors_;
  std::vector<SegmentControl> send_controls_;

  std::unique_ptr<std::uint8_t[]> receive_buffer_;
  std::vector<mmsghdr> receive_messages_;
  std::vector<iovec> receive_vectors_;
  std::vector<sockaddr_storage> receive_names_;
  std::vector<ReceiveControl> receive_controls_;
  std::vector<std::span<const std::uint8_t>> segments_;
  std::vector<ReceivedPacket> received_;
};

inline bool is_would_block(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace torvane::transport::quic

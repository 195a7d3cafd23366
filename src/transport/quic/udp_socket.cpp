/*
 * Opens UDP sockets and moves batches of packets through them with few system calls. The
 * constructor probes for segmentation and coalescing, and the gso_ and gro_ flags it sets steer
 * the later calls. For sending, prepare_sends lays out the message arrays and send_packets hands
 * them to the kernel, falling back to single packets if segmentation is refused. For receiving,
 * receive_available fills fixed slots and splits them into received_. The arrays are members
 * reused by each call, so calls on one socket must not overlap.
 */
#include "transport/quic/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <asio/buffer.hpp>
#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace torvane::transport::quic {

namespace {

using asio::ip::udp;

// Datagrams taken per receive call. Each buffer holds the largest UDP payload, which is also
// the most the kernel coalesces into one.
constexpr std::size_t kReceiveSlots = 16;
constexpr std::size_t kReceiveSlotBytes = 64 * 1024;

Error socket_failure(const std::string& what, const std::error_code& error) {
  return Error{std::string(what) + ": " + error.message()};
}

// Uses one of the categories that is_icmp_report and is_unusable_socket accept, so callers can
// classify the result.
std::error_code last_error() { return {errno, asio::error::get_system_category()}; }

// A burst of datagrams (a 229,500-byte frame is 255 of them) overflows the kernel's default
// receive buffer of about 200 KiB before the event loop reads it. Ask for more; the kernel caps
// the request at net.core.rmem_max / wmem_max, which is fine.
void enlarge_buffers(udp::socket& socket) {
  constexpr int kBufferBytes = 4 * 1024 * 1024;
  std::error_code ignored;
  // Failure is ignored: the socket works with the size it has, only with less room for bursts.
  socket.set_option(asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kBufferBytes), ignored);
}

// What a kernel without segmentation offload, or a device that cannot do it, answers.
bool refuses_segmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT;
}

// Used for log lines, so a socket whose address cannot be read gets a generic name instead of an
// error.
std::string describe(const udp::socket& socket) {
  std::error_code error;
  const udp::endpoint local = socket.local_endpoint(error);
  if (error) return "UDP socket";
  return "UDP socket " + local.address().to_string() + ":" + std::to_string(local.port());
}

}  // namespace

// The table is a function-local static, so the returned reference stays valid after the call. The
// constructor takes such a table as a parameter, which allows other functions to stand in for the
// kernel's.
const UdpSystemCalls& UdpSystemCalls::kernel() {
  static const UdpSystemCalls calls{
      [](int fd, int level, int name, const void* value, socklen_t length) {
        return ::setsockopt(fd, level, name, value, length);
      },
      [](int fd, mmsghdr* messages, unsigned count, int flags) {
        return ::sendmmsg(fd, messages, count, flags);
      },
      [](int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
        return ::recvmmsg(fd, messages, count, flags, timeout);
      }};
  return calls;
}

// Any early return destroys the local socket and with it closes the descriptor.
Result<std::shared_ptr<UdpSocket>> UdpSocket::open_client(const asio::any_io_executor& executor,
                                                          const udp::endpoint& remote) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(remote.protocol(), error);
  if (error) return socket_failure("cannot open UDP socket", error);
  // Port 0 lets the kernel pick a free port.
  socket.bind(udp::endpoint(remote.protocol(), 0), error);
  if (error) return socket_failure("cannot bind UDP socket", error);
  enlarge_buffers(socket);
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only that
  // peer's datagrams and reports ICMP errors for the path on this socket.
  socket.connect(remote, error);
  if (error) return socket_failure("cannot reach " + remote.address().to_string(), error);
  // send_packets passes no flags, so this is what makes a full send buffer return an error instead
  // of blocking the thread.
  socket.non_blocking(true, error);
  if (error) return socket_failure("UDP socket", error);
  return std::make_shared<UdpSocket>(std::move(socket), true);
}

// The socket stays unconnected, since it serves many peers: every send has to name its
// destination, and every receive reports its sender.
Result<std::shared_ptr<UdpSocket>> UdpSocket::open_server(const asio::any_io_executor& executor,
                                                          const udp::endpoint& local) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(local.protocol(), error);
  if (error) return socket_failure("cannot open UDP socket", error);
  socket.bind(local, error);
  if (error) {
    return Error{"cannot bind UDP " + local.address().to_string() + ":" +
                 std::to_string(local.port()) + ": " + error.message()};
  }
  enlarge_buffers(socket);
  socket.non_blocking(true, error);
  if (error) return socket_failure("UDP socket", error);
  return std::make_shared<UdpSocket>(std::move(socket), false);
}

UdpSocket::UdpSocket(udp::socket socket, bool connected, const UdpSystemCalls& calls)
    : socket_(std::move(socket)), connected_(connected), calls_(calls) {
  const int fd = socket_.native_handle();
  // A segment size of zero segments nothing by default; each send names its own. The option
  // exists only where the kernel can segment.
  const int no_default_segment = 0;
  gso_ = calls_.set_option(fd, SOL_UDP, UDP_SEGMENT, &no_default_segment,
                           sizeof no_default_segment) == 0;
  if (!gso_) {
    log::get().info("{}: no UDP segmentation offload ({}); one packet per message",
                    describe(socket_), last_error().message());
  }
  const int on = 1;
  gro_ = calls_.set_option(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (!gro_) {
    log::get().info("{}: no UDP receive coalescing ({}); receiving packets one by one",
                    describe(socket_), last_error().message());
  }

  // Left uninitialised, as the kernel writes a slot before anything reads it; the 16 slots of 64
  // KiB make 1 MiB.
  receive_buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveSlots * kReceiveSlotBytes);
  receive_messages_.resize(kReceiveSlots);
  receive_vectors_.resize(kReceiveSlots);
  receive_names_.resize(kReceiveSlots);
  receive_controls_.resize(kReceiveSlots);
}

// Returns a default-constructed endpoint when the address cannot be read, for instance after
// close.
udp::endpoint UdpSocket::local_endpoint() const {
  std::error_code error;
  return socket_.local_endpoint(error);
}

// Sends one datagram. On a connected socket `to` is ignored. Counters move only on success,
// whereas send_packets also counts system calls that fail.
std::error_code UdpSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> payload) {
  std::error_code error;
  const auto buffer = asio::buffer(payload.data(), payload.size());
  if (connected_) {
    socket_.send(buffer, 0, error);
  } else {
    socket_.send_to(buffer, to, 0, error);
  }
  if (!error) {
    ++counters_.packets_sent;
    ++counters_.send_calls;
  }
  return error;
}

// Fills parallel arrays: send_messages_[r] describes runs_[r], and send_vectors_[i] points at
// packets[i]. The messages hold pointers into the vectors and into the caller's packets, so both
// must stay put until the kernel has taken them, and a second call invalidates the first one's
// layout.
std::size_t UdpSocket::prepare_sends(std::span<const OutgoingPacket> packets) {
  if (gso_) {
    plan_send_runs(packets, runs_);
  } else {
    runs_.clear();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      runs_.push_back(SendRun{i, 1, packets[i].bytes.size()});
    }
  }
  // Sized before any pointer into them is taken.
  send_messages_.resize(runs_.size());
  send_controls_.resize(runs_.size());
  send_vectors_.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto bytes = packets[i].bytes;
    // iovec has no const form; sending only reads the bytes.
    send_vectors_[i] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  }
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const SendRun& run = runs_[r];
    msghdr& header = send_messages_[r].msg_hdr;
    header = msghdr{};
    send_messages_[r].msg_len = 0;
    if (!connected_) {
      const udp::endpoint& to = packets[run.first].to;
      header.msg_name = const_cast<sockaddr*>(to.data());
      header.msg_namelen = static_cast<socklen_t>(to.size());
    }
    // A run covers consecutive packets, so its vectors are consecutive too and one pointer with a
    // count describes them.
    header.msg_iov = &send_vectors_[run.first];
    header.msg_iovlen = run.count;
    // A lone packet needs no segment size and goes out without control data.
    if (run.count > 1) {
      header.msg_control = send_controls_[r].bytes;
      header.msg_controllen = sizeof send_controls_[r].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The cast loses nothing: a run of two or more packets holds at most 65,000 bytes, so its
      // segment size fits in 16 bits.
      const auto segment = static_cast<std::uint16_t>(run.segment_size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }
  return runs_.size();
}

// Sends in order and stops at the first failure it cannot work around, so outcome.packets_sent is
// also the index of the first packet not sent. With runs of 4, 3 and 3 packets, if the second is
// refused for segmentation, 4 count as sent and the other 6 are laid out again as single messages.
UdpSocket::SendOutcome UdpSocket::send_packets(std::span<const OutgoingPacket> packets) {
  SendOutcome outcome;
  while (outcome.packets_sent < packets.size()) {
    const auto rest = packets.subspan(outcome.packets_sent);
    const std::size_t messages = prepare_sends(rest);
    std::size_t done = 0;
    int error = 0;
    while (done < messages) {
      ++counters_.send_calls;
      // sendmmsg may accept only some messages and then returns their number rather than the
      // error. Calling again from the first one left either makes progress or brings the error
      // out.
      const int sent = calls_.send_messages(socket_.native_handle(), &send_messages_[done],
                                            static_cast<unsigned>(messages - done), 0);
      if (sent < 0) {
        error = errno;
        break;
      }
      for (std::size_t m = done; m < done + static_cast<std::size_t>(sent); ++m) {
        // Indices in runs_ are relative to `rest`, not to `packets`; only the counts are used
        // here.
        outcome.packets_sent += runs_[m].count;
        counters_.packets_sent += runs_[m].count;
        if (runs_[m].count > 1) ++counters_.segmented_sends;
      }
      done += static_cast<std::size_t>(sent);
    }
    if (done == messages) return outcome;
    // The packets the kernel would not segment go again, one per message.
    if (runs_[done].count > 1 && refuses_segmentation(error)) {
      give_up_segmentation(error);
      continue;
    }
    outcome.error = std::error_code(error, asio::error::get_system_category());
    return outcome;
  }
  // Reached only when `packets` is empty.
  return outcome;
}

void UdpSocket::give_up_segmentation(int error) {
  // From here prepare_sends gives each packet its own run and attaches no segment size.
  gso_ = false;
  log::get().info(
      "{}: the kernel refused a segmented send ({}); one packet per message from now on",
      describe(socket_), std::error_code(error, std::system_category()).message());
}

// Makes one receive call for at most 16 buffers, so more datagrams may still be queued after a
// success. The segments are views into receive_buffer_, which the next call overwrites, so
// received_ must be used up before then.
std::error_code UdpSocket::receive_available() {
  received_.clear();
  for (std::size_t i = 0; i < kReceiveSlots; ++i) {
    receive_vectors_[i] = iovec{receive_buffer_.get() + i * kReceiveSlotBytes, kReceiveSlotBytes};
    msghdr& header = receive_messages_[i].msg_hdr;
    // Rebuilt for every call because the kernel overwrites the name length, control length and
    // flags with what it received.
    header = msghdr{};
    header.msg_name = &receive_names_[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &receive_vectors_[i];
    header.msg_iovlen = 1;
    if (gro_) {
      header.msg_control = receive_controls_[i].bytes;
      header.msg_controllen = sizeof receive_controls_[i].bytes;
    }
    receive_messages_[i].msg_len = 0;
  }
  ++counters_.receive_calls;
  const int count = calls_.receive_messages(socket_.native_handle(), receive_messages_.data(),
                                            kReceiveSlots, MSG_DONTWAIT, nullptr);
  // An empty queue also ends here, as EAGAIN, so an error does not by itself mean that the socket
  // failed.
  if (count < 0) return last_error();
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const msghdr& header = receive_messages_[i].msg_hdr;
    // Cut short by our buffer: not a packet anyone can read.
    if ((header.msg_flags & MSG_TRUNC) != 0) continue;
    udp::endpoint from;
    // The kernel reports the address's true length; one too long for the endpoint leaves `from` at
    // its default.
    if (header.msg_namelen <= from.capacity()) {
      std::memcpy(from.data(), &receive_names_[i], header.msg_namelen);
      from.resize(header.msg_namelen);
    }
    segments_.clear();
    // Without a UDP_GRO message the segment size is 0 and the buffer is one packet. An empty
    // datagram yields no segment and is not counted.
    split_coalesced({static_cast<const std::uint8_t*>(receive_vectors_[i].iov_base),
                     receive_messages_[i].msg_len},
                    coalesced_segment_size(header), segments_);
    if (segments_.size() > 1) ++counters_.coalesced_receives;
    // Counts packets after splitting: a 3000-byte buffer of 1200-byte segments adds 3.
    counters_.packets_received += segments_.size();
    for (const auto& segment : segments_) received_.push_back(ReceivedPacket{from, segment});
  }
  return {};
}

// Later sends and receives then fail with EBADF, which is_unusable_socket recognises.
void UdpSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace torvane::transport::quic

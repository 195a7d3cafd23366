/*
 * Configures one interface by exchanging rtnetlink messages with the kernel, one request at a
 * time. bring_up() and set_address() take a fresh sequence number, build a message for the
 * interface's index and hand both to request(), which reads answers until one carries that number.
 * The address last added is remembered, so a repeat costs nothing and a change removes the old one
 * first. Neither the counter nor that memory is locked, so calls must not overlap.
 */
#include "tap/interface_control.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace torvane::tap {
namespace {

// The kernel answers at once; this only bounds a wait that would otherwise have none.
constexpr int kAnswerTimeoutMs = 2000;
// Answers to other requests are skipped, a few at most: this socket sends one at a time.
constexpr int kMaxSkippedAnswers = 8;

// Call it straight after the failure, before another call can overwrite errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string dotted(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

Result<InterfaceControl> InterfaceControl::open(int index) {
  FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return Error{errno_text("cannot open a netlink socket")};
  // The port id stays zero, which asks the kernel to choose a unique one at bind.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Error{errno_text("cannot bind a netlink socket")};
  }
  return InterfaceControl(std::move(socket), index);
}

Result<void> InterfaceControl::request(const Bytes& message, std::uint32_t sequence) {
  // Port id zero as a destination means the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), message.data(), message.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error{errno_text("netlink request not sent")};
  }
  std::array<std::uint8_t, 8192> answer{};
  // At most nine rounds, and an interrupted poll uses up one too. Each round waits two seconds at
  // the longest, so the whole call stays under about 18 seconds.
  for (int skipped = 0; skipped <= kMaxSkippedAnswers; ++skipped) {
    pollfd ready{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, kAnswerTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return Error{"the kernel did not answer a netlink request"};
    const ssize_t got = ::recv(socket_.get(), answer.data(), answer.size(), 0);
    if (got < 0) return Error{errno_text("netlink answer not read")};
    auto acknowledged =
        parse_acknowledgement(std::span(answer.data(), static_cast<std::size_t>(got)));
    if (!acknowledged) return acknowledged.error();
    // An answer that came too late for an earlier request is still in the socket's queue; its
    // number gives it away.
    if (acknowledged->sequence != sequence) continue;
    // parse_acknowledgement() has already made the errno positive, as strerror() expects.
    if (acknowledged->error != 0) return Error{std::strerror(acknowledged->error)};
    return {};
  }
  return Error{"no netlink answer to this request"};
}

Result<void> InterfaceControl::bring_up(const std::optional<MacAddress>& mac,
                                        std::optional<std::uint32_t> mtu) {
  const std::uint32_t sequence = next_sequence_++;
  if (Result<void> done = request(make_link_request(sequence, index_, mac, mtu), sequence); !done) {
    return Error{"cannot configure the interface and bring it up: " + done.error().text};
  }
  return {};
}

Result<void> InterfaceControl::set_address(const Ipv4Address& address, unsigned prefix_length) {
  if (configured_ && configured_->address == address &&
      configured_->prefix_length == prefix_length) {
    return {};
  }
  if (configured_) {
    const std::uint32_t sequence = next_sequence_++;
    const Bytes removal = make_address_request(sequence, index_, AddressChange::Remove,
                                               configured_->address, configured_->prefix_length);
    // Someone may have removed it by hand already; the new address goes on either way.
    (void)request(removal, sequence);
    // Forgotten before the addition is tried: if that fails, a later call with the same address
    // tries again instead of returning early as already done.
    configured_.reset();
  }
  const std::uint32_t sequence = next_sequence_++;
  const Bytes addition =
      make_address_request(sequence, index_, AddressChange::Add, address, prefix_length);
  if (Result<void> done = request(addition, sequence); !done) {
    return Error{"cannot put " + dotted(address) + "/" + std::to_string(prefix_length) +
                 " on the interface: " + done.error().text};
  }
  configured_ = Configured{address, prefix_length};
  return {};
}

}  // namespace torvane::tap

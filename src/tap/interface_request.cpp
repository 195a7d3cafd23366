/*
 * Builds the ifreq and the rtnetlink messages that create and configure a TAP interface, and reads
 * the kernel's acknowledgements. Each message is put together in a fixed order: header, body,
 * attributes, then finish(), which fills in the total length. Nothing is kept between calls; the
 * caller chooses the sequence number and compares it with the one parse_acknowledgement() returns.
 */
#include "tap/interface_request.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace torvane::tap {
namespace {

// Appends one rtnetlink message piece by piece, padding each to the 4-byte alignment the
// kernel reads it at, and fills in the header's length at the end.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    append(&header, sizeof header);
  }

  template <class Body>
  void body(const Body& value) {
    append(&value, sizeof value);
  }

  void attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr header{};
    header.rta_type = type;
    // The length covers the 4-byte header and the data but not the padding: a 6-byte MAC address
    // gives 10, while the attribute takes up 12 bytes.
    header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    append(&header, sizeof header);
    append(data, size);
  }

  // Callable only on an rvalue, because it gives the buffer away and leaves the builder spent.
  Bytes finish() && {
    const auto length = static_cast<std::uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
    return std::move(bytes_);
  }

 private:
  void append(const void* data, std::size_t size) {
    const auto* first = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
  }

  Bytes bytes_;
};

std::uint32_t to_host_order_word(const Ipv4Address& address) {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
         std::uint32_t{address[2]} << 8 | address[3];
}

}  // namespace

Result<void> check_interface_name(std::string_view name) {
  const std::string shown = "interface name \"" + std::string(name) + "\"";
  if (name.empty()) return Error{"the interface name is empty"};
  if (name.size() >= IFNAMSIZ) {
    return Error{shown + " is longer than " + std::to_string(IFNAMSIZ - 1) + " bytes"};
  }
  if (name == "." || name == "..") return Error{shown + " is not allowed"};
  const bool bad_character = std::any_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f' || c == '\0';
  });
  if (bad_character) return Error{shown + " may not contain '/', ':' or white space"};
  // With exactly one '%' in the name, finding "%d" proves that it is the template: "tap%d" passes,
  // "tap%x" does not.
  const std::size_t first_template = name.find("%d");
  const auto percents = std::count(name.begin(), name.end(), '%');
  if (percents > 1) return Error{shown + " has more than one '%'"};
  if (percents == 1 && first_template == std::string_view::npos) {
    return Error{shown + ": '%' is allowed only as the number template %d"};
  }
  return {};
}

Result<ifreq> make_tap_request(std::string_view name) {
  if (Result<void> valid = check_interface_name(name); !valid) return valid.error();
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The name check leaves at least one byte of ifr_name free, and the zeroed request makes that
  // byte the terminator.
  std::memcpy(request.ifr_name, name.data(), name.size());
  return request;
}

Bytes make_link_request(std::uint32_t sequence, int index, const std::optional<MacAddress>& mac,
                        std::optional<std::uint32_t> mtu) {
  MessageBuilder message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, sequence);
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  link.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the interface's other flags keep their values.
  link.ifi_change = IFF_UP;
  message.body(link);
  if (mac) message.attribute(IFLA_ADDRESS, mac->data(), mac->size());
  // The MTU goes out in host byte order, unlike the addresses.
  if (mtu) message.attribute(IFLA_MTU, &*mtu, sizeof *mtu);
  return std::move(message).finish();
}

Ipv4Address broadcast_address(const Ipv4Address& address, unsigned prefix_length) {
  const unsigned prefix = std::min(prefix_length, 32u);
  const std::uint32_t host_bits = prefix == 32 ? 0 : 0xffffffffu >> prefix;
  const std::uint32_t broadcast = to_host_order_word(address) | host_bits;
  return {static_cast<std::uint8_t>(broadcast >> 24), static_cast<std::uint8_t>(broadcast >> 16),
          static_cast<std::uint8_t>(broadcast >> 8), static_cast<std::uint8_t>(broadcast)};
}

Bytes make_address_request(std::uint32_t sequence, int index, AddressChange change,
                           const Ipv4Address& address, unsigned prefix_length) {
  const bool add = change == AddressChange::Add;
  MessageBuilder message(
      add ? RTM_NEWADDR : RTM_DELADDR,
      add ? NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL : NLM_F_REQUEST | NLM_F_ACK,
      sequence);
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = static_cast<std::uint8_t>(prefix_length);
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = static_cast<std::uint32_t>(index);
  message.body(header);
  // Network byte order is the order the address's bytes are written in.
  message.attribute(IFA_LOCAL, address.data(), address.size());
  // IFA_ADDRESS is the peer on a point-to-point link; elsewhere it equals the local address.
  message.attribute(IFA_ADDRESS, address.data(), address.size());
  // A /31 has two addresses and a /32 one, which leaves none for broadcast.
  if (add && prefix_length < 31) {
    const Ipv4Address broadcast = broadcast_address(address, prefix_length);
    message.attribute(IFA_BROADCAST, broadcast.data(), broadcast.size());
  }
  return std::move(message).finish();
}

Result<Acknowledgement> parse_acknowledgement(std::span<const std::uint8_t> answer) {
  nlmsghdr header{};
  if (answer.size() < sizeof header) return Error{"a truncated netlink answer"};
  // Copied out rather than cast, since the span promises no alignment for the header.
  std::memcpy(&header, answer.data(), sizeof header);
  // The stated length must cover the header and stay within the bytes received; the later check
  // relies on both.
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) {
    return Error{"a netlink answer whose length does not match"};
  }
  // Success also arrives as NLMSG_ERROR, with an error of zero.
  if (header.nlmsg_type != NLMSG_ERROR) {
    return Error{"a netlink answer that is not an acknowledgement"};
  }
  std::int32_t error = 0;
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof error)) {
    return Error{"a truncated netlink acknowledgement"};
  }
  std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
  // The kernel sends errno values negated: -17 is returned as 17, which is EEXIST.
  if (error > 0) return Error{"a netlink acknowledgement with a positive error"};
  return Acknowledgement{header.nlmsg_seq, -error};
}

}  // namespace torvane::tap

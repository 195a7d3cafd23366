/*
 * Turns CIDR text into a checked Subnet and addresses into text and back. Addresses are handled as
 * 32-bit numbers with the first octet on top, so masks and ranges are plain arithmetic.
 * Subnet::parse() is the public way to a chosen subnet, and its checks give the room that
 * gateway() and the client range rely on.
 */
#include "relay/subnet.hpp"

#include <charconv>
#include <optional>

namespace torvane::relay {
namespace {

// A decimal number made of digits only, no sign, no spaces, at most max.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Three digits are enough for 255 and 32. Leading zeros pass and stay decimal: "010" is 10.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text: "1a" converts to 1 but stops before the "a".
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at a dot and the last takes all that remains, so in "1.2.3.4.5"
    // the last piece is "4.5" and fails.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return address;
}

std::uint32_t host_mask(int prefix_length) {
  // A /0 is handled apart because shifting a 32-bit value by 32 is undefined. A /24 gives (1 << 8)
  // - 1 = 255.
  return prefix_length == 0 ? 0xffffffffu : (std::uint32_t{1} << (32 - prefix_length)) - 1;
}

}  // namespace

Subnet::Subnet() : Subnet(0x0a000000u, 24) {}

Subnet::Subnet(std::uint32_t network, int prefix_length)
    : network_(network), prefix_length_(prefix_length) {}

Result<Subnet> Subnet::parse(std::string_view cidr) {
  const std::string shown(cidr);
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    return Error{"subnet " + shown + " needs a prefix length, as in 10.0.0.0/24"};
  }
  const auto network = parse_dotted(cidr.substr(0, slash));
  if (!network) return Error{"subnet " + shown + " does not start with an IPv4 address"};
  const auto prefix = parse_decimal(cidr.substr(slash + 1), 32);
  if (!prefix) return Error{"subnet " + shown + " has no prefix length from 0 to 32"};
  // A /30 has four addresses: network, gateway, one client and broadcast. A /31 has two, which
  // leaves none for a client.
  if (*prefix > 30) {
    return Error{"subnet " + shown + " is too small: a /30 or larger is needed"};
  }
  const int prefix_length = static_cast<int>(*prefix);
  if ((*network & host_mask(prefix_length)) != 0) {
    const Subnet meant(*network & ~host_mask(prefix_length), prefix_length);
    return Error{"subnet " + shown + " has host bits set; did you mean " + meant.to_string() + "?"};
  }
  return Subnet(*network, prefix_length);
}

std::uint32_t Subnet::broadcast() const { return network_ | host_mask(prefix_length_); }

std::string Subnet::to_string() const {
  return format_ipv4(to_octets(network_)) + "/" + std::to_string(prefix_length_);
}

std::string format_ipv4(const Ipv4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  const auto address = parse_dotted(text);
  if (!address) return std::nullopt;
  return to_octets(*address);
}

}  // namespace torvane::relay

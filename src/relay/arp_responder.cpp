/*
 * Answers ARP requests for one fixed IPv4 address on behalf of the port. A frame first passes a
 * short test of its length, EtherType, destination and target; answer() then checks every field
 * the reply relies on and builds the reply from the parsed request. Parsing yields either a
 * request or a fault text, and the fault is handed to the caller as it is. Calls share no changing
 * state, so they may come in any order.
 */
#include "relay/arp_responder.hpp"

#include <algorithm>

#include "relay/byte_order.hpp"
#include "relay/ethernet.hpp"

namespace torvane::relay {
namespace {

// Offsets in the ARP body.
constexpr std::size_t kHardwareType = 0;
constexpr std::size_t kProtocolType = 2;
constexpr std::size_t kHardwareLength = 4;
constexpr std::size_t kProtocolLength = 5;
constexpr std::size_t kOperation = 6;
// These offsets hold for 6-byte MACs and 4-byte addresses: 8 + 6 = 14, 14 + 4 = 18, 18 + 6 = 24.
// That is why the parser checks both length fields before it reads an address.
constexpr std::size_t kSenderMac = 8;
constexpr std::size_t kSenderIp = 14;
constexpr std::size_t kTargetMac = 18;
constexpr std::size_t kTargetIp = 24;

constexpr std::uint16_t kHardwareEthernet = 1;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kOperationRequest = 1;
constexpr std::uint16_t kOperationReply = 2;

// Precondition: at + N lies within the span, since the copy checks no bounds.
template <std::size_t N>
std::array<std::uint8_t, N> read_array(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, N> out;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

template <std::size_t N>
void write_array(protocol::Bytes& bytes, std::size_t at, const std::array<std::uint8_t, N>& in) {
  std::copy(in.begin(), in.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The size test must come first: read16 reads bytes 12 and 13 unchecked.
bool is_arp(std::span<const std::uint8_t> frame) {
  return frame.size() >= kEthernetHeader && read16(frame, 12) == kEtherTypeArp;
}

}  // namespace

ParsedArp parse_arp_request(std::span<const std::uint8_t> frame) {
  if (!is_arp(frame)) return {.fault = "not an ARP frame"};
  if (frame.size() < kEthernetHeader + kArpBody) return {.fault = "truncated ARP body"};
  // Cutting the body to its fixed size drops padding: of a 60-byte frame, the last 18 bytes are
  // ignored.
  const auto body = frame.subspan(kEthernetHeader, kArpBody);
  if (read16(body, kHardwareType) != kHardwareEthernet || body[kHardwareLength] != 6) {
    return {.fault = "ARP hardware is not Ethernet"};
  }
  if (read16(body, kProtocolType) != kEtherTypeIpv4 || body[kProtocolLength] != 4) {
    return {.fault = "ARP protocol is not IPv4"};
  }
  if (read16(body, kOperation) != kOperationRequest)
    return {.fault = "ARP operation is not a request"};
  const auto sender_mac = read_array<6>(body, kSenderMac);
  // The reply goes to this address: it must be one machine's.
  if (!is_station_address(sender_mac)) return {.fault = "ARP sender is not a station address"};
  return {.request = ArpRequest{.sender_mac = sender_mac,
                                .sender_ip = read_array<4>(body, kSenderIp),
                                .target_ip = read_array<4>(body, kTargetIp)}};
}

protocol::Bytes arp_reply_frame(const ArpRequest& request, const MacAddress& own_mac,
                                const Ipv4Address& own_ip) {
  // 14 + 28 = 42 bytes, each of them written below; no padding is added.
  protocol::Bytes frame(kEthernetHeader + kArpBody);
  write_array(frame, 0, request.sender_mac);
  write_array(frame, 6, own_mac);
  write16(frame, 12, kEtherTypeArp);
  constexpr std::size_t b = kEthernetHeader;
  write16(frame, b + kHardwareType, kHardwareEthernet);
  write16(frame, b + kProtocolType, kEtherTypeIpv4);
  frame[b + kHardwareLength] = 6;
  frame[b + kProtocolLength] = 4;
  write16(frame, b + kOperation, kOperationReply);
  // Sender and target trade places: the port's own pair becomes the sender, the asker's pair the
  // target.
  write_array(frame, b + kSenderMac, own_mac);
  write_array(frame, b + kSenderIp, own_ip);
  write_array(frame, b + kTargetMac, request.sender_mac);
  // An address probe (RFC 5227) asks from 0.0.0.0; the answer names that, as the probe expects.
  write_array(frame, b + kTargetIp, request.sender_ip);
  return frame;
}

// The operation and the length fields are not looked at here, so an ARP reply naming the port's
// address is accepted too and gets its fault in answer().
bool ArpResponder::is_for_port(std::span<const std::uint8_t> frame) const {
  if (!is_arp(frame) || frame.size() < kEthernetHeader + kTargetIp + 4) return false;
  const MacAddress to = destination_mac(frame);
  if (to != kBroadcastMac && to != mac_) return false;
  return read_array<4>(frame, kEthernetHeader + kTargetIp) == address_;
}

ArpAnswer ArpResponder::answer(std::span<const std::uint8_t> frame) const {
  const ParsedArp parsed = parse_arp_request(frame);
  if (!parsed.request) return {.fault = parsed.fault};
  // Tested again on the parsed request, so a reply names the port's address even if the caller
  // skipped is_for_port().
  if (parsed.request->target_ip != address_)
    return {.fault = "ARP target is not the port's address"};
  return {.reply = arp_reply_frame(*parsed.request, mac_, address_)};
}

}  // namespace torvane::relay

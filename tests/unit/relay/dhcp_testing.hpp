/*
 * Turns plain field structs into DHCP frames and turns frames back into fields. RequestFields
 * feeds dhcp_request_message, whose bytes dhcp_request_frame wraps with the addresses and ports of
 * FrameFields; client_request joins the two steps for the ordinary broadcast case. parse_reply
 * goes the other way and fills a ParsedReply, whose accessors look options up by code. Faults in a
 * reply are recorded as non-fatal test failures, so the caller still gets a ParsedReply, possibly
 * with fields left at their defaults.
 */
#pragma once

// DHCP requests as clients write them, and replies read back, for the DHCP server's tests. The
// request bytes are laid out here by hand, not by the code under test, so that a shared mistake
// in the layout cannot pass unseen.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/envelope.hpp"
#include "relay/dhcp_message.hpp"
#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace torvane::relay::testing {

using protocol::Bytes;

struct RequestFields {
  std::uint8_t type = 1;  // DISCOVER
  MacAddress chaddr{};
  std::uint32_t xid = 0x1234abcd;
  std::uint16_t flags = 0;
  Ipv4Address ciaddr{};
  Ipv4Address giaddr{};
  std::optional<Ipv4Address> requested{};
  std::optional<Ipv4Address> server_id{};
  Bytes extra_options{};  // written before the end option
};

// The DHCP message: BOOTREQUEST, Ethernet, the magic cookie, option 53, 50 and 54 as given, a
// parameter request list, then the extra options and the end option.
inline Bytes dhcp_request_message(const RequestFields& fields) {
  // The fixed BOOTP part is 236 bytes. Whatever is not set below stays zero, including yiaddr and
  // siaddr, which a client does not fill in.
  Bytes message(236, 0);
  message[0] = 1;
  message[1] = 1;
  message[2] = 6;
  // Network byte order: the default xid 0x1234abcd becomes 12 34 ab cd in bytes 4 to 7.
  for (int i = 0; i < 4; ++i)
    message[4 + i] = static_cast<std::uint8_t>(fields.xid >> (24 - 8 * i));
  message[10] = static_cast<std::uint8_t>(fields.flags >> 8);
  message[11] = static_cast<std::uint8_t>(fields.flags);
  std::copy(fields.ciaddr.begin(), fields.ciaddr.end(), message.begin() + 12);
  std::copy(fields.giaddr.begin(), fields.giaddr.end(), message.begin() + 24);
  // The chaddr field is 16 bytes wide; an Ethernet address fills the first 6 and the rest stay
  // zero.
  std::copy(fields.chaddr.begin(), fields.chaddr.end(), message.begin() + 28);
  // The cookie takes bytes 236 to 239, so options begin at 240 and the message type value is at
  // 242.
  message.insert(message.end(), {99, 130, 83, 99, 53, 1, fields.type});
  if (fields.requested) {
    message.insert(message.end(), {50, 4});
    message.insert(message.end(), fields.requested->begin(), fields.requested->end());
  }
  if (fields.server_id) {
    message.insert(message.end(), {54, 4});
    message.insert(message.end(), fields.server_id->begin(), fields.server_id->end());
  }
  // Asks for the subnet mask, router, DNS servers and lease time.
  message.insert(message.end(), {55, 4, 1, 3, 6, 51});
  // Copied as they are: the caller supplies the code and length bytes too.
  message.insert(message.end(), fields.extra_options.begin(), fields.extra_options.end());
  message.push_back(255);
  return message;
}

struct FrameFields {
  MacAddress source{};
  MacAddress destination = kBroadcastMac;
  Ipv4Address source_ip{};
  Ipv4Address destination_ip = {255, 255, 255, 255};
  std::uint16_t source_port = 68;
  std::uint16_t destination_port = 67;
};

inline Bytes dhcp_request_frame(const FrameFields& frame, std::span<const std::uint8_t> message) {
  return build_udp_frame({.destination_mac = frame.destination,
                          .source_mac = frame.source,
                          .destination_ip = frame.destination_ip,
                          .source_ip = frame.source_ip,
                          .destination_port = frame.destination_port,
                          .source_port = frame.source_port},
                         message);
}

// A client's request from `mac`, broadcast the way a client without an address sends it.
inline Bytes client_request(const MacAddress& mac, RequestFields fields) {
  // `fields` is a copy, so the caller's struct is untouched. Any chaddr set in it is overwritten
  // to agree with the Ethernet source; a test that needs the two to differ calls
  // dhcp_request_frame itself.
  fields.chaddr = mac;
  return dhcp_request_frame({.source = mac}, dhcp_request_message(fields));
}

// A server's reply frame, read back: its UDP headers and the BOOTREPLY's fields and options.
struct ParsedReply {
  UdpEndpoints endpoints;
  std::uint8_t op = 0;
  std::uint32_t xid = 0;
  std::uint16_t flags = 0;
  Ipv4Address ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  MacAddress chaddr{};
  std::map<std::uint8_t, Bytes> options;
  // Size of the UDP payload alone, set even when the reply is too short to parse.
  std::size_t message_size = 0;

  std::optional<std::uint8_t> type() const {
    const auto found = options.find(53);
    // A type option of any length but one byte counts as no type at all.
    if (found == options.end() || found->second.size() != 1) return std::nullopt;
    return found->second[0];
  }
  std::optional<std::uint32_t> seconds(std::uint8_t code) const {
    const auto found = options.find(code);
    if (found == options.end() || found->second.size() != 4) return std::nullopt;
    const Bytes& v = found->second;
    // Big-endian: the value {0, 0, 14, 16} reads as 14 * 256 + 16 = 3600. The bytes are widened
    // first because shifting a promoted int by 24 could reach its sign bit.
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
           v[3];
  }
  std::optional<Bytes> option(std::uint8_t code) const {
    const auto found = options.find(code);
    // An option present with no value gives empty Bytes, which differs from nullopt for an absent
    // one.
    return found == options.end() ? std::nullopt : std::optional<Bytes>(found->second);
  }
};

inline ParsedReply parse_reply(const Bytes& frame) {
  ParsedReply reply;
  const auto udp = parse_udp_frame(frame);
  if (const auto* error = std::get_if<UdpFrameError>(&udp)) {
    // ADD_FAILURE and an early return, since the ASSERT macros work only in functions returning
    // void.
    ADD_FAILURE() << "reply is not a correct UDP frame: " << error->reason;
    return reply;
  }
  const UdpFrame& datagram = std::get<UdpFrame>(udp);
  reply.endpoints = datagram.endpoints;
  const auto m = datagram.payload;
  reply.message_size = m.size();
  // 236 fixed bytes plus the 4 of the cookie. Every fixed index below, up to m[239], relies on
  // this check.
  if (m.size() < 240) {
    ADD_FAILURE() << "reply of " << m.size() << " bytes";
    return reply;
  }
  const auto ip_at = [&](std::size_t at) {
    return Ipv4Address{m[at], m[at + 1], m[at + 2], m[at + 3]};
  };
  reply.op = m[0];
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[2], 6);
  reply.xid =
      (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) | (std::uint32_t{m[6]} << 8) | m[7];
  reply.flags = static_cast<std::uint16_t>((m[10] << 8) | m[11]);
  reply.ciaddr = ip_at(12);
  reply.yiaddr = ip_at(16);
  reply.siaddr = ip_at(20);
  reply.giaddr = ip_at(24);
  std::copy_n(m.begin() + 28, 6, reply.chaddr.begin());
  EXPECT_EQ((Bytes{m[236], m[237], m[238], m[239]}), (Bytes{99, 130, 83, 99})) << "magic cookie";
  std::size_t at = 240;
  bool ended = false;
  while (at < m.size() && !ended) {
    const std::uint8_t code = m[at++];
    // Padding is a lone byte without a length, so it must be skipped before a length is read.
    if (code == 0) continue;
    if (code == 255) {
      ended = true;
      continue;
    }
    // The first test covers a missing length byte and keeps the subtraction from wrapping. With
    // 250 bytes and the length at 247, two bytes remain: a length of 2 passes and 3 fails.
    if (at >= m.size() || m[at] > m.size() - at - 1) {
      ADD_FAILURE() << "reply option " << int{code} << " runs past the message";
      return reply;
    }
    const std::size_t length = m[at++];
    // A repeated code fails the test, and the later value replaces the earlier one.
    EXPECT_FALSE(reply.options.count(code)) << "option " << int{code} << " twice";
    reply.options[code] = Bytes(m.begin() + static_cast<std::ptrdiff_t>(at),
                                m.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  EXPECT_TRUE(ended) << "reply without the end option";
  return reply;
}

// Gives an address the type of an option's value, so the two can be compared directly.
inline Bytes octets(const Ipv4Address& address) { return Bytes(address.begin(), address.end()); }

}  // namespace torvane::relay::testing

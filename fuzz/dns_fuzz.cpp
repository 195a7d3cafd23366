// The gateway's DNS forwarder (src/relay/dns_forwarder.hpp) on a guest's frame and a resolver's
// answer the fuzzer writes.
//
// Checked for every input: a query that goes upstream is the guest's message with only its id
// changed, and its id is one no other waiting query has; at most max_pending queries wait; an
// answer given to a guest is a correct UDP frame (both checksums) from the DNS address and MAC,
// port 53, to the asking guest's MAC, address and port, under the guest's id, at most
// kMaxDnsAnswer bytes of DNS, and with the question the guest asked; an answer is given once.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: byte 0 sets the scene:
//   bit 0     1: the query (below) is a DNS message put in a correct frame from the guest to the
//             DNS address, port 53; 0: it is a whole Ethernet frame, used as it is
//   bit 1     the answer's first 2 bytes are replaced by the id sent upstream, and its question by
//             the query's (so that it can match)
// byte 1: how many of the bytes after it are the query; the rest is the resolver's answer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "relay/dns_forwarder.hpp"
#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace {

using namespace torvane::relay;
using torvane::protocol::Bytes;

[[noreturn]] void check_failed(const char* condition, int line) {
  std::fprintf(stderr, "dns_fuzz.cpp:%d: check failed: %s\n", line, condition);
  std::abort();
}

#define CHECK(condition)                                  \
  do {                                                    \
    if (!(condition)) check_failed(#condition, __LINE__); \
  } while (0)

constexpr Ipv4Address kDnsAddress = {10, 0, 0, 254};
constexpr MacAddress kDnsMac = {0x52, 0x55, 10, 0, 0, 254};
constexpr MacAddress kGuestMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Ipv4Address kGuestIp = {10, 0, 0, 2};
constexpr std::uint16_t kGuestPort = 40000;
constexpr SessionId kSession = 3;
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1000);

std::uint16_t id_of(std::span<const std::uint8_t> message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t scene = data[0];
  const std::size_t query_size = std::min<std::size_t>(data[1], size - 2);
  const std::span<const std::uint8_t> query_bytes(data + 2, query_size);
  const std::span<const std::uint8_t> answer_bytes(data + 2 + query_size, size - 2 - query_size);

  DnsForwarder forwarder(kDnsAddress, kDnsMac, {.max_pending = 4, .max_pending_per_session = 2}, 1);
  Bytes frame;
  if (scene & 0x01) {
    frame = build_udp_frame({.destination_mac = kDnsMac,
                             .source_mac = kGuestMac,
                             .destination_ip = kDnsAddress,
                             .source_ip = kGuestIp,
                             .destination_port = kDnsPort,
                             .source_port = kGuestPort},
                            query_bytes);
    CHECK(forwarder.is_addressed_to_forwarder(frame));
  } else {
    frame.assign(query_bytes.begin(), query_bytes.end());
    if (!forwarder.is_addressed_to_forwarder(frame)) return 0;
  }

  // Three times the same query: each waits under an id of its own, up to the session's bound.
  std::vector<Bytes> upstream;
  for (int i = 0; i < 3; ++i) {
    auto sent = forwarder.on_query(kSession, frame, kNow);
    if (std::holds_alternative<DnsDrop>(sent)) continue;
    Bytes datagram = std::get<DnsUpstreamQuery>(sent).datagram;
    const auto parsed = parse_udp_frame(frame);
    CHECK(std::holds_alternative<UdpFrame>(parsed));
    const auto message = std::get<UdpFrame>(parsed).payload;
    CHECK(datagram.size() == message.size() && datagram.size() <= kMaxDnsQuery);
    CHECK(std::equal(message.begin() + 2, message.end(), datagram.begin() + 2));
    for (const Bytes& earlier : upstream) CHECK(id_of(earlier) != id_of(datagram));
    upstream.push_back(std::move(datagram));
  }
  CHECK(upstream.size() <= 2);
  CHECK(forwarder.pending() == upstream.size());
  if (upstream.empty()) {
    (void)forwarder.on_answer(answer_bytes);
    return 0;
  }

  Bytes answer(answer_bytes.begin(), answer_bytes.end());
  const Bytes& query = upstream.front();
  const auto question = dns_single_question_length(query);
  CHECK(question.has_value());
  if (scene & 0x02) {
    if (answer.size() < kDnsHeader + *question) answer.resize(kDnsHeader + *question, 0);
    std::copy_n(query.begin(), 2, answer.begin());
    std::copy_n(query.begin() + kDnsHeader, *question, answer.begin() + kDnsHeader);
    answer[4] = 0;
    answer[5] = 1;
  }
  auto given = forwarder.on_answer(answer);
  if (std::holds_alternative<DnsDrop>(given)) return 0;

  const DnsGuestAnswer& reply = std::get<DnsGuestAnswer>(given);
  CHECK(reply.session == kSession && reply.guest_mac == source_mac(frame));
  const auto parsed = parse_udp_frame(reply.frame);
  CHECK(std::holds_alternative<UdpFrame>(parsed));
  const UdpFrame& udp = std::get<UdpFrame>(parsed);
  CHECK(udp.endpoints.source_mac == kDnsMac && udp.endpoints.destination_mac == source_mac(frame));
  CHECK(udp.endpoints.source_ip == kDnsAddress);
  CHECK(udp.endpoints.source_port == kDnsPort);
  const auto asked = peek_udp(frame);
  CHECK(asked.has_value());
  CHECK(udp.endpoints.destination_ip == asked->source_ip);
  CHECK(udp.endpoints.destination_port == asked->source_port);
  CHECK(udp.payload.size() <= kMaxDnsAnswer && udp.payload.size() == answer.size());
  const auto original = std::get<UdpFrame>(parse_udp_frame(frame)).payload;
  CHECK(id_of(udp.payload) == id_of(original));
  CHECK(std::equal(original.begin() + kDnsHeader, original.begin() + kDnsHeader + *question,
                   udp.payload.begin() + kDnsHeader));
  CHECK(std::get<DnsDrop>(forwarder.on_answer(answer)) == DnsDrop::Unmatched);
  return 0;
}

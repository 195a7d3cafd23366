/*
 * Relays DNS queries from guests to the resolver by swapping transaction ids. on_query validates a
 * guest's frame, records who asked in pending_ under a free id and returns the message carrying
 * that id; on_answer finds the entry by id, compares the question, restores the guest's id and
 * builds the frame for it. Entries leave pending_ when answered, when their answer is oversize, or
 * through expire and forget_session. Deadlines take effect only in expire, so the caller has to
 * run it regularly.
 */
#include "relay/dns_forwarder.hpp"

#include <algorithm>

#include "relay/byte_order.hpp"
#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace torvane::relay {
namespace {

constexpr std::uint8_t kIpProtocolIcmp = 1;
constexpr std::uint8_t kResponseBit = 0x80;  // QR, in the header's third byte
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// Drawing an id that is free is near certain while at most 256 of 65,536 are taken; the bound
// only keeps the loop finite.
constexpr int kIdDraws = 64;

}  // namespace

// Steps from label to label up to the root label, then adds type and class. For the labels "a" and
// "bc" at moves from 12 to 14 to 17, then to 22, giving 10. Bytes after the question are allowed
// and not counted.
std::optional<std::size_t> dns_single_question_length(std::span<const std::uint8_t> message) {
  if (message.size() < kDnsHeader || read16(message, 4) != 1) return std::nullopt;
  std::size_t at = kDnsHeader;
  std::size_t name = 0;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const std::size_t label = message[at];
    if (label == 0) break;
    // A pointer (top bits 11) or a reserved label type: a question's name is written out whole.
    if (label > kMaxLabel) return std::nullopt;
    // Counts each label with its length byte; the extra 1 in the test is the root label, so a name
    // of 254 bytes before it passes and 255 does not.
    name += label + 1;
    if (name + 1 > kMaxName) return std::nullopt;
    at += label + 1;
  }
  // This may step past the end, hence the check before the length is returned.
  at += 1 + 4;  // the root label, then type and class
  if (at > message.size()) return std::nullopt;
  return at - kDnsHeader;
}

DnsForwarder::DnsForwarder(Ipv4Address address, MacAddress mac, DnsForwarderLimits limits,
                           std::uint64_t seed)
    : address_(address), mac_(mac), limits_(limits), ids_(static_cast<std::uint32_t>(seed)) {}

bool DnsForwarder::is_addressed_to_forwarder(std::span<const std::uint8_t> frame) const {
  constexpr std::size_t ip = kEthernetHeader;
  // The size test comes first because it covers every later read: the protocol at offset 9 of the
  // IP header and the destination address at 16 to 19.
  if (frame.size() < ip + kIpv4HeaderMin || read16(frame, 12) != kEtherTypeIpv4) return false;
  if ((frame[ip] >> 4) != 4 || frame[ip + 9] == kIpProtocolIcmp) return false;
  return std::equal(address_.begin(), address_.end(), frame.begin() + ip + 16);
}

std::optional<std::uint16_t> DnsForwarder::free_id() {
  std::uniform_int_distribution<int> draw(0, 0xffff);
  for (int i = 0; i < kIdDraws; ++i) {
    const auto id = static_cast<std::uint16_t>(draw(ids_));
    if (!pending_.contains(id)) return id;
  }
  return std::nullopt;
}

std::variant<DnsUpstreamQuery, DnsDrop> DnsForwarder::on_query(SessionId session,
                                                               std::span<const std::uint8_t> frame,
                                                               Clock::time_point now) {
  // The headers are peeked at before the full parse so that other traffic to the address counts as
  // NotAQuery, while a broken datagram to port 53 counts as Malformed.
  const auto endpoints = peek_udp(frame);
  if (!endpoints || endpoints->destination_port != kDnsPort) return DnsDrop::NotAQuery;
  const auto parsed = parse_udp_frame(frame);
  if (!std::holds_alternative<UdpFrame>(parsed)) return DnsDrop::Malformed;
  const auto message = std::get<UdpFrame>(parsed).payload;
  if (message.size() > kMaxDnsQuery) return DnsDrop::Oversize;
  const auto question = dns_single_question_length(message);
  // A question was found, so the message has at least its 12 header bytes and message[2] exists.
  // Source port and MAC are checked because they become the answer's destination.
  if (!question || (message[2] & kResponseBit) != 0 || endpoints->source_port == 0 ||
      !is_station_address(endpoints->source_mac)) {
    return DnsDrop::Malformed;
  }
  const auto from_session = std::count_if(pending_.begin(), pending_.end(), [&](const auto& held) {
    return held.second.session == session;
  });
  // Tested before inserting, so with the default limits a session's 33rd waiting query is refused.
  // Entries past their deadline still count until expire removes them.
  if (pending_.size() >= limits_.max_pending ||
      static_cast<std::size_t>(from_session) >= limits_.max_pending_per_session) {
    return DnsDrop::PendingFull;
  }
  const auto id = free_id();
  if (!id) return DnsDrop::PendingFull;

  const auto question_bytes = message.subspan(kDnsHeader, *question);
  // emplace would leave an existing entry untouched, so the id must come from free_id with no
  // insertion in between. The question is copied because it has to outlive the frame.
  pending_.emplace(*id, Pending{.session = session,
                                .guest_mac = endpoints->source_mac,
                                .guest_ip = endpoints->source_ip,
                                .guest_port = endpoints->source_port,
                                .guest_id = read16(message, 0),
                                .question = {question_bytes.begin(), question_bytes.end()},
                                .deadline = now + limits_.timeout});
  DnsUpstreamQuery query{.datagram = {message.begin(), message.end()}};
  // Only the two id bytes change; the rest goes upstream as the guest sent it.
  write16(query.datagram, 0, *id);
  return query;
}

std::variant<DnsGuestAnswer, DnsDrop> DnsForwarder::on_answer(
    std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kDnsHeader) return DnsDrop::Malformed;
  const auto found = pending_.find(read16(datagram, 0));
  if (found == pending_.end() || (datagram[2] & kResponseBit) == 0) return DnsDrop::Unmatched;
  // A reference into the map, valid only until found is erased; the answer must be built before
  // that.
  const Pending& asked = found->second;
  // The comparison below is byte for byte, so even a change of letter case in the name makes an
  // answer unmatched. Equal sizes are required first, which keeps the comparison within both
  // buffers.
  const auto question = dns_single_question_length(datagram);
  // Another question under a waiting id is not this query's answer, whoever sent it; the query
  // stays, for its own answer.
  if (!question || *question != asked.question.size() ||
      !std::equal(asked.question.begin(), asked.question.end(), datagram.begin() + kDnsHeader)) {
    return DnsDrop::Unmatched;
  }
  // Reached only once id and question match, so this is the waiting query's own answer: its slot
  // is freed at once rather than at the deadline.
  if (datagram.size() > kMaxDnsAnswer) {
    pending_.erase(found);
    return DnsDrop::Oversize;
  }
  protocol::Bytes message(datagram.begin(), datagram.end());
  write16(message, 0, asked.guest_id);
  DnsGuestAnswer answer{.session = asked.session,
                        .guest_mac = asked.guest_mac,
                        .frame = build_udp_frame({.destination_mac = asked.guest_mac,
                                                  .source_mac = mac_,
                                                  .destination_ip = asked.guest_ip,
                                                  .source_ip = address_,
                                                  .destination_port = asked.guest_port,
                                                  .source_port = kDnsPort},
                                                 message)};
  pending_.erase(found);
  return answer;
}

// The deadline itself counts as expired: a query taken at second 10 with a 5-second timeout goes
// when now is 15. Until this runs, a late answer is still accepted.
std::size_t DnsForwarder::expire(Clock::time_point now) {
  return std::erase_if(pending_, [now](const auto& held) { return held.second.deadline <= now; });
}

// Frees the session's ids for new draws; an answer still under way for one of them is then
// Unmatched, unless the id is waiting again with the same question.
void DnsForwarder::forget_session(SessionId session) {
  std::erase_if(pending_, [session](const auto& held) { return held.second.session == session; });
}

}  // namespace torvane::relay

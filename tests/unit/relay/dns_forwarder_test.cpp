// The gateway's DNS address answered through an upstream resolver: which frames are the
// forwarder's, the query sent upstream under an id of its own, the answer given back to the
// asker under the asker's id and port, and every bound (sizes, pending queries, time-out).

#include "relay/dns_forwarder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "relay/udp_frame.hpp"

namespace torvane::relay {
namespace {

using protocol::Bytes;
using namespace std::chrono_literals;

const Ipv4Address kDnsAddress = {10, 0, 0, 254};
const MacAddress kDnsMac = {0x52, 0x55, 10, 0, 0, 254};
const MacAddress kGuestMac = {0x52, 0x54, 0, 0, 9, 1};
const Ipv4Address kGuestIp = {10, 0, 0, 2};
// A fixed instant that tests add offsets to, so no result depends on the real time.
const Clock::time_point kT0 = Clock::time_point{} + 1000h;

// A DNS message with one question for `name` (type A, class IN); `flags` as in the header.
Bytes dns_message(std::uint16_t id, std::uint16_t flags, const std::string& name,
                  std::size_t extra = 0) {
  // The 12-byte header: id, flags, a question count of 1, and three zero record counts. The counts
  // stay zero even when `extra` adds bytes after the question.
  Bytes m = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             static_cast<std::uint8_t>(flags >> 8),
             static_cast<std::uint8_t>(flags),
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  std::size_t start = 0;
  // Each label is written as its length and then its text: "ab.c" becomes 2 a b 1 c. An empty name
  // skips the loop and leaves just the root. A name must not end in a dot, because the empty label
  // after it would write the terminating zero early. Label lengths are not checked, which lets a
  // test build an overlong one.
  while (!name.empty() && start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The root label's zero byte, then type 1 and class 1 as two bytes each.
  m.insert(m.end(), {0, 0, 1, 0, 1});
  m.resize(m.size() + extra, 0xab);  // stands in for answer records
  return m;
}

constexpr std::uint16_t kQueryFlags = 0x0100;   // RD
constexpr std::uint16_t kAnswerFlags = 0x8180;  // QR, RD, RA

// Wraps a message as the guest's UDP datagram to the forwarder. The checksums are made for these
// bytes, so a test that wants a bad message changes it before this call, and one that wants a bad
// checksum changes the frame afterwards.
Bytes query_frame(const Bytes& message, std::uint16_t guest_port = 40000,
                  std::uint16_t port = kDnsPort) {
  return build_udp_frame({.destination_mac = kDnsMac,
                          .source_mac = kGuestMac,
                          .destination_ip = kDnsAddress,
                          .source_ip = kGuestIp,
                          .destination_port = port,
                          .source_port = guest_port},
                         message);
}

// Needs at least two bytes; the size is not checked here.
std::uint16_t id_of(std::span<const std::uint8_t> message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

class DnsForwarderTest : public ::testing::Test {
 protected:
  // Sends a query and returns the datagram that went upstream.
  Bytes ask(const Bytes& message, SessionId session = 1, std::uint16_t port = 40000) {
    // A refused query fails the test but yields empty Bytes, so std::get is not called on the
    // wrong alternative, which would throw.
    auto out = forwarder.on_query(session, query_frame(message, port), kT0);
    EXPECT_TRUE(std::holds_alternative<DnsUpstreamQuery>(out));
    return std::holds_alternative<DnsUpstreamQuery>(out) ? std::get<DnsUpstreamQuery>(out).datagram
                                                         : Bytes{};
  }
  // The resolver's answer to an upstream query, with `extra` bytes of records.
  static Bytes answer_to(const Bytes& upstream, const std::string& name, std::size_t extra = 16) {
    return dns_message(id_of(upstream), kAnswerFlags, name, extra);
  }

  // Default limits. Google Test builds a new fixture object for each test, so every test starts
  // with no pending queries.
  DnsForwarder forwarder{kDnsAddress, kDnsMac, {}, 7};
};

TEST_F(DnsForwarderTest, AnAnswerReachesTheAskerUnderItsOwnIdAndPort) {
  const Bytes query = dns_message(0x1234, kQueryFlags, "host.example.test");
  const Bytes upstream = ask(query, 5, 40001);
  // Must stop the test on a mismatch: the three-iterator std::equal below reads as many bytes from
  // `upstream` as `query` holds.
  ASSERT_EQ(upstream.size(), query.size());
  // Only the id differs: the rest of the query goes upstream as the guest wrote it.
  EXPECT_TRUE(std::equal(query.begin() + 2, query.end(), upstream.begin() + 2));
  EXPECT_EQ(forwarder.pending(), 1u);

  const Bytes answer = answer_to(upstream, "host.example.test");
  auto out = forwarder.on_answer(answer);
  ASSERT_TRUE(std::holds_alternative<DnsGuestAnswer>(out));
  const auto& given = std::get<DnsGuestAnswer>(out);
  EXPECT_EQ(given.session, 5u);
  EXPECT_EQ(given.guest_mac, kGuestMac);
  const auto parsed = parse_udp_frame(given.frame);
  ASSERT_TRUE(std::holds_alternative<UdpFrame>(parsed));
  const UdpFrame& frame = std::get<UdpFrame>(parsed);
  EXPECT_EQ(frame.endpoints.source_mac, kDnsMac);
  EXPECT_EQ(frame.endpoints.destination_mac, kGuestMac);
  EXPECT_EQ(frame.endpoints.source_ip, kDnsAddress);
  EXPECT_EQ(frame.endpoints.destination_ip, kGuestIp);
  EXPECT_EQ(frame.endpoints.source_port, kDnsPort);
  EXPECT_EQ(frame.endpoints.destination_port, 40001);
  // The guest sees the id it chose, not the one used upstream. The four-iterator comparison that
  // follows also checks that the length is unchanged.
  EXPECT_EQ(id_of(frame.payload), 0x1234);
  EXPECT_TRUE(
      std::equal(answer.begin() + 2, answer.end(), frame.payload.begin() + 2, frame.payload.end()));
  EXPECT_EQ(forwarder.pending(), 0u);
  // Answered once: the same answer again matches nothing.
  EXPECT_EQ(std::get<DnsDrop>(forwarder.on_answer(answer)), DnsDrop::Unmatched);
}

TEST_F(DnsForwarderTest, TwoGuestsWithTheSameIdGetTheirOwnAnswers) {
  // Both guests use the same id and the same source port, so only the upstream id can tell their
  // answers apart.
  const Bytes first = ask(dns_message(0x0101, kQueryFlags, "a.test"), 1, 40000);
  const Bytes second = ask(dns_message(0x0101, kQueryFlags, "b.test"), 2, 40000);
  EXPECT_NE(id_of(first), id_of(second));
  // Answered in reverse order, so handing answers out in the order the queries came would fail.
  auto b = forwarder.on_answer(answer_to(second, "b.test"));
  auto a = forwarder.on_answer(answer_to(first, "a.test"));
  ASSERT_TRUE(std::holds_alternative<DnsGuestAnswer>(a));
  ASSERT_TRUE(std::holds_alternative<DnsGuestAnswer>(b));
  EXPECT_EQ(std::get<DnsGuestAnswer>(a).session, 1u);
  EXPECT_EQ(std::get<DnsGuestAnswer>(b).session, 2u);
}

TEST_F(DnsForwarderTest, AnswersThatMatchNoWaitingQueryAreRefused) {
  const Bytes upstream = ask(dns_message(0x0202, kQueryFlags, "host.test"));
  struct Case {
    const char* name;
    Bytes answer;
    DnsDrop drop;
  };
  // Flips one bit of the id. A single query is pending, so the changed id cannot belong to another
  // one.
  Bytes wrong_id = answer_to(upstream, "host.test");
  wrong_id[1] ^= 0x01;
  Bytes no_qr = answer_to(upstream, "host.test");
  // Clears the QR bit: the high flags byte goes from 0x81 to 0x01, which marks the message as a
  // query.
  no_qr[2] &= 0x7f;
  // The first three are well formed but fit no pending query. The last is one byte short of the
  // 12-byte header, so it is Malformed rather than Unmatched.
  const Case cases[] = {
      {"another id", wrong_id, DnsDrop::Unmatched},
      {"another question", answer_to(upstream, "other.test"), DnsDrop::Unmatched},
      {"a query, not an answer", no_qr, DnsDrop::Unmatched},
      {"shorter than a header", Bytes(11, 0), DnsDrop::Malformed},
  };
  for (const Case& c : cases) {
    auto out = forwarder.on_answer(c.answer);
    ASSERT_TRUE(std::holds_alternative<DnsDrop>(out)) << c.name;
    EXPECT_EQ(std::get<DnsDrop>(out), c.drop) << c.name;
  }
  // None of them took the query's place: the real answer still reaches the guest.
  EXPECT_TRUE(std::holds_alternative<DnsGuestAnswer>(
      forwarder.on_answer(answer_to(upstream, "host.test"))));
}

TEST_F(DnsForwarderTest, AnswersAboveOneFrameAreDroppedWithTheirQuery) {
  const Bytes upstream = ask(dns_message(0x0303, kQueryFlags, "big.test"));
  // Measures an answer without records. Adding kMaxDnsAnswer - small.size() bytes therefore
  // reaches the limit exactly, and one more byte passes it.
  const Bytes small = dns_message(0, kAnswerFlags, "big.test");
  const Bytes answer = answer_to(upstream, "big.test", kMaxDnsAnswer - small.size() + 1);
  ASSERT_EQ(answer.size(), kMaxDnsAnswer + 1);
  EXPECT_EQ(std::get<DnsDrop>(forwarder.on_answer(answer)), DnsDrop::Oversize);
  // The oversize answer used up its query, so the query has to be asked again below.
  EXPECT_EQ(forwarder.pending(), 0u);
  // The largest answer that fits is given.
  const Bytes again = ask(dns_message(0x0303, kQueryFlags, "big.test"));
  EXPECT_TRUE(std::holds_alternative<DnsGuestAnswer>(
      forwarder.on_answer(answer_to(again, "big.test", kMaxDnsAnswer - small.size()))));
}

TEST_F(DnsForwarderTest, QueriesThatAreNotWholeCorrectQueriesAreRefused) {
  Bytes bad_checksum = query_frame(dns_message(1, kQueryFlags, "x.test"));
  // Changes the last byte after the checksum was made, so the two no longer agree.
  bad_checksum.back() ^= 0xff;
  Bytes two_questions = dns_message(1, kQueryFlags, "x.test");
  // Low byte of the question count; the message still carries just one question.
  two_questions[5] = 2;
  Bytes compressed = dns_message(1, kQueryFlags, "x.test");
  // First byte of the name. A length byte with its two top bits set is a compression pointer, not
  // a label.
  compressed[kDnsHeader] = 0xc0;
  Bytes cut = dns_message(1, kQueryFlags, "x.test");
  // Drops the two class bytes, so the question ends after its type.
  cut.resize(cut.size() - 2);
  Bytes long_label = dns_message(1, kQueryFlags, std::string(64, 'a'));
  // Every label is within 63 bytes, so only the whole name is too long: 5 * 61 + 5 + 1 = 311 bytes
  // encoded. The message is 12 + 311 + 4 = 327 bytes, under 512, so its size cannot be the reason
  // for the refusal.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'n') + ".";
  long_name += "test";
  struct Case {
    const char* name;
    Bytes frame;
    DnsDrop drop;
  };
  // The message for "x.test" is 24 bytes, so 512 extra bytes make 536 and give Oversize. A frame
  // to another port is NotAQuery, whatever its payload.
  const Case cases[] = {
      {"bad UDP checksum", bad_checksum, DnsDrop::Malformed},
      {"an answer, not a query", query_frame(dns_message(1, kAnswerFlags, "x.test")),
       DnsDrop::Malformed},
      {"two questions", query_frame(two_questions), DnsDrop::Malformed},
      {"a compressed name", query_frame(compressed), DnsDrop::Malformed},
      {"cut short", query_frame(cut), DnsDrop::Malformed},
      {"a label over 63 bytes", query_frame(long_label), DnsDrop::Malformed},
      {"a name over 255 bytes", query_frame(dns_message(1, kQueryFlags, long_name)),
       DnsDrop::Malformed},
      {"from port 0", query_frame(dns_message(1, kQueryFlags, "x.test"), 0), DnsDrop::Malformed},
      {"over 512 bytes", query_frame(dns_message(1, kQueryFlags, "x.test", 512)),
       DnsDrop::Oversize},
      {"to another port", query_frame(dns_message(1, kQueryFlags, "x.test"), 40000, 5353),
       DnsDrop::NotAQuery},
  };
  for (const Case& c : cases) {
    auto out = forwarder.on_query(1, c.frame, kT0);
    ASSERT_TRUE(std::holds_alternative<DnsDrop>(out)) << c.name;
    EXPECT_EQ(std::get<DnsDrop>(out), c.drop) << c.name;
  }
  // A refused query must not take up a pending place.
  EXPECT_EQ(forwarder.pending(), 0u);
}

TEST_F(DnsForwarderTest, ItsFramesAreIpv4ToItsAddressOtherThanIcmp) {
  Bytes frame = query_frame(dns_message(1, kQueryFlags, "x.test"));
  EXPECT_TRUE(forwarder.is_addressed_to_forwarder(frame));
  Bytes tcp = frame;
  // Offset 14 skips the Ethernet header, and byte 9 of the IPv4 header is the protocol; 6 is TCP.
  tcp[14 + 9] = 6;
  EXPECT_TRUE(forwarder.is_addressed_to_forwarder(tcp));
  // Being addressed to the forwarder is a wider test than being a query: this frame is claimed and
  // then dropped. No checksum was rebuilt after the change, yet the expected reason is NotAQuery,
  // not Malformed.
  EXPECT_EQ(std::get<DnsDrop>(forwarder.on_query(1, tcp, kT0)), DnsDrop::NotAQuery);
  Bytes icmp = frame;
  // Protocol 1 is ICMP, which the forwarder leaves alone even at its own address.
  icmp[14 + 9] = 1;
  EXPECT_FALSE(forwarder.is_addressed_to_forwarder(icmp));
  Bytes elsewhere = frame;
  elsewhere[14 + 19] = 1;  // 10.0.0.1
  EXPECT_FALSE(forwarder.is_addressed_to_forwarder(elsewhere));
  Bytes arp = frame;
  // EtherType 0x0806 is ARP.
  arp[12] = 0x08;
  arp[13] = 0x06;
  EXPECT_FALSE(forwarder.is_addressed_to_forwarder(arp));
  // 30 bytes end just before the destination address, which starts at 14 + 16, so there is no
  // address to compare.
  EXPECT_FALSE(forwarder.is_addressed_to_forwarder(Bytes(frame.begin(), frame.begin() + 30)));
}

TEST(DnsForwarderBounds, PendingQueriesAreCappedInAllAndPerSession) {
  DnsForwarder forwarder{
      kDnsAddress, kDnsMac, {.max_pending = 5, .max_pending_per_session = 3, .timeout = 5s}, 1};
  const Bytes frame = query_frame(dns_message(9, kQueryFlags, "x.test"));
  // The same frame each time: repeats are not merged, and each takes a place of its own.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::holds_alternative<DnsUpstreamQuery>(forwarder.on_query(1, frame, kT0)));
  // Three of five places are taken, so it is the session's own limit that refuses.
  EXPECT_EQ(std::get<DnsDrop>(forwarder.on_query(1, frame, kT0)), DnsDrop::PendingFull);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(std::holds_alternative<DnsUpstreamQuery>(forwarder.on_query(2, frame, kT0)));
  // Session 3 has nothing pending, so here the limit over all sessions refuses, with the same
  // reason.
  EXPECT_EQ(std::get<DnsDrop>(forwarder.on_query(3, frame, kT0)), DnsDrop::PendingFull);
  EXPECT_EQ(forwarder.pending(), 5u);
  // A session that goes takes its queries with it, and their places are free again.
  forwarder.forget_session(1);
  // Five pending less the three of session 1.
  EXPECT_EQ(forwarder.pending(), 2u);
  EXPECT_TRUE(std::holds_alternative<DnsUpstreamQuery>(forwarder.on_query(3, frame, kT0)));
}

TEST(DnsForwarderBounds, UnansweredQueriesExpireAfterTheTimeout) {
  DnsForwarder forwarder{kDnsAddress, kDnsMac, {.timeout = 5s}, 1};
  const auto sent = forwarder.on_query(1, query_frame(dns_message(9, kQueryFlags, "x.test")), kT0);
  const Bytes upstream = std::get<DnsUpstreamQuery>(sent).datagram;
  (void)forwarder.on_query(1, query_frame(dns_message(9, kQueryFlags, "y.test")), kT0 + 2s);
  // The first query was sent at kT0 and the second two seconds later. The limit is inclusive: at
  // 4999 ms nothing expires, at exactly 5 s the first goes, and the second is then just 3 s old.
  EXPECT_EQ(forwarder.expire(kT0 + 4999ms), 0u);
  EXPECT_EQ(forwarder.expire(kT0 + 5s), 1u);
  EXPECT_EQ(forwarder.pending(), 1u);
  // Too late: the answer finds nothing waiting.
  EXPECT_EQ(std::get<DnsDrop>(
                forwarder.on_answer(dns_message(id_of(upstream), kAnswerFlags, "x.test", 16))),
            DnsDrop::Unmatched);
}

TEST(DnsQuestion, LengthOfTheSingleQuestion) {
  const Bytes m = dns_message(1, kQueryFlags, "ab.c");
  // Length byte, "ab", length byte, "c", root, then type and class: 10 bytes. The 12-byte header
  // is not counted.
  EXPECT_EQ(dns_single_question_length(m), std::optional<std::size_t>(1 + 2 + 1 + 1 + 1 + 4));
  const Bytes root = dns_message(1, kQueryFlags, "");
  // The root name is a single zero byte, so this is the shortest question possible.
  EXPECT_EQ(dns_single_question_length(root), std::optional<std::size_t>(1 + 4));
}

}  // namespace
}  // namespace torvane::relay

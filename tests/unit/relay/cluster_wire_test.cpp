// The names, announcements and lease records relays of one LAN share through NATS: what one
// relay encodes the others decode to the same, and anything else is refused whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/cluster/announcement.hpp"
#include "relay/cluster/cluster_names.hpp"
#include "relay/cluster/lease_record.hpp"

namespace torvane::relay::cluster {
namespace {

// Sixteen lowercase hex digits, the form is_relay_id accepts. The subject and JSON texts below
// spell the value out, so they change along with it.
const std::string kRelay = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";
constexpr MacAddress kMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Relays given the same LAN name meet on the same flood and announce subjects; only relay_subject
// carries the relay's own id. The bucket joins its parts with an underscore because a NATS
// key-value bucket name may not hold a dot.
TEST(ClusterNames, SubjectsAndBucketFollowTheLanName) {
  const ClusterNames names = ClusterNames::of("lab-1", kRelay);
  EXPECT_EQ(names.relay_subject, "torvane.lab-1.relay.0123456789abcdef");
  EXPECT_EQ(names.flood_subject, "torvane.lab-1.flood");
  EXPECT_EQ(names.announce_subject, "torvane.lab-1.announce");
  EXPECT_EQ(names.bucket, "torvane_lab-1");
}

// The LAN name goes into NATS subjects as a single token: a dot would split it in two, * and > are
// wildcards, and a space is not allowed. The length limit is inclusive, so kMaxLanName characters
// pass and one more fails.
TEST(ClusterNames, LanNamesAreOneSubjectTokenAndABucketName) {
  for (const std::string& good :
       std::vector<std::string>{"a", "lab_1", "Class-2026", std::string(kMaxLanName, 'x')})
    EXPECT_TRUE(check_lan_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a b", "a*", "a>", "l\xc3\xa4n",
                                                         std::string(kMaxLanName + 1, 'x')})
    EXPECT_FALSE(check_lan_name(bad)) << bad;
}

TEST(ClusterNames, RelayIdsAreRandomHex) {
  const std::string one = random_relay_id();
  EXPECT_TRUE(is_relay_id(one)) << one;
  EXPECT_NE(one, random_relay_id());
  // The near misses are fifteen digits, upper-case digits, seventeen digits and a final g, so both
  // the length and the alphabet are checked.
  for (const char* bad :
       {"", "0123456789abcde", "0123456789ABCDEF", "0123456789abcdefa", "0123456789abcdeg"})
    EXPECT_FALSE(is_relay_id(bad)) << bad;
}

TEST(Announcement, EachKindRoundTrips) {
  // The last case fills a message to exactly kMaxAnnouncedMacs, so the bound itself is allowed,
  // and it repeats one MAC, so duplicates have to survive the trip.
  const std::vector<Announcement> cases = {
      {AnnouncementKind::Here, kRelay, {kMac, {0x02, 0, 0, 0, 0, 1}}},
      {AnnouncementKind::Gone, kRelay, {kMac}},
      {AnnouncementKind::Bye, kRelay, {}},
      {AnnouncementKind::Here, kRelay, std::vector<MacAddress>(kMaxAnnouncedMacs, kMac)},
  };
  for (const Announcement& sent : cases) {
    const auto decoded = decode_announcement(encode_announcement(sent));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sent);
  }
}

TEST(Announcement, ManyMacsAreSplitIntoBoundedMessages) {
  std::vector<MacAddress> macs(kMaxAnnouncedMacs * 2 + 3, kMac);
  // Numbering the last octet makes neighbours differ, so a lost or reordered block shows in the
  // final comparison. The first octet stays 0x52, which keeps each address unicast.
  for (std::size_t i = 0; i < macs.size(); ++i) macs[i][5] = static_cast<std::uint8_t>(i);
  const auto messages = encode_announcements(AnnouncementKind::Here, kRelay, macs);
  ASSERT_EQ(messages.size(), 3u);
  std::vector<MacAddress> back;
  for (const auto& message : messages) {
    const auto decoded = decode_announcement(message);
    ASSERT_TRUE(decoded);
    back.insert(back.end(), decoded->macs.begin(), decoded->macs.end());
  }
  EXPECT_EQ(back, macs);
  // An empty list still yields one message; with none, a Bye would never be sent.
  EXPECT_EQ(encode_announcements(AnnouncementKind::Bye, kRelay, {}).size(), 1u);
}

TEST(Announcement, AnythingElseIsRefused) {
  // The layout is version, kind, id length, the 16 id characters, a two-byte count with the high
  // byte first, then six bytes per MAC. With one MAC that is 3 + 16 + 2 + 6 = 27 bytes, the count
  // at 19 and the MAC at 21.
  const auto good = encode_announcement({AnnouncementKind::Here, kRelay, {kMac}});
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  // One byte short, then one zero byte too many: the length must match the count exactly, with no
  // tolerance for a tail.
  const std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> longer(good.size() + 1, 0);
  std::copy(good.begin(), good.end(), longer.begin());
  const std::size_t count_at = 3 + kRelay.size();
  const std::size_t mac_at = count_at + 2;
  // A high count byte of 0xff makes the count 0xff01, or 65281 MACs. A first MAC octet of 0x01 has
  // its lowest bit set, which marks a group address.
  const std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(),
      std::vector<std::uint8_t>(1, 1),
      changed(0, 2),  // another version
      changed(1, 0),  // no such kind
      changed(1, 4),
      changed(2, 15),            // an id length that is not an id's
      changed(3, 'G'),           // not hex
      changed(count_at + 1, 2),  // says two MACs, holds one
      changed(count_at, 0xff),   // over the bound
      changed(mac_at, 0x01),     // a group MAC
      shorter,
      longer,
      encode_announcement({AnnouncementKind::Here, kRelay, {MacAddress{}}}),  // all-zero
      encode_announcement({AnnouncementKind::Bye, kRelay, {kMac}}),           // Bye names none
  };
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_FALSE(decode_announcement(bad[i])) << "case " << i;
}

TEST(LeaseRecord, KeysAreValidKeyValueKeysThatParseBack) {
  // Hyphens stand in for the colons of the MAC because a NATS key may not contain a colon.
  EXPECT_EQ(mac_key(kMac), "mac.52-54-00-12-34-56");
  EXPECT_EQ(address_key({10, 0, 0, 5}), "ip.10-0-0-5");
  EXPECT_EQ(parse_address_key("ip.10-0-0-5"), (Ipv4Address{10, 0, 0, 5}));
  EXPECT_EQ(parse_address_key("ip.192-168-200-255"), (Ipv4Address{192, 168, 200, 255}));
  // Parsing wants the ip. prefix and exactly four decimal parts of 0 to 255: three parts, five, an
  // empty one and 256 all fail.
  for (const char* bad : {"mac.52-54-00-12-34-56", "ip.10-0-0", "ip.10-0-0-5-1", "ip.10-0-0-256",
                          "ip.10--0-5", "ip.a-0-0-5", "ip.", "10-0-0-5"})
    EXPECT_FALSE(parse_address_key(bad)) << bad;
  EXPECT_EQ(mac_text(kMac), "52:54:00:12:34:56");
  EXPECT_EQ(parse_mac_text("52:54:00:12:34:56"), kMac);
  for (const char* bad : {"52:54:00:12:34", "52-54-00-12-34-56", "52:54:00:12:34:5g", ""})
    EXPECT_FALSE(parse_mac_text(bad)) << bad;
}

TEST(LeaseRecord, RoundTripsAndRefusesWhatIsNotOne) {
  const LeaseRecord record{.address = {10, 0, 0, 7},
                           .relay = kRelay,
                           .live = true,
                           .source = "127.0.0.1",
                           .heard_ms = 1'800'000'000'000,
                           .renewed_ms = 1'800'000'004'000,
                           .expires_ms = 1'800'003'660'000};
  const std::string text = encode_lease_record(record);
  const auto bytes = [](const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(decode_lease_record(bytes(text)), record);
  for (
      const std::string& bad : std::vector<std::string>{
          std::string("{}"), std::string("not json"), std::string("[1]"),
          std::string(
              R"({"v":2,"ip":"10.0.0.7","relay":"0123456789abcdef","live":true,"source":"","heard":1,"expires":2})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.700","relay":"0123456789abcdef","live":true,"source":"","heard":1,"expires":2})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.7","relay":"nobody","live":true,"source":"","heard":1,"expires":2})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.7","relay":"0123456789abcdef","live":"yes","source":"","heard":1,"expires":2})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.7","relay":"0123456789abcdef","live":true,"source":"","heard":1.5,"expires":2})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.7","relay":"0123456789abcdef","live":true,"source":"","heard":1})"),
          std::string(
              R"({"v":1,"ip":"10.0.0.7","relay":"0123456789abcdef","live":true,"source":")") +
              std::string(100, 'x') + R"(","heard":1,"expires":2})"})
    EXPECT_FALSE(decode_lease_record(bytes(bad))) << bad;
}

// Who may have a MAC whose record says it was on kOther, from 10.1.1.1: its session last heard
// at t = 100 s (`silent`) or 120 s (`fresh`), the record last renewed by its relay at 125 s.
TEST(LeaseRecord, OwnershipFollowsTheRelaysRenewalsTheSourceAndTheSilence) {
  // At 126 s the record was renewed 1 s ago, inside the 15 s, so its relay counts as present. For
  // the same client the silence then decides: `silent` has been quiet for 26 s, past the 20 s, and
  // is taken over, while `fresh` has been quiet for 6 s and stays held.
  const OwnershipPolicy policy{.stale_after = std::chrono::seconds(15),
                               .takeover_after = std::chrono::seconds(20)};
  const std::int64_t renewed = 125'000;
  // The expiry is 125'000 + 15'000 + 3'600'000 = 3'740'000: an hour counted from the moment the
  // record goes stale, not from its last renewal.
  const LeaseRecord silent{.address = {10, 0, 0, 9},
                           .relay = kOther,
                           .live = true,
                           .source = "10.1.1.1",
                           .heard_ms = 100'000,
                           .renewed_ms = renewed,
                           .expires_ms = renewed + 15'000 + 3'600'000};
  LeaseRecord fresh = silent;
  fresh.heard_ms = 120'000;
  LeaseRecord released = silent;
  released.live = false;
  struct Case {
    const char* what;
    const LeaseRecord& record;
    std::string relay;
    std::string source;
    std::int64_t now;
    Ownership expected;
  };
  // The stale bound is inclusive: at 140'000 the 15 s are up and another client may claim the MAC,
  // while at 139'999 the record still holds. A relay's own live record is Own even from a
  // different source.
  const std::vector<Case> cases = {
      {"live elsewhere, another client", silent, kRelay, "10.2.2.2", 126'000, Ownership::Held},
      {"live elsewhere, same client, heard lately", fresh, kRelay, "10.1.1.1", 126'000,
       Ownership::Held},
      {"live elsewhere, same client, silent long enough", silent, kRelay, "10.1.1.1", 126'000,
       Ownership::TakeOver},
      {"live elsewhere, unknown source never matches", silent, kRelay, "", 126'000,
       Ownership::Held},
      {"live on the asking relay", fresh, kOther, "10.2.2.2", 126'000, Ownership::Own},
      {"not renewed: its relay has gone", fresh, kRelay, "10.2.2.2", renewed + 15'000,
       Ownership::Free},
      {"renewed just in time", fresh, kRelay, "10.2.2.2", renewed + 14'999, Ownership::Held},
      {"released", released, kRelay, "10.2.2.2", 126'000, Ownership::Free},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_claim(c.record, c.relay, c.source, c.now, policy), c.expected) << c.what;

  // The address outlasts the hold on the MAC. From 140'000 the record is stale and the MAC free,
  // yet the address stays reserved up to expires_ms, which is itself the first moment it is no
  // longer kept.
  EXPECT_TRUE(address_kept(silent, renewed + 14'999, policy));
  EXPECT_TRUE(address_kept(silent, silent.expires_ms - 1, policy)) << "gone, then kept as released";
  EXPECT_FALSE(address_kept(silent, silent.expires_ms, policy));
  EXPECT_TRUE(address_kept(released, released.expires_ms - 1, policy));
  EXPECT_FALSE(address_kept(released, released.expires_ms, policy));
}

}  // namespace
}  // namespace torvane::relay::cluster

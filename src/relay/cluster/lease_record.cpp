/*
 * Turns leases into the keys and values the relays share, reads them back, and judges from a
 * record who may have a MAC. Nothing here keeps state or calls NATS: the lease store fetches a
 * value, decodes it here, asks judge_claim, and encodes the record it writes back. The table is
 * written by other relays too, so the parsers check the whole text and return empty on a mismatch.
 * The time is passed in, so a claim is judged against a single moment.
 */
#include "relay/cluster/lease_record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "relay/cluster/cluster_names.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay::cluster {
namespace {

constexpr std::string_view kAddressPrefix = "ip.";
constexpr std::size_t kMaxSource = 64;
constexpr std::size_t kMaxRecord = 1024;

// from_chars stops at the first character that is no digit, so the end is compared too: 5x would
// otherwise read as 5.
std::optional<unsigned> parse_octet(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 3) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

std::string address_key(const Ipv4Address& a) {
  return fmt::format("ip.{}-{}-{}-{}", a[0], a[1], a[2], a[3]);
}

// Padded lower-case hex gives each MAC exactly one key. The separator is a dash because NATS keys
// may not contain colons.
std::string mac_key(const MacAddress& m) {
  return fmt::format("mac.{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

std::optional<Ipv4Address> parse_address_key(std::string_view key) {
  if (!key.starts_with(kAddressPrefix)) return std::nullopt;
  key.remove_prefix(kAddressPrefix.size());
  Ipv4Address out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dash = key.find('-');
    const bool last = i + 1 == out.size();
    // Three octets must be followed by a dash and the fourth must not: 10-0-0 fails at the third,
    // 10-0-0-5-6 at the fourth.
    if (last != (dash == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_octet(key.substr(0, dash));
    if (!octet) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*octet);
    if (!last) key.remove_prefix(dash + 1);
  }
  return out;
}

std::string mac_text(const MacAddress& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

std::optional<MacAddress> parse_mac_text(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Byte i starts at 3 * i with its colon just before: byte 2 is at 6, the colon at 5.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + 3 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(value);
  }
  return mac;
}

std::string encode_lease_record(const LeaseRecord& r) {
  return nlohmann::ordered_json{{"v", 1},
                                {"ip", format_ipv4(r.address)},
                                {"relay", r.relay},
                                {"live", r.live},
                                {"source", r.source},
                                {"heard", r.heard_ms},
                                {"renewed", r.renewed_ms},
                                {"expires", r.expires_ms}}
      .dump();
}

std::optional<LeaseRecord> decode_lease_record(std::span<const std::uint8_t> value) {
  if (value.size() > kMaxRecord) return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // is refused below.
  const auto json = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto field = [&](const char* name) -> const nlohmann::json* {
    const auto found = json.find(name);
    return found == json.end() ? nullptr : &*found;
  };
  const auto* version = field("v");
  const auto* ip = field("ip");
  const auto* relay = field("relay");
  const auto* live = field("live");
  const auto* source = field("source");
  const auto* heard = field("heard");
  const auto* renewed = field("renewed");
  const auto* expires = field("expires");
  if (!version || !version->is_number_integer() || version->get<int>() != 1) return std::nullopt;
  if (!ip || !ip->is_string() || !relay || !relay->is_string() || !live || !live->is_boolean() ||
      !source || !source->is_string() || !heard || !heard->is_number_integer() || !renewed ||
      !renewed->is_number_integer() || !expires || !expires->is_number_integer()) {
    return std::nullopt;
  }
  LeaseRecord out;
  const auto address = parse_ipv4(ip->get_ref<const std::string&>());
  if (!address) return std::nullopt;
  out.address = *address;
  out.relay = relay->get<std::string>();
  if (!is_relay_id(out.relay)) return std::nullopt;
  out.live = live->get<bool>();
  out.source = source->get<std::string>();
  if (out.source.size() > kMaxSource) return std::nullopt;
  out.heard_ms = heard->get<std::int64_t>();
  out.renewed_ms = renewed->get<std::int64_t>();
  out.expires_ms = expires->get<std::int64_t>();
  return out;
}

// Staleness is judged first, so a record not renewed for 15 s is Free whoever wrote it. Renewing
// and hearing are separate times: with the default policy, a record renewed 5 s ago whose session
// was heard 21 s ago is TakeOver for the same source, but Held if it was heard 19 s ago. An empty
// source never matches, so it cannot take over.
Ownership judge_claim(const LeaseRecord& record, std::string_view relay, std::string_view source,
                      std::int64_t now_ms, const OwnershipPolicy& policy) {
  const bool live = record.live && now_ms - record.renewed_ms < policy.stale_after.count();
  if (!live) return Ownership::Free;
  if (record.relay == relay) return Ownership::Own;
  const bool same_source = !source.empty() && source == record.source;
  if (same_source && now_ms - record.heard_ms >= policy.takeover_after.count())
    return Ownership::TakeOver;
  return Ownership::Held;
}

// A live, fresh record keeps its address whatever expires_ms says; a released or stale one keeps
// it until that time.
bool address_kept(const LeaseRecord& record, std::int64_t now_ms, const OwnershipPolicy& policy) {
  if (record.live && now_ms - record.renewed_ms < policy.stale_after.count()) return true;
  return now_ms < record.expires_ms;
}

}  // namespace torvane::relay::cluster

/*
 * Converts leases to JSON text and back. encode_leases() formats each lease as an object and joins
 * them by hand, one to a line. decode_leases() checks the outer object and version first, then
 * each entry's field types, then their values, and stops at the first fault, so a caller gets the
 * full list or an error, never part of a list. Neither direction looks for two leases with the
 * same MAC or address.
 */
#include "relay/lease_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "relay/subnet.hpp"

namespace torvane::relay {
namespace {

constexpr int kFormatVersion = 1;
// 2100-01-01: later times are not a lease we wrote, and would overflow the clock's nanoseconds.
constexpr std::int64_t kLatestExpiry = 4'102'444'800;

// Pair i starts at character i * 3, with its colon just before: pair 1 is at 3, after the colon at
// 2. The length check keeps every index in range.
std::optional<MacAddress> parse_mac(std::string_view text) {
  // Six pairs of hex digits joined by five colons.
  if (text.size() != 17) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return std::nullopt;
    const char* first = text.data() + at;
    auto [end, ec] = std::from_chars(first, first + 2, mac[i], 16);
    // from_chars stops at the first character that is not a hex digit, so a pair such as "5:" or
    // "0x" ends early and is refused here.
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
  }
  return mac;
}

// The index counts from 0 and the message from 1: a fault in the first entry reads "lease 1".
Error bad_lease(std::size_t index, const char* what) {
  return Error{fmt::format("lease {}: {}", index + 1, what)};
}

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

}  // namespace

std::string encode_leases(const std::vector<Lease>& leases) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Lease& lease : leases) {
    // Fractions of a second are cut off, so a lease read back can expire up to a second earlier
    // than the one written and need not compare equal to it.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(lease.expires.time_since_epoch());
    list.push_back(nlohmann::ordered_json{{"mac", format_mac(lease.mac)},
                                          {"address", format_ipv4(lease.address)},
                                          {"expires", seconds.count()}});
  }
  // One lease a line: small enough to read, and a diff shows what changed.
  std::string text = "{\"version\":" + std::to_string(kFormatVersion) + ",\"leases\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += list[i].dump();
  }
  // With no leases the text closes on the same line, as "leases":[]}; otherwise the bracket gets a
  // line of its own.
  text += list.empty() ? "]}\n" : "\n]}\n";
  return text;
}

Result<std::vector<Lease>> decode_leases(std::string_view text) {
  const auto root = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                          /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, which must be caught
  // before anything is looked up in it.
  if (root.is_discarded()) return Error{"not JSON"};
  if (!root.is_object()) return Error{"not a JSON object"};
  const auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFormatVersion) {
    return Error{"no \"version\": 1"};
  }
  const auto list = root.find("leases");
  if (list == root.end() || !list->is_array()) return Error{"no \"leases\" array"};

  std::vector<Lease> leases;
  leases.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& entry = (*list)[i];
    if (!entry.is_object()) return bad_lease(i, "not an object");
    const auto mac = entry.find("mac");
    const auto address = entry.find("address");
    const auto expires = entry.find("expires");
    if (mac == entry.end() || !mac->is_string()) return bad_lease(i, "no \"mac\" text");
    if (address == entry.end() || !address->is_string()) {
      return bad_lease(i, "no \"address\" text");
    }
    // The type is checked before get() reads the value: a number with a fraction, such as 1.5, or
    // one in quotes is refused, not converted.
    if (expires == entry.end() || !expires->is_number_integer()) {
      return bad_lease(i, "no \"expires\" seconds");
    }
    const auto parsed_mac = parse_mac(mac->get_ref<const std::string&>());
    if (!parsed_mac) return bad_lease(i, "\"mac\" is not six hex pairs joined by colons");
    const auto parsed_address = parse_ipv4(address->get_ref<const std::string&>());
    if (!parsed_address) return bad_lease(i, "\"address\" is not a dotted IPv4 address");
    const std::int64_t seconds = expires->get<std::int64_t>();
    // This also catches integers too large for the signed type: they turn negative in the
    // conversion above. Both ends are allowed, 0 and kLatestExpiry itself.
    if (seconds < 0 || seconds > kLatestExpiry) return bad_lease(i, "\"expires\" out of range");
    leases.push_back(
        Lease{*parsed_mac, *parsed_address, WallClock::time_point(std::chrono::seconds(seconds))});
  }
  return leases;
}

}  // namespace torvane::relay

/*
 * Checks LAN names, makes and recognises relay ids, and formats the NATS names built from the two.
 * The formatting functions check nothing, so a name must have passed check_lan_name() before it is
 * used in them.
 */
#include "relay/cluster/cluster_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace torvane::relay::cluster {
namespace {

constexpr std::size_t kRelayIdLength = 16;

// A dot would split a subject into more tokens, and '*' and '>' are NATS wildcards, so none of
// them is let through.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Result<std::string> check_lan_name(std::string_view name) {
  // The test for empty is needed because all_of is true for an empty range.
  if (name.empty() || name.size() > kMaxLanName ||
      !std::all_of(name.begin(), name.end(), is_name_char)) {
    return Error{fmt::format(
        "LAN name \"{}\" must be 1 to {} letters, digits, '-' or '_' (it names NATS subjects and "
        "a key-value bucket)",
        name, kMaxLanName)};
  }
  return std::string(name);
}

std::string random_relay_id() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string id;
  // Each draw gives one of 16 digits, 4 bits, so an id holds 64 bits.
  for (std::size_t i = 0; i < kRelayIdLength; ++i) id.push_back("0123456789abcdef"[digit(random)]);
  return id;
}

bool is_relay_id(std::string_view text) {
  return text.size() == kRelayIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string relay_subject(std::string_view lan, std::string_view relay_id) {
  return fmt::format("torvane.{}.relay.{}", lan, relay_id);
}

ClusterNames ClusterNames::of(std::string_view lan, std::string_view relay_id) {
  // The qualifier is required: inside the struct, the plain name means the data member, not the
  // function.
  return {.relay_subject = cluster::relay_subject(lan, relay_id),
          .flood_subject = fmt::format("torvane.{}.flood", lan),
          .announce_subject = fmt::format("torvane.{}.announce", lan),
          .bucket = fmt::format("torvane_{}", lan)};
}

}  // namespace torvane::relay::cluster

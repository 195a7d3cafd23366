/*
 * Translates between the JSON control messages and the relay's own request types. Parsing gives
 * nullopt for malformed or unknown input instead of throwing, and fields other than those read are
 * ignored.
 */
#include "relay/control_messages.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace torvane::relay {
namespace {

std::optional<MacAddress> read_mac(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 6) return std::nullopt;
  MacAddress mac;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Non-negative integers parse as unsigned; negative ones, fractions and anything else are
    // not octets.
    const nlohmann::json& octet = value[i];
    // The type test comes first, so that get() converts only unsigned numbers, and the range test
    // runs on 64 bits: 256 is refused here, where a narrowing cast would have made it 0.
    if (!octet.is_number_unsigned() || octet.get<std::uint64_t>() > 255) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(octet.get<std::uint64_t>());
  }
  return mac;
}

}  // namespace

std::optional<ControlRequest> parse_control_request(std::span<const std::uint8_t> text) {
  const auto message = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                             /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;  // also what a parse failure gives
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return std::nullopt;
  // get_ref throws on a type mismatch, so the is_string() test above has to come first.
  const auto& name = type->get_ref<const std::string&>();
  if (name == "Heartbeat") return HeartbeatRequest{};
  if (name == "Register") {
    const auto mac = message.find("mac");
    if (mac == message.end()) return std::nullopt;
    if (auto octets = read_mac(*mac)) return RegisterRequest{*octets};
  }
  return std::nullopt;
}

protocol::Bytes make_assigned(const Ipv4Address& address) {
  std::string text = R"({"type":"Assigned","ip":[)";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(address[i]);
  }
  text += "]}";
  protocol::Bytes datagram;
  datagram.reserve(1 + text.size());
  datagram.push_back(static_cast<std::uint8_t>(protocol::MessageType::Control));
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

}  // namespace torvane::relay

#include "protocol/control.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "protocol/utf8.hpp"

namespace torvane::protocol {
namespace {

using Text = std::span<const std::uint8_t>;

constexpr std::string_view kHeartbeatText = R"({"type":"Heartbeat"})";
constexpr std::string_view kAssignedPattern = R"("type":"Assigned")";
constexpr std::string_view kAddressPattern = R"("ip":[)";

Bytes control_datagram(std::string_view text) {
  Bytes datagram(1 + text.size());
  datagram[0] = static_cast<std::uint8_t>(MessageType::Control);
  std::copy(text.begin(), text.end(), datagram.begin() + 1);
  return datagram;
}

// Offset of the first occurrence of `pattern` in `text` at or after `from`, or text.size().
std::size_t find(Text text, std::string_view pattern, std::size_t from = 0) {
  const auto hit =
      std::search(text.begin() + from, text.end(), pattern.begin(), pattern.end(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  return static_cast<std::size_t>(hit - text.begin());
}

// One address number: white space around it, one optional "+", then decimal digits, 0..255.
std::optional<std::uint8_t> parse_octet(Text piece) {
  piece = utf8::trim_white_space(piece);
  if (!piece.empty() && piece.front() == '+') piece = piece.subspan(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (const std::uint8_t c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked per digit so a long run of digits cannot overflow; leading zeros keep it at 0.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The four numbers between the first "ip":[ and the "]" after it, or nothing.
std::optional<std::array<std::uint8_t, 4>> parse_address(Text text) {
  const std::size_t pattern_at = find(text, kAddressPattern);
  if (pattern_at == text.size()) return std::nullopt;
  const std::size_t numbers_at = pattern_at + kAddressPattern.size();
  const std::size_t close_at = find(text, "]", numbers_at);
  if (close_at == text.size()) return std::nullopt;
  const Text numbers = text.subspan(numbers_at, close_at - numbers_at);

  std::array<std::uint8_t, 4> address{};
  std::size_t piece_start = 0;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t comma_at = find(numbers, ",", piece_start);
    if (piece == address.size()) return std::nullopt;  // a fifth piece
    const auto octet = parse_octet(numbers.subspan(piece_start, comma_at - piece_start));
    if (!octet) return std::nullopt;
    address[piece] = *octet;
    if (comma_at == numbers.size()) {
      if (piece + 1 != address.size()) return std::nullopt;  // fewer than four pieces
      return address;
    }
    piece_start = comma_at + 1;
  }
}

}  // namespace

Bytes make_register(const std::array<std::uint8_t, 6>& mac) {
  std::string text = R"({"type":"Register","mac":[)";
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(mac[i]);
  }
  text += "]}";
  return control_datagram(text);
}

Bytes make_heartbeat() { return control_datagram(kHeartbeatText); }

std::optional<Assigned> parse_assigned(std::span<const std::uint8_t> text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  if (find(text, kAssignedPattern) == text.size()) return std::nullopt;
  return Assigned{.address = parse_address(text)};
}

}  // namespace torvane::protocol

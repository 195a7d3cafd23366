#include "util/hex.hpp"

#include <fmt/format.h>

namespace torvane {

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that is not a digit is shown as the character of that code point, so a stray non-ASCII
// byte still prints as valid UTF-8.
std::string show_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return std::string(1, c);
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

Error invalid_character(char c, std::size_t position) {
  return Error{fmt::format("Invalid character '{}' at position {}", show_byte(c), position)};
}
}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error{"Odd number of digits"};
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    if (hi < 0) return invalid_character(text[i], i);
    const int lo = digit_value(text[i + 1]);
    if (lo < 0) return invalid_character(text[i + 1], i + 1);
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string encode_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace torvane

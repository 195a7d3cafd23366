#include "protocol/utf8.hpp"

#include <cstddef>

namespace torvane::protocol::utf8 {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence a lead byte opens, 0 for a byte that cannot open one (C0, C1 and F5..FF
// could only start overlong or out-of-range forms).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which is where overlongs, surrogates and values above
// U+10FFFF show.
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

// Decodes the well-formed sequence of `length` bytes starting at `bytes`.
char32_t decode(const std::uint8_t* bytes, std::size_t length) {
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = bytes[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (bytes[i] & 0x3F);
  return code_point;
}

}  // namespace

bool is_valid(std::span<const std::uint8_t> text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = sequence_length(text[pos]);
    if (length == 0 || text.size() - pos < length) return false;
    if (length > 1 && !second_byte_ok(text[pos], text[pos + 1])) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!is_continuation(text[pos + i])) return false;
    }
    pos += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::span<const std::uint8_t> trim_white_space(std::span<const std::uint8_t> text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(text[begin]);
    if (!is_white_space(decode(&text[begin], length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_white_space(decode(&text[start], end - start))) break;
    end = start;
  }
  return text.subspan(begin, end - begin);
}

}  // namespace torvane::protocol::utf8

#pragma once

// The little UTF-8 the control messages need: strict validation and Unicode white space at the
// ends of a piece of text. Internal to the protocol layer.

#include <cstdint>
#include <span>

namespace torvane::protocol::utf8 {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequences.
bool is_valid(std::span<const std::uint8_t> text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without its leading and trailing white space. Precondition: is_valid(text).
std::span<const std::uint8_t> trim_white_space(std::span<const std::uint8_t> text);

}  // namespace torvane::protocol::utf8

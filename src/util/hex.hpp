#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace torvane {

// Two digits per byte, letters in either case. Errors: "Odd number of digits" (tested first) and
// "Invalid character '<c>' at position <n>".
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

std::string encode_hex(const std::uint8_t* data, std::size_t size);

}  // namespace torvane

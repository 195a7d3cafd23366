#pragma once

// Byte helpers shared by the HTTP/3 tests.

#include <string>
#include <string_view>

#include "transport/h3/error.hpp"
#include "util/hex.hpp"

namespace torvane::transport::h3::test {

// Hex digits with optional spaces, as the wire dumps are written.
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto decoded = decode_hex(digits);
  return decoded ? decoded.value() : Bytes{};
}

inline std::string to_hex(ByteSpan bytes) { return encode_hex(bytes.data(), bytes.size()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace torvane::transport::h3::test

#pragma once

// Byte helpers for the tests that script one end of a WebTransport connection by hand on the
// QUIC layer and check the other end's bytes.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "transport/h3/settings.hpp"
#include "transport_test_support.hpp"

namespace torvane::transport::testing {

// Two hex digits a byte, no spaces, as the wire dumps are written.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A control stream's opening: its type, then a SETTINGS frame with `entries`.
inline Bytes settings_opening(std::vector<h3::Setting> entries) {
  return concat({Bytes{0x00}, h3::encode_settings_frame(entries)});
}

}  // namespace torvane::transport::testing

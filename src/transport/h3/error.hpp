#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvane::transport::h3 {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// HTTP/3 application error codes, as carried by CONNECTION_CLOSE, RESET_STREAM and STOP_SENDING.
namespace error_code {
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kGeneralProtocolError = 0x101;
inline constexpr std::uint64_t kInternalError = 0x102;
inline constexpr std::uint64_t kStreamCreationError = 0x103;
inline constexpr std::uint64_t kClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kFrameUnexpected = 0x105;
inline constexpr std::uint64_t kFrameError = 0x106;
inline constexpr std::uint64_t kExcessiveLoad = 0x107;
inline constexpr std::uint64_t kIdError = 0x108;
inline constexpr std::uint64_t kSettingsError = 0x109;
inline constexpr std::uint64_t kMissingSettings = 0x10a;
inline constexpr std::uint64_t kRequestRejected = 0x10b;
inline constexpr std::uint64_t kRequestCancelled = 0x10c;
inline constexpr std::uint64_t kRequestIncomplete = 0x10d;
inline constexpr std::uint64_t kMessageError = 0x10e;
inline constexpr std::uint64_t kConnectError = 0x10f;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kDatagramError = 0x33;
// Resets the streams of a session that has ended.
inline constexpr std::uint64_t kWebTransportSessionGone = 0x170d7b68;
}  // namespace error_code

// "H3_FRAME_ERROR", "H3_MESSAGE_ERROR", …; "H3 error 0x<hex>" for codes without a name here.
std::string h3_error_name(std::uint64_t code);

// A protocol failure seen on a stream: the code to close with (the connection, or the stream when
// the caller decides so) and a text that can be shown to a person.
struct H3Error {
  std::uint64_t code = error_code::kGeneralProtocolError;
  std::string text;

  bool operator==(const H3Error&) const = default;
};

}  // namespace torvane::transport::h3

#pragma once

// Capsules on a WebTransport CONNECT stream: after the response, the payloads of the stream's
// DATA frames form one capsule byte stream (type varint, length varint, value). A session ends
// with CLOSE_WEBTRANSPORT_SESSION and may be asked to wind down with DRAIN_WEBTRANSPORT_SESSION.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/h3/error.hpp"
#include "transport/h3/varint.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

namespace capsule_type {
inline constexpr std::uint64_t kDatagram = 0x00;
inline constexpr std::uint64_t kCloseSession = 0x2843;
inline constexpr std::uint64_t kDrainSession = 0x78ae;
}  // namespace capsule_type

// Longest close message, in bytes of UTF-8.
inline constexpr std::size_t kMaxCloseMessage = 1024;

Bytes encode_capsule(std::uint64_t type, ByteSpan value);

// One DATA frame holding exactly one whole CLOSE_WEBTRANSPORT_SESSION capsule: some peers read a
// capsule only at the start of a DATA payload. A message longer than kMaxCloseMessage is cut at
// the last whole UTF-8 character that fits. Code 0 without message: 00 07 68 43 04 00 00 00 00.
Bytes encode_close_session_frame(std::uint32_t code, std::string_view message = {});

// One DATA frame holding one DRAIN_WEBTRANSPORT_SESSION capsule.
Bytes encode_drain_session_frame();

// The peer closed the session with this code and message.
struct SessionClosed {
  std::uint32_t code = 0;
  std::string reason;
  bool operator==(const SessionClosed&) const = default;
};

// The peer asks for the session to wind down; it stays usable.
struct SessionDraining {
  bool operator==(const SessionDraining&) const = default;
};

using CapsuleEvent = std::variant<SessionClosed, SessionDraining>;

// Parses the capsule stream formed by consecutive DATA payloads, across any split. Unknown
// capsules (GREASE included) are skipped without buffering; only a close capsule's value (at most
// 4 + kMaxCloseMessage bytes) is buffered.
class CapsuleParser {
 public:
  // Errors, final: a malformed close capsule (short, message too long, not UTF-8), or any
  // capsule bytes after a close.
  Result<void> feed(ByteSpan bytes, std::vector<CapsuleEvent>& events);

  // True between capsules: where the stream may end cleanly.
  bool at_capsule_boundary() const { return state_ == State::kHeader && header_.empty(); }
  bool closed() const { return closed_; }

 private:
  enum class State { kHeader, kBufferValue, kSkipValue, kFailed };

  Result<void> start_capsule(std::vector<CapsuleEvent>& events);
  Result<void> finish_capsule(std::vector<CapsuleEvent>& events);
  Result<void> fail(std::string text);

  State state_ = State::kHeader;
  VarintPairReader header_;  // type and length
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  Bytes value_;
  bool closed_ = false;
  std::string failure_;
};

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace torvane::transport::h3

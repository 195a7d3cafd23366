#pragma once

// Reads one unidirectional stream opened by the peer: its type varint, then, for the control
// stream, the SETTINGS that must come first and the frames after them. QPACK streams are read
// and discarded (our dynamic table has capacity 0, so they carry nothing we need).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "transport/h3/error.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/settings.hpp"

namespace torvane::transport::h3 {

// The peer's SETTINGS arrived (already parsed, not yet checked for WebTransport support).
struct SettingsReceived {
  Settings settings;
};

// The peer is going away: no new request (CONNECT) on this connection. The session goes on.
struct GoawayReceived {
  std::uint64_t id = 0;  // stream id (from a server) or push id (from a client)
};

// A stream type we do not speak (GREASE, WebTransport uni streams, extensions). The caller
// should stop reading it: STOP_SENDING with H3_STREAM_CREATION_ERROR. Further bytes are dropped.
struct UnknownStreamType {
  std::uint64_t type = 0;
};

// H3Error here is a connection error: close the connection with its code.
using UniStreamEvent = std::variant<SettingsReceived, GoawayReceived, UnknownStreamType, H3Error>;

enum class UniStreamKind { kPending, kControl, kQpackEncoder, kQpackDecoder, kUnknown };

// True for the streams whose end or reset ends the connection (H3_CLOSED_CRITICAL_STREAM).
constexpr bool is_critical(UniStreamKind kind) {
  return kind == UniStreamKind::kControl || kind == UniStreamKind::kQpackEncoder ||
         kind == UniStreamKind::kQpackDecoder;
}

class UniStreamReader {
 public:
  // Feeds the stream's next bytes; `fin` marks its end. After an error nothing more is reported.
  std::vector<UniStreamEvent> feed(ByteSpan bytes, bool fin = false);

  UniStreamKind kind() const { return kind_; }
  std::optional<std::uint64_t> stream_type() const { return stream_type_; }
  bool failed() const { return failed_; }

 private:
  void read_type(ByteSpan& bytes, std::vector<UniStreamEvent>& events);
  void read_control(ByteSpan bytes, std::vector<UniStreamEvent>& events);
  void on_control_frame(const FrameItem& item, std::vector<UniStreamEvent>& events);
  void fail(std::uint64_t code, std::string text, std::vector<UniStreamEvent>& events);

  UniStreamKind kind_ = UniStreamKind::kPending;
  std::optional<std::uint64_t> stream_type_;
  Bytes type_bytes_;  // the stream type varint collected so far
  FrameReader frames_;
  bool settings_seen_ = false;
  std::optional<std::uint64_t> last_goaway_id_;
  bool failed_ = false;
};

}  // namespace torvane::transport::h3

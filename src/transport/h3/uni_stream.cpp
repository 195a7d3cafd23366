/*
 * Takes a peer's unidirectional stream in chunks of any size and turns it into events. The type
 * varint is read first and fixes the kind; on a control stream the rest of the same chunk then
 * goes on to the frame reader. The first error sets a flag that silences later calls, so the
 * caller gets at most one H3Error per stream.
 */
#include "transport/h3/uni_stream.hpp"

#include <fmt/format.h>

#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {
namespace {

// Push streams also map to kUnknown here; read_type tells them apart by the raw type value.
UniStreamKind kind_of(std::uint64_t type) {
  switch (type) {
    case stream_type::kControl:
      return UniStreamKind::kControl;
    case stream_type::kQpackEncoder:
      return UniStreamKind::kQpackEncoder;
    case stream_type::kQpackDecoder:
      return UniStreamKind::kQpackDecoder;
    default:
      return UniStreamKind::kUnknown;
  }
}

const char* name_of(UniStreamKind kind) {
  switch (kind) {
    case UniStreamKind::kControl:
      return "control";
    case UniStreamKind::kQpackEncoder:
      return "QPACK encoder";
    case UniStreamKind::kQpackDecoder:
      return "QPACK decoder";
    default:
      return "unidirectional";
  }
}

}  // namespace

std::vector<UniStreamEvent> UniStreamReader::feed(ByteSpan bytes, bool fin) {
  std::vector<UniStreamEvent> events;
  if (failed_) return events;
  // read_type takes the span by reference and removes the type's bytes, so read_control starts at
  // the first frame byte even when both came in one chunk.
  if (kind_ == UniStreamKind::kPending) read_type(bytes, events);
  if (kind_ == UniStreamKind::kControl) read_control(bytes, events);
  // The end of a stream whose type is still incomplete, or unknown, is no error. The failed_ test
  // keeps a fin in the same call from adding a second error.
  if (!failed_ && fin && is_critical(kind_)) {
    fail(error_code::kClosedCriticalStream,
         fmt::format("peer closed its {} stream", name_of(kind_)), events);
  }
  return events;
}

void UniStreamReader::read_type(ByteSpan& bytes, std::vector<UniStreamEvent>& events) {
  while (!bytes.empty() && kind_ == UniStreamKind::kPending) {
    type_bytes_.push_back(bytes[0]);
    bytes = bytes.subspan(1);
    // Bytes are added one at a time so that none beyond the type is taken. For type 0x54, sent as
    // 40 54, the first byte announces two, the read gives nothing, and the second completes it.
    auto type = read_varint(type_bytes_);
    if (!type) continue;
    stream_type_ = type->value;
    kind_ = kind_of(type->value);
    if (type->value == stream_type::kPush) {
      fail(error_code::kStreamCreationError, "peer opened a push stream, but push is not enabled",
           events);
    } else if (kind_ == UniStreamKind::kUnknown) {
      events.push_back(UnknownStreamType{type->value});
    }
  }
}

void UniStreamReader::read_control(ByteSpan bytes, std::vector<UniStreamEvent>& events) {
  while (!failed_) {
    auto item = frames_.next(bytes);
    if (!item) return fail(error_code::kFrameError, item.error().text, events);
    // No item and no error means the frame reader needs more bytes, so the loop waits for the next
    // feed.
    if (!item.value()) return;
    on_control_frame(*item.value(), events);
  }
}

void UniStreamReader::on_control_frame(const FrameItem& item, std::vector<UniStreamEvent>& events) {
  if (!settings_seen_) {
    if (item.kind != FrameItem::Kind::kFrame || item.type != frame_type::kSettings) {
      return fail(
          error_code::kMissingSettings,
          fmt::format("peer's control stream began with frame type {:#x}, not SETTINGS", item.type),
          events);
    }
    // Set once and never cleared, so a second SETTINGS frame reaches the switch below and fails
    // there as an unexpected frame.
    settings_seen_ = true;
    auto settings = parse_settings_payload(item.payload);
    if (!settings) return fail(error_code::kSettingsError, settings.error().text, events);
    events.push_back(SettingsReceived{std::move(settings.value())});
    return;
  }
  if (item.kind == FrameItem::Kind::kSkipped) return;
  switch (item.type) {
    case frame_type::kGoaway: {
      ByteCursor cursor(item.payload);
      auto id = cursor.read_varint();
      // The payload must be exactly one varint: bytes left over are as wrong as a truncated id.
      if (!id || !cursor.empty()) {
        return fail(error_code::kFrameError, "malformed GOAWAY frame", events);
      }
      // Ids may repeat or fall but not rise: 8, 8, 4 is accepted, 4 then 8 is an error.
      if (last_goaway_id_ && *id > *last_goaway_id_) {
        return fail(error_code::kIdError, "GOAWAY id grew from one GOAWAY to the next", events);
      }
      last_goaway_id_ = *id;
      events.push_back(GoawayReceived{*id});
      return;
    }
    case frame_type::kCancelPush:
    case frame_type::kMaxPushId:
      return;  // push is never enabled, so these change nothing
    default:
      return fail(error_code::kFrameUnexpected,
                  fmt::format("frame type {:#x} is not allowed on the control stream", item.type),
                  events);
  }
}

void UniStreamReader::fail(std::uint64_t code, std::string text,
                           std::vector<UniStreamEvent>& events) {
  failed_ = true;
  events.push_back(H3Error{code, std::move(text)});
}

}  // namespace torvane::transport::h3

/*
 * Encodes and parses the capsules that close a session or ask it to wind down. On the way out, a
 * capsule is built whole and wrapped in a single DATA frame. On the way in, feed runs a state
 * machine that gathers type and length, then buffers or discards the value, and turns a finished
 * close or drain capsule into an event. Parser state lasts between calls, so one stream needs one
 * parser, fed in order.
 */
#include "transport/h3/capsules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {
namespace {

constexpr std::size_t kCloseCodeSize = 4;

// The longest prefix of `text` of at most `limit` bytes that does not cut a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] is the first byte dropped, so the cut is clean if that byte starts a character.
  // With c3 a9 and limit 1, text[1] is a continuation byte, so end falls to 0 and nothing is kept.
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

Bytes capsule_in_data_frame(std::uint64_t type, ByteSpan value) {
  return encode_frame(frame_type::kData, encode_capsule(type, value));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kSmallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // A code below the minimum for its length is an overlong form: c0 80 decodes to 0, under 0x80,
    // and is refused. e2 82 ac gives 0x20ac, above 0x800, and passes.
    if (code < kSmallestOfLength[length] || code > 0x10ffff) return false;
    if (code >= 0xd800 && code <= 0xdfff) return false;
    i += length;
  }
  return true;
}

Bytes encode_capsule(std::uint64_t type, ByteSpan value) {
  Bytes out;
  append_varint(out, type);
  append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes encode_close_session_frame(std::uint32_t code, std::string_view message) {
  const std::string_view kept = cut_utf8(message, kMaxCloseMessage);
  Bytes value;
  value.reserve(kCloseCodeSize + kept.size());
  // High byte first, as finish_capsule reads it back: 0x01020304 becomes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    value.push_back(static_cast<std::uint8_t>(code >> shift));
  value.insert(value.end(), kept.begin(), kept.end());
  return capsule_in_data_frame(capsule_type::kCloseSession, value);
}

Bytes encode_drain_session_frame() {
  return capsule_in_data_frame(capsule_type::kDrainSession, {});
}

Result<void> CapsuleParser::fail(std::string text) {
  state_ = State::kFailed;
  failure_ = std::move(text);
  return Error{failure_};
}

Result<void> CapsuleParser::start_capsule(std::vector<CapsuleEvent>& events) {
  type_ = header_.first();
  remaining_ = header_.second();
  header_.reset();
  if (type_ == capsule_type::kCloseSession) {
    // The announced length is judged before any value byte is stored, so value_ ends up with 4 to
    // 1028 bytes. finish_capsule relies on the lower bound when it reads the code.
    if (remaining_ < kCloseCodeSize) return fail("close capsule is too short for its error code");
    if (remaining_ > kCloseCodeSize + kMaxCloseMessage) {
      return fail(fmt::format("close capsule message is longer than {} bytes", kMaxCloseMessage));
    }
    value_.clear();
    state_ = State::kBufferValue;
    return {};
  }
  state_ = State::kSkipValue;
  // feed loops only while input remains, so an empty value has to finish here. Otherwise a drain
  // capsule at the end of the input would go unreported until more bytes came.
  if (remaining_ == 0) return finish_capsule(events);
  return {};
}

Result<void> CapsuleParser::finish_capsule(std::vector<CapsuleEvent>& events) {
  // Set before the value is checked, so that fail() below can still replace it with kFailed.
  state_ = State::kHeader;
  if (type_ == capsule_type::kDrainSession) {
    events.push_back(SessionDraining{});
  } else if (type_ == capsule_type::kCloseSession) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < kCloseCodeSize; ++i) code = (code << 8) | value_[i];
    std::string reason(value_.begin() + kCloseCodeSize, value_.end());
    if (!is_valid_utf8(reason)) return fail("close capsule message is not valid UTF-8");
    closed_ = true;
    events.push_back(SessionClosed{code, std::move(reason)});
  }
  return {};
}

Result<void> CapsuleParser::feed(ByteSpan bytes, std::vector<CapsuleEvent>& events) {
  // The second condition makes a failed parser return its error even for empty input.
  while (!bytes.empty() || state_ == State::kFailed) {
    switch (state_) {
      case State::kFailed:
        return Error{failure_};

      case State::kHeader:
        // Tested before the header takes anything, so a single byte after the close is already an
        // error.
        if (closed_) return fail("capsule data after the session was closed");
        if (!header_.collect(bytes)) return {};
        if (auto started = start_capsule(events); !started) return started;
        break;

      case State::kBufferValue: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        value_.insert(value_.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          if (auto finished = finish_capsule(events); !finished) return finished;
        }
        break;
      }

      case State::kSkipValue: {
        // The minimum is taken in 64 bits because a skipped capsule may announce more than size_t
        // can hold; the result is at most bytes.size(), so the cast loses nothing.
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bytes = bytes.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          if (auto finished = finish_capsule(events); !finished) return finished;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace torvane::transport::h3

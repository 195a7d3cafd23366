/*
 * Writes HTTP/3 frames and cuts an incoming stream back into them. FrameReader::next gathers a
 * header, lets start_frame choose how to treat the payload, and then buffers, passes on or
 * discards it as bytes arrive. All progress lives in the reader, so each stream needs its own, and
 * callers repeat next until it returns no item or an error.
 */
#include "transport/h3/frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {
namespace {

// start_frame handles DATA before asking, so false here means the payload is skipped.
bool is_buffered_type(std::uint64_t type) {
  switch (type) {
    case frame_type::kHeaders:
    case frame_type::kCancelPush:
    case frame_type::kSettings:
    case frame_type::kPushPromise:
    case frame_type::kGoaway:
    case frame_type::kMaxPushId:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_frame_header(Bytes& out, std::uint64_t type, std::uint64_t payload_length) {
  append_varint(out, type);
  append_varint(out, payload_length);
}

// On the wire this is the two bytes 21 00.
Bytes encode_ignored_frame() { return encode_frame(0x21, {}); }

Bytes encode_frame(std::uint64_t type, ByteSpan payload) {
  Bytes out;
  out.reserve(varint_size(type) + varint_size(payload.size()) + payload.size());
  append_frame_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<FrameItem>> FrameReader::start_frame() {
  type_ = header_.first();
  remaining_ = header_.second();
  header_.reset();

  if (type_ == frame_type::kData) {
    state_ = State::kPassData;
    // An empty DATA frame is reported at once. In kPassData it would wait for further input, and a
    // stream ending here would seem to stop inside a frame.
    if (remaining_ == 0) {
      state_ = State::kHeader;
      return std::optional<FrameItem>(FrameItem{FrameItem::Kind::kData, type_, {}, true});
    }
    return std::optional<FrameItem>();
  }
  if (is_buffered_type(type_)) {
    // Refused on the announced length, before any payload is stored; a payload of exactly the
    // bound is accepted.
    if (remaining_ > max_frame_payload_) {
      failure_ = fmt::format("HTTP/3 frame of type {:#x} is too large ({} bytes, at most {})",
                             type_, remaining_, max_frame_payload_);
      state_ = State::kFailed;
      too_large_ = true;
      return Error{failure_};
    }
    // No reserve for the announced length: memory follows the bytes that actually arrive, so a
    // peer cannot make every stream hold a full-size buffer with a 5-byte header.
    payload_.clear();
    state_ = State::kBuffer;
    if (remaining_ == 0) {
      state_ = State::kHeader;
      return std::optional<FrameItem>(FrameItem{FrameItem::Kind::kFrame, type_, payload_, true});
    }
    return std::optional<FrameItem>();
  }
  // The item is returned as soon as the header is known, while the payload may still be arriving;
  // kSkip discards it on later calls.
  state_ = remaining_ == 0 ? State::kHeader : State::kSkip;
  return std::optional<FrameItem>(FrameItem{FrameItem::Kind::kSkipped, type_, {}, true});
}

Result<std::optional<FrameItem>> FrameReader::next(ByteSpan& input) {
  while (true) {
    switch (state_) {
      case State::kFailed:
        return Error{failure_};

      case State::kHeader: {
        // A header split across inputs stays in header_, and the next call carries on from there.
        if (!header_.collect(input)) return std::optional<FrameItem>();
        auto started = start_frame();
        if (!started || started.value()) return started;
        continue;
      }

      case State::kBuffer: {
        if (input.empty()) return std::optional<FrameItem>();
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        payload_.insert(payload_.end(), input.begin(), input.begin() + take);
        input = input.subspan(take);
        remaining_ -= take;
        if (remaining_ > 0) return std::optional<FrameItem>();
        // The item's span points into payload_, which is left alone until a later buffered frame
        // clears it.
        state_ = State::kHeader;
        return std::optional<FrameItem>(FrameItem{FrameItem::Kind::kFrame, type_, payload_, true});
      }

      case State::kPassData: {
        if (input.empty()) return std::optional<FrameItem>();
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        ByteSpan piece = input.first(take);
        input = input.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kHeader;
        // A 10-byte DATA payload arriving as 4 and 6 bytes gives two pieces, and only the second
        // has ends_frame set.
        return std::optional<FrameItem>(
            FrameItem{FrameItem::Kind::kData, frame_type::kData, piece, remaining_ == 0});
      }

      case State::kSkip: {
        if (input.empty()) return std::optional<FrameItem>();
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        input = input.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kHeader;
        // Nothing to return, since the skipped frame was already reported; the loop goes on to the
        // next header in the same input.
        continue;
      }
    }
  }
}

}  // namespace torvane::transport::h3

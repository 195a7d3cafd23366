#pragma once

// HTTP/3 frames: type varint, length varint, payload. The writer side builds whole frames; the
// reader side cuts a stream's bytes, arriving in arbitrary pieces, into frames.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/h3/error.hpp"
#include "transport/h3/varint.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

namespace frame_type {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kCancelPush = 0x03;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kPushPromise = 0x05;
inline constexpr std::uint64_t kGoaway = 0x07;
inline constexpr std::uint64_t kMaxPushId = 0x0d;
}  // namespace frame_type

// Reserved codepoints of the form 0x1f * N + 0x21, sent only to exercise the peer's skipping of
// unknown types (frames, settings, stream types, error codes).
constexpr bool is_grease_codepoint(std::uint64_t value) {
  return value >= 0x21 && (value - 0x21) % 0x1f == 0;
}

// Largest payload buffered for a HEADERS, SETTINGS, GOAWAY, CANCEL_PUSH, PUSH_PROMISE or
// MAX_PUSH_ID frame: a peer announcing more is refused rather than buffered.
inline constexpr std::size_t kDefaultMaxFramePayload = 64 * 1024;

void append_frame_header(Bytes& out, std::uint64_t type, std::uint64_t payload_length);
// An empty frame of the first reserved type, which every peer skips: what a control stream can
// carry to keep a retransmittable frame in flight beside datagrams.
Bytes encode_ignored_frame();
Bytes encode_frame(std::uint64_t type, ByteSpan payload);

// One result of FrameReader::next.
struct FrameItem {
  enum class Kind {
    kFrame,    // a whole frame of a type the reader buffers; `payload` is all of it
    kData,     // a piece of a DATA frame's payload, handed on without buffering
    kSkipped,  // the header of a frame of unknown (or GREASE, or HTTP/2-only) type; its payload
               // is discarded unseen
  };
  Kind kind = Kind::kFrame;
  std::uint64_t type = 0;
  // kFrame: the payload, valid until the next call to next(). kData: a view into the caller's
  // input. kSkipped: empty.
  ByteSpan payload;
  // kData: this piece ends the DATA frame (a zero-length DATA frame gives one empty piece).
  bool ends_frame = true;
};

// Cuts one stream's bytes into frames. DATA payloads are passed through piece by piece, the
// payloads of the control-type frames are buffered up to a bound, and frames of any other type
// are skipped without buffering.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame_payload = kDefaultMaxFramePayload)
      : max_frame_payload_(max_frame_payload) {}

  // Consumes bytes from the front of `input` until it yields an item, or until `input` is empty
  // (then nullopt: feed more). Errors (a frame above the bound) are final.
  Result<std::optional<FrameItem>> next(ByteSpan& input);

  // After an error: the peer announced a frame above the bound (rather than sending garbage).
  bool too_large() const { return too_large_; }

  // True between frames: where a stream may end cleanly.
  bool at_frame_boundary() const { return state_ == State::kHeader && header_.empty(); }

 private:
  enum class State { kHeader, kBuffer, kPassData, kSkip, kFailed };

  Result<std::optional<FrameItem>> start_frame();

  std::size_t max_frame_payload_;
  State state_ = State::kHeader;
  VarintPairReader header_;  // type and length
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame not yet consumed
  Bytes payload_;                // kBuffer: the payload collected so far
  std::string failure_;
  bool too_large_ = false;
};

}  // namespace torvane::transport::h3

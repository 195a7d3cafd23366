#pragma once

// The bytes written to one stream, kept from the write until the peer acknowledges them: QUIC may
// send any unacknowledged range again, straight from this memory. Chunks never move or grow once
// part of them has been handed out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace torvane::transport::quic {

class StreamSendBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The stream ends after the bytes appended so far.
  void finish() { fin_requested_ = true; }

  bool fin_requested() const { return fin_requested_; }
  bool fin_sent() const { return fin_sent_; }
  std::uint64_t unsent_bytes() const { return end_offset_ - sent_offset_; }
  // Something to hand to QUIC: bytes, or the FIN alone.
  bool has_pending() const { return unsent_bytes() > 0 || (fin_requested_ && !fin_sent_); }
  // Written but not yet acknowledged (or not yet sent).
  std::uint64_t buffered_bytes() const { return end_offset_ - acked_offset_; }
  // Stream offsets: the end of what was appended, the end of the acknowledged prefix.
  std::uint64_t end_offset() const { return end_offset_; }
  std::uint64_t acked_offset() const { return acked_offset_; }

  // Views over the oldest unsent bytes, at most out.size() of them; returns how many were filled.
  // The FIN may go with them when they reach the end of what was written.
  std::size_t unsent(std::span<std::span<const std::uint8_t>> out) const;
  bool views_reach_end(std::span<const std::span<const std::uint8_t>> views) const;

  // QUIC took `count` bytes from the front of the unsent ones (and the FIN, if `fin`).
  void mark_sent(std::size_t count, bool fin);
  // The peer acknowledged [offset, offset + length); chunks wholly below the acknowledged
  // prefix are released.
  void acknowledge(std::uint64_t offset, std::uint64_t length);

 private:
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const { return offset + bytes.size(); }
  };

  // Small writes are merged into a chunk that has not been handed out yet, up to this size.
  static constexpr std::size_t kMergeLimit = 16 * 1024;

  std::deque<Chunk> chunks_;
  // The first chunk not wholly sent: unacknowledged chunks before it pile up while the peer's
  // acknowledgements are slow, and are never looked at to find the unsent bytes.
  std::size_t first_unsent_ = 0;
  std::uint64_t acked_offset_ = 0;
  std::uint64_t sent_offset_ = 0;
  std::uint64_t end_offset_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
};

}  // namespace torvane::transport::quic

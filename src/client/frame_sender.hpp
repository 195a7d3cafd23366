#pragma once

// The sending half of a client: cuts each outgoing frame into datagram payloads written straight
// into the OutboundQueue's slots, so a frame costs no allocation and one copy of its bytes. The
// ChunkCounter and its lock live here; the lock also keeps the queue's one-producer rule when
// more than one thread sends.

#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "protocol/chunking.hpp"
#include "util/datagram_ring.hpp"
#include "util/log.hpp"

namespace torvane::client {

// Lock is a parameter so that a lock that fails can be put in its place.
template <class Lock>
class BasicFrameSender {
 public:
  explicit BasicFrameSender(DatagramRingSender outbound) : outbound_(std::move(outbound)) {}

  // True when every datagram of the frame was accepted by the queue. A frame that needs more than
  // 255 chunks cannot be expressed in the 8-bit chunk fields: it is refused whole, before taking
  // a frame id.
  bool send(std::span<const std::uint8_t> frame) {
    std::unique_lock<Lock> guard(lock_, std::defer_lock);
    try {
      guard.lock();
    } catch (const std::exception& e) {
      log::error("[WebTransport] Failed to lock chunk counter: {}", e.what());
      return false;
    }
    if (!protocol::fits_in_chunks(frame.size())) return false;

    const QueueClock::time_point now = coarse_queue_now();
    if (!protocol::needs_chunks(frame.size())) {
      return outbound_.push_group(1, protocol::frame_datagram_size(frame.size()), now,
                                  [frame](std::size_t, std::span<std::uint8_t> slot) {
                                    return protocol::write_frame_datagram(slot, frame);
                                  }) == PushResult::Accepted;
    }

    const std::uint16_t frame_id = next_frame_id_++;  // wraps from 65535 to 0
    const std::size_t count = protocol::chunk_count(frame.size());
    log::info("[WebTransport] Sending {} bytes in {} chunks", frame.size(), count);
    // The frame's chunks go in as one unbroken run, or not at all when the queue is full: a
    // frame missing a chunk could never be put together again.
    return outbound_.push_group(count, protocol::chunked_frame_bytes(frame.size()), now,
                                [frame, frame_id](std::size_t index, std::span<std::uint8_t> slot) {
                                  return protocol::write_chunk_datagram(slot, frame, frame_id,
                                                                        index);
                                }) == PushResult::Accepted;
  }

 private:
  DatagramRingSender outbound_;
  Lock lock_;
  std::uint16_t next_frame_id_ = 0;  // the ChunkCounter
};

using FrameSender = BasicFrameSender<std::mutex>;

}  // namespace torvane::client

#pragma once

// The sending half of a client: cuts each outgoing frame into datagram payloads and queues them
// for the session. The ChunkCounter and its lock live here, taken only on the JavaScript thread.

#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "protocol/chunking.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

namespace torvane::client {

// Lock is a parameter so that a lock that fails can be put in its place.
template <class Lock>
class BasicFrameSender {
 public:
  // Each datagram is queued behind `headroom` free bytes, for the transport's own prefix.
  explicit BasicFrameSender(ChannelSender outbound, std::size_t headroom = 0)
      : outbound_(std::move(outbound)), headroom_(headroom) {}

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

    if (!protocol::needs_chunks(frame.size())) {
      return outbound_.push(protocol::make_frame_datagram(frame, headroom_)) ==
             PushResult::Accepted;
    }

    const std::uint16_t frame_id = next_frame_id_++;  // wraps from 65535 to 0
    std::vector<Bytes> datagrams = protocol::make_chunk_datagrams(frame, frame_id, headroom_);
    log::info("[WebTransport] Sending {} bytes in {} chunks", frame.size(), datagrams.size());
    // The frame's chunks go in as one unbroken run, or not at all when the queue is full: a
    // frame missing a chunk could never be put together again.
    return outbound_.push_all(std::move(datagrams)) == PushResult::Accepted;
  }

 private:
  ChannelSender outbound_;
  std::size_t headroom_;
  Lock lock_;
  std::uint16_t next_frame_id_ = 0;  // the ChunkCounter
};

using FrameSender = BasicFrameSender<std::mutex>;

}  // namespace torvane::client

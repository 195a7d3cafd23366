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
  explicit BasicFrameSender(ChannelSender outbound) : outbound_(std::move(outbound)) {}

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
      return outbound_.push(protocol::make_frame_datagram(frame)) == PushResult::Accepted;
    }

    const std::uint16_t frame_id = next_frame_id_++;  // wraps from 65535 to 0
    std::vector<Bytes> datagrams = protocol::make_chunk_datagrams(frame, frame_id);
    log::info("[WebTransport] Sending {} bytes in {} chunks", frame.size(), datagrams.size());
    // The held lock keeps a frame's chunks one unbroken run in the queue. Every chunk is offered
    // even after a refusal.
    bool all_accepted = true;
    for (Bytes& datagram : datagrams) {
      if (outbound_.push(std::move(datagram)) != PushResult::Accepted) all_accepted = false;
    }
    return all_accepted;
  }

 private:
  ChannelSender outbound_;
  Lock lock_;
  std::uint16_t next_frame_id_ = 0;  // the ChunkCounter
};

using FrameSender = BasicFrameSender<std::mutex>;

}  // namespace torvane::client

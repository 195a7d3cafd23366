#pragma once

// The native object behind each JavaScript WebTransportClient. It owns the JavaScript ends of the
// two frame queues, shares the state cells with its session worker, and holds the ChunkCounter
// and the MAC address. Every operation runs on the JavaScript thread and returns at once.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/connection_status.hpp"
#include "client/frame_sender.hpp"
#include "client/mac_address.hpp"
#include "session/client_shared.hpp"
#include "session/worker.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"
#include "util/datagram_ring.hpp"
#include "util/result.hpp"

namespace torvane::client {

// How the worker reaches the network; tests put a fake endpoint factory and short timings here.
struct WorkerOptions {
  std::shared_ptr<transport::EndpointFactory> factory;  // the network one when null
  session::Timing timing;
  const void* owner = nullptr;  // the host context that may stop the worker when it goes away
};

// Microseconds the worker, and a JavaScript thread told of frames, may poll before they sleep
// (util/busy_poll.hpp); "0" never.
inline constexpr const char* kBusyPollVariable = "TORVANE_BUSY_POLL_US";

// Frames waiting for recv beyond this are dropped by the queue and counted, like a full ring.
inline constexpr ChannelBounds kInboundBounds{65536, 64u * 1024 * 1024};
// Datagrams waiting for the session to move them onto the connection, which takes only what it
// can send soon. Like a NIC's transmit ring, this holds what the link drains in a few
// milliseconds and no more: a deeper queue would only add delay. send returns false for a frame
// that does not fit, which is the sender's signal to slow down; at least one largest frame fits.
// Its slots hold the largest datagram a frame becomes, a whole frame's or a chunk's.
inline constexpr DatagramRingBounds kOutboundBounds{
    .max_items = 1024,
    .max_bytes = 1536u * 1024,
    .slot_bytes = std::max(protocol::frame_datagram_size(protocol::kMaxWholeFrame),
                           protocol::kChunkHeader + protocol::kChunkPayload)};
static_assert(kOutboundBounds.max_items >= protocol::kMaxChunks &&
              kOutboundBounds.max_bytes >=
                  protocol::kMaxChunks * (protocol::kChunkHeader + protocol::kChunkPayload));

class WebTransportClient {
 public:
  // Logs the (password-masked) URL, derives the MAC address, creates queues and cells and starts
  // the session worker, which gets the URL and certificate hash unchanged. An error only when the
  // worker thread cannot be started.
  static Result<std::unique_ptr<WebTransportClient>> create(std::string url,
                                                            std::optional<std::string> cert_hash,
                                                            WorkerOptions options = {});

  // Only create() can make the key, so every handle has a running worker.
  class ConstructionKey {
    ConstructionKey() = default;
    friend class WebTransportClient;
  };
  WebTransportClient(ConstructionKey, DatagramRingSender outbound, ChannelReceiver inbound,
                     std::shared_ptr<session::ClientShared> shared, MacAddress mac,
                     std::chrono::microseconds busy_poll_longest);

  WebTransportClient(const WebTransportClient&) = delete;
  WebTransportClient& operator=(const WebTransportClient&) = delete;

  bool send(std::span<const std::uint8_t> frame);
  std::optional<Bytes> recv();
  std::vector<Bytes> recv_all();

  ConnectionStatus status() const;
  bool is_connected() const;
  bool is_registered() const;
  std::optional<std::string> assigned_ip() const;
  std::optional<session::Ipv4Address> assigned_ip_bytes() const;
  std::string mac_address() const;
  MacAddress mac_bytes() const;
  std::uint32_t connection_attempts() const;

  // Raises shutdownRequested for the worker to see at its next check; waits for nothing.
  void shutdown();

  // Called on the worker's thread when a frame lands in the empty InboundQueue and once when the
  // worker lets go of the queue: once per edge, not per frame. It runs under the queue's lock and
  // must only hand the news on. An empty function removes it; no call is under way once that
  // returns.
  void set_inbound_notifier(std::function<void()> notify);
  // Whether the receiver is handling news of frames, so that the worker looks out for its answer
  // rather than sleeping (see ClientShared::awaited_answer). Any thread.
  void set_receiver_answering(bool answering);

  struct InboundState {
    std::size_t frames_waiting;
    bool ended;  // the worker has let go: no frame will come beyond those waiting
  };
  InboundState inbound_state() const;

  // How long a thread that handles this client's news may poll before it sleeps; 0 never.
  std::chrono::microseconds busy_poll_longest() const { return busy_poll_longest_; }

 private:
  ChannelReceiver inbound_;
  std::shared_ptr<session::ClientShared> shared_;
  FrameSender frame_sender_;  // the OutboundQueue's sending end and the ChunkCounter
  const MacAddress mac_;
  const std::chrono::microseconds busy_poll_longest_;
};

// "a.b.c.d" in decimal.
std::string format_ipv4(const session::Ipv4Address& address);

}  // namespace torvane::client

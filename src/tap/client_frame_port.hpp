/*
 * Adapts the relay client to the bridge's port interface by forwarding each call straight to it,
 * with no buffering or state of its own.
 */
#pragma once

// The relay client as the bridge sees it.

#include "client/client_handle.hpp"
#include "tap/tap_bridge.hpp"

namespace torvane::tap {

class ClientFramePort final : public FramePort {
 public:
  explicit ClientFramePort(client::WebTransportClient& client) : client_(client) {}

  bool send(std::span<const std::uint8_t> frame) override { return client_.send(frame); }
  std::vector<Bytes> take_received() override { return client_.recv_all(); }
  void set_received_notifier(std::function<void()> notify) override {
    client_.set_inbound_notifier(std::move(notify));
  }
  bool ended() const override { return client_.inbound_state().ended; }

 private:
  // Not owned: the client must outlive this port.
  client::WebTransportClient& client_;
};

}  // namespace torvane::tap

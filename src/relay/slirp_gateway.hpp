#pragma once

// The relay's NAT gateway: a user-space TCP/IP host (libslirp) on the relay's switch at the
// subnet's first address. Guests' connections and datagrams to the outside leave through the
// relay host's own sockets; what comes back is sent to the guests as Ethernet frames. The
// engine's DHCP server is off (the relay answers DHCP itself); its DNS forwarder answers at the
// gateway's address and asks the host's resolvers.
//
// Driven from the relay's own Asio executor, one thread: the engine has no locking of its own.
// Each round asks the engine which of its sockets to watch and for how long it may sleep, then
// waits on those sockets with Asio and lets the engine handle what became ready (and its TCP
// timers) when one is or the time is up (at most a second). A frame from a guest starts a new
// round, since the engine may have opened a socket for it.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "relay/gateway_config.hpp"
#include "relay/relay.hpp"
#include "util/result.hpp"

namespace torvane::relay {

class SlirpGateway final : public FramePort {
 public:
  // Gets each frame the gateway sends, during the call only.
  using Emit = std::function<void(std::span<const std::uint8_t>)>;
  // Told of what the engine reports about a guest's misbehaviour.
  using Report = std::function<void(std::string_view)>;

  // Starts the engine with its port forwards; fails when it cannot start or a host port cannot
  // be bound.
  static Result<std::unique_ptr<SlirpGateway>> start(asio::any_io_executor executor,
                                                     const GatewaySettings& settings, Emit emit,
                                                     Report report = {});
  ~SlirpGateway() override;
  SlirpGateway(const SlirpGateway&) = delete;
  SlirpGateway& operator=(const SlirpGateway&) = delete;

  void deliver(std::span<const std::uint8_t> frame) override;

  MacAddress mac() const { return gateway_mac(gateway_addressing(subnet_).host); }

 private:
  struct Engine;
  SlirpGateway(asio::any_io_executor executor, Subnet subnet, Emit emit, Report report);

  std::unique_ptr<Engine> engine_;
  Subnet subnet_;
};

}  // namespace torvane::relay

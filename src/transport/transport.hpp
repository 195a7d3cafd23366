#pragma once

// The network as the session sees it: a client endpoint that connects to a WebTransport URL and
// yields a connection carrying unreliable datagrams. Every failure carries a displayable text.
// Nothing here knows of frames, MACs or JSON.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace torvane::transport {

using Datagram = std::vector<std::uint8_t>;

// Bytes a datagram buffer handed to send_datagram(Datagram, headroom) may leave free in front of
// its payload: enough for any prefix the transport adds (an HTTP datagram's quarter stream id is
// a varint of at most 8 bytes), so that it writes its prefix there instead of copying the payload.
inline constexpr std::size_t kDatagramHeadroom = 8;

struct ClientConfig {
  // Pinned: accept only a certificate whose SHA-256 is this digest, under the WebTransport rules
  // for certificate hashes. Absent: standard validation against the system trust store.
  std::optional<std::array<std::uint8_t, 32>> pinned_sha256;
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
};

// An established WebTransport session. Released (destroyed) = closed.
class Connection {
 public:
  virtual ~Connection() = default;

  // Returns at once: accepted, or an error with a text. Never waits for the network. A datagram
  // beyond datagram_room() may be dropped on the way, as UDP would.
  virtual Result<void> send_datagram(std::span<const std::uint8_t> payload) = 0;

  // The same for the payload buffer[headroom..]; the buffer is the connection's from here on. A
  // transport that has a prefix to add writes it into the headroom when it fits.
  virtual Result<void> send_datagram(Datagram buffer, std::size_t headroom) {
    return send_datagram(std::span<const std::uint8_t>(buffer).subspan(headroom));
  }

  // How many datagrams send_datagram() takes now without dropping any: what the connection can
  // send soon. Unlimited for a connection that never drops.
  virtual std::size_t datagram_room() const { return std::numeric_limits<std::size_t>::max(); }

  // Completes when datagram_room() is above 0 (at once when it already is). May be abandoned at
  // any moment. The default, for a connection whose room never runs out, waits until abandoned.
  virtual asio::awaitable<void> wait_datagram_room();

  // Rung on the connection's executor whenever has_received() may have become true or
  // datagram_room() may have grown, also when nothing changed. A loop that sleeps on one signal of
  // its own sets it instead of waiting in wait_received() and wait_datagram_room() at once: each
  // abandoned wait would cost a turn of the event loop before the loop itself resumes. Empty: none.
  virtual void set_change_bell(std::function<void()> bell) = 0;

  // True when take_received() has something to hand out: a datagram, or the error that ended
  // the session.
  virtual bool has_received() const = 0;

  // Completes when has_received() becomes true (at once when it already is). May be abandoned
  // (cancelled) at any moment; nothing is lost because nothing is taken.
  virtual asio::awaitable<void> wait_received() = 0;

  // The oldest received datagram, or the error that ended the session once every datagram that
  // arrived before it was handed out. Only call when has_received() is true.
  virtual Result<Datagram> take_received() = 0;

  // Up to `max` received datagrams appended to `out`, oldest first, in one call: the error that
  // ended the session once every datagram before it is out. The datagrams appended come before
  // the error either way.
  virtual Result<void> take_received_batch(std::size_t max, std::vector<Datagram>& out);

  // Waits for the next datagram or the session's error.
  asio::awaitable<Result<Datagram>> receive_datagram() {
    co_await wait_received();
    co_return take_received();
  }
};

// A client endpoint: the local UDP binding and the configuration shared by its connections.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Resolves, handshakes and opens the session; the error text says what failed
  // ("cannot resolve …", "handshake timed out", "relay answered status 404", …).
  virtual asio::awaitable<Result<std::unique_ptr<Connection>>> connect(std::string url) = 0;
};

// Creates endpoints on an executor; the production one speaks WebTransport over HTTP/3, tests
// substitute their own.
class EndpointFactory {
 public:
  virtual ~EndpointFactory() = default;
  virtual Result<std::unique_ptr<Endpoint>> create_endpoint(asio::any_io_executor executor,
                                                            const ClientConfig& config) = 0;
};

// The factory for real network connections.
std::shared_ptr<EndpointFactory> make_network_endpoint_factory();

}  // namespace torvane::transport

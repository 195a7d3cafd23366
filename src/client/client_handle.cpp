/*
 * Starts a session worker and gives JavaScript a handle that trades frames and state with it.
 * create() splits two queues between them: outgoing frames enter the ring through frame_sender_,
 * incoming ones leave through inbound_. Connection state travels apart from the frames, in a
 * ClientShared object that both sides hold and the status getters read afresh at each call.
 * shutdown() only raises a request there, so it returns before the worker has ended.
 */
#include "client/client_handle.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "util/busy_poll.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace torvane::client {

Result<std::unique_ptr<WebTransportClient>> WebTransportClient::create(
    std::string url, std::optional<std::string> cert_hash, WorkerOptions options) {
  log::install();
  log::info("[WebTransport] Creating client for URL: {}", mask_url_password(url));

  const std::uint64_t time_ns = nanoseconds_since_epoch(std::chrono::system_clock::now());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Must come before url is moved into args, since the seed hashes its text.
  const MacAddress mac = derive_mac_address(time_ns, pid, url);

  DatagramRing outbound = make_datagram_ring(kOutboundBounds);
  Channel inbound = make_channel(kInboundBounds);
  auto shared = std::make_shared<session::ClientShared>();

  if (!options.factory) options.factory = transport::make_network_endpoint_factory();
  // Read here, on the JavaScript thread: the host changes its environment on this thread only.
  options.timing.busy_poll_longest =
      busy_poll_from_environment(kBusyPollVariable, options.timing.busy_poll_longest);
  const std::chrono::microseconds busy_poll_longest = options.timing.busy_poll_longest;
  session::WorkerArgs args{
      .outbound = std::move(outbound.receiver),
      .outbound_headroom = transport::kDatagramHeadroom,
      .inbound = std::move(inbound.sender),
      .url = std::move(url),
      .cert_hash = std::move(cert_hash),
      .shared = shared,
      .mac = mac,
      .factory = std::move(options.factory),
      .timing = options.timing,
      .owner = options.owner,
  };
  // On failure the queue ends kept here are destroyed on return and no handle comes into being.
  if (Result<void> started = session::start_session_worker(std::move(args)); !started) {
    return Error{fmt::format("Failed to start session worker: {}", started.error().text)};
  }

  // The handle's constructor creates the ChunkCounter, after the worker is running.
  return std::make_unique<WebTransportClient>(ConstructionKey{}, std::move(outbound.sender),
                                              std::move(inbound.receiver), std::move(shared), mac,
                                              busy_poll_longest);
}

WebTransportClient::WebTransportClient(ConstructionKey, DatagramRingSender outbound,
                                       ChannelReceiver inbound,
                                       std::shared_ptr<session::ClientShared> shared,
                                       MacAddress mac, std::chrono::microseconds busy_poll_longest)
    : inbound_(std::move(inbound)),
      shared_(std::move(shared)),
      frame_sender_(std::move(outbound)),
      mac_(mac),
      busy_poll_longest_(busy_poll_longest) {}

// False means that nothing of the frame was queued, so the caller may offer it whole again; a
// frame that needs more than 255 chunks is refused every time.
bool WebTransportClient::send(std::span<const std::uint8_t> frame) {
  return frame_sender_.send(frame);
}

std::optional<Bytes> WebTransportClient::recv() {
  TakeResult taken = inbound_.try_take();
  // Every status but Item becomes nullopt, so a caller that must know whether more can come asks
  // inbound_state().
  if (taken.status != TakeStatus::Item) return std::nullopt;
  return std::move(taken.item);
}

std::vector<Bytes> WebTransportClient::recv_all() {
  // Under one lock: the worker pushing frames meets it once per call, not once per frame.
  std::vector<Bytes> frames;
  inbound_.take_batch(std::numeric_limits<std::size_t>::max(), frames);
  return frames;
}

// Differs from is_connected(): with registered set and connected clear this gives Connected while
// is_connected() is false, and with only connected set it gives Connecting while is_connected() is
// true.
ConnectionStatus WebTransportClient::status() const { return read_status(*shared_); }

bool WebTransportClient::is_connected() const { return shared_->connected.load(); }

bool WebTransportClient::is_registered() const { return shared_->registered.load(); }

std::optional<std::string> WebTransportClient::assigned_ip() const {
  // Read once, so that the check and the formatting see the same address.
  const auto address = shared_->assigned_address.get();
  if (!address) return std::nullopt;
  return format_ipv4(*address);
}

std::optional<session::Ipv4Address> WebTransportClient::assigned_ip_bytes() const {
  return shared_->assigned_address.get();
}

std::string WebTransportClient::mac_address() const { return format_mac_address(mac_); }

MacAddress WebTransportClient::mac_bytes() const { return mac_; }

std::uint32_t WebTransportClient::connection_attempts() const {
  return shared_->connection_attempts.load();
}

void WebTransportClient::shutdown() {
  // The queues are left alone here, so recv() can still take frames already waiting.
  shared_->request_shutdown();
  log::info("[WebTransport] Shutdown signaled");
}

void WebTransportClient::set_inbound_notifier(std::function<void()> notify) {
  inbound_.set_notifier(std::move(notify));
}

void WebTransportClient::set_receiver_answering(bool answering) {
  if (answering) {
    shared_->awaited_answer.told(session::AwaitedAnswer::Clock::now());
  } else {
    shared_->awaited_answer.answered();
  }
}

WebTransportClient::InboundState WebTransportClient::inbound_state() const {
  // One look fills both fields; with two calls the worker could push a frame and let go in
  // between. With 3 frames waiting and ended true, three more recv() calls still yield frames.
  const ChannelReceiver::Look look = inbound_.look();
  return {.frames_waiting = look.items, .ended = look.senders_gone};
}

std::string format_ipv4(const session::Ipv4Address& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace torvane::client

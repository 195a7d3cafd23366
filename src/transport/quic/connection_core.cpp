#include "transport/quic/connection_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "transport/quic/close_text.hpp"
#include "transport/quic/endpoint_conversion.hpp"
#include "transport/quic/socket_errors.hpp"
#include "util/log.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Bytes on the wire of a 1-RTT packet around a DATAGRAM frame's payload, besides the
// destination connection ID and the frame's length field: the first byte, the longest packet
// number (4), the AEAD tag (16), the frame type.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16 + 1;
// ngtcp2's default largest packet: a 1500-byte Ethernet MTU less the IPv6 and UDP headers.
constexpr std::size_t kStandardPacketBytes = 1452;

std::size_t varint_length(std::uint64_t value) {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  return 8;
}

// The largest n with varint_length(n) + n <= budget.
std::size_t largest_length_prefixed(std::size_t budget) {
  if (budget < 2) return 0;
  std::size_t n = budget - 1;
  while (n > 0 && varint_length(n) + n > budget) --n;
  return n;
}

}  // namespace

// ---- events from ngtcp2 ----

void ConnectionCore::on_handshake_completed() {
  handshake_completed_ = true;
  if (auto hook = hooks_.handshake_completed) hook();
  if (handler_ != nullptr && facade_ != nullptr && !finished_) {
    handler_->on_handshake_completed(*facade_);
  }
}

void ConnectionCore::deliver_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                         bool fin) {
  if (handler_ != nullptr && handshake_completed_ && !finished_) {
    handler_->on_stream_data(stream_id, data, fin);
  }
  // Delivered means consumed: the peer may send as much again.
  if (!data.empty()) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, data.size());
    ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
  }
}

void ConnectionCore::on_stream_closed(std::int64_t stream_id,
                                      std::optional<std::uint64_t> app_error_code) {
  streams_.erase(stream_id);
  // A stream the peer opened is done: it may open another in its place.
  if (!ngtcp2_conn_is_local_stream(conn_.get(), stream_id)) {
    if (ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
    }
  }
  if (handler_ != nullptr && handshake_completed_ && !finished_) {
    handler_->on_stream_closed(stream_id, app_error_code);
  }
}

void ConnectionCore::receive_packet(const asio::ip::udp::endpoint& from,
                                    std::span<const std::uint8_t> packet) {
  if (finished_ || packet.empty()) return;  // ngtcp2 asserts on empty input
  // Behind what is kept, even once released: packets are read in the order they came.
  if (receiving_held_ || !held_packets_.empty()) return keep_held(from, packet);
  read_packet(from, packet);
}

void ConnectionCore::read_packet(const asio::ip::udp::endpoint& from,
                                 std::span<const std::uint8_t> packet) {
  auto self = shared_from_this();  // a handler may drop the owner's reference meanwhile
  asio::ip::udp::endpoint sender = from;
  const ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                         {sender.data(), static_cast<ngtcp2_socklen>(sender.size())},
                         nullptr};
  const ngtcp2_pkt_info info{};
  received_since_write_ = true;
  in_read_ = true;
  const ngtcp2_tstamp now = now_timestamp();
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_.get(), &before);
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, packet.data(), packet.size(), now);
  in_read_ = false;
  if (rv == 0) {
    ngtcp2_conn_stat after;
    ngtcp2_conn_get_conn_stat(conn_.get(), &after);
    // Packets acknowledged or declared lost: an acknowledgement came through.
    if (after.bytes_in_flight < before.bytes_in_flight) probe_policy_.path_answered(now);
  }
  if (rv != 0) handle_read_error(rv);
}

void ConnectionCore::socket_error(const std::error_code& error) {
  if (finished_ || is_would_block(error)) return;
  if (!handshake_completed_) {
    // Nobody answers there: say so at once rather than after the handshake time-out.
    if (error == asio::error::connection_refused) return finish(Error{"connection refused"});
    if (error == asio::error::host_unreachable) return finish(Error{"host unreachable"});
    if (error == asio::error::network_unreachable) return finish(Error{"network unreachable"});
  }
  if (is_unusable_socket(error)) return finish(Error{"UDP socket error: " + error.message()});
  // Once the connection works, an ICMP report does not end it: the idle timeout judges. Among
  // them is "fragmentation needed", a router's answer to a path MTU probe; a packet too large for
  // the path (EMSGSIZE on a write), refused by a firewall (EPERM) or by a full device queue
  // (ENOBUFS) counts as lost, and loss recovery sends again.
  if (!is_icmp_report(error)) send_failures_.failed(error);
}

// ---- ending ----

void ConnectionCore::handle_read_error(int error) {
  switch (error) {
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset_) {
        finish(Error{"connection reset by peer (stateless reset)"});
        return;
      }
      ngtcp2_connection_close_error received;
      ngtcp2_conn_get_connection_close_error(conn_.get(), &received);
      finish(Error{peer_close_text(received)});
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      // Our TLS stack refused the handshake; the peer learns it from the alert.
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      ngtcp2_connection_close_error outgoing;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&outgoing, alert, nullptr, 0);
      send_connection_close(outgoing);
      std::optional<std::string> reason;
      if (client_tls_) reason = client_tls_->certificate_failure();
      finish(Error{reason ? *reason : local_tls_alert_text(alert)});
      return;
    }
    // A new server connection's first Initial can ask for a Retry: its CRYPTO frames start past
    // the ClientHello's beginning (a ClientHello spread over several Initials whose first one
    // came late or not at all), or 0-RTT packets were buffered without any CRYPTO. We send no
    // Retry and no close: the connection ends quietly, and the client's retransmitted first
    // Initial makes a fresh one.
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      finish(Error{"connection dropped"});
      return;
    default:
      fail_with_library_error(error);
  }
}

void ConnectionCore::fail_with_library_error(int error) {
  ngtcp2_connection_close_error outgoing;
  // An idle close gets a type for which nothing is written: idle connections end silently.
  ngtcp2_connection_close_error_set_transport_error_liberr(&outgoing, error, nullptr, 0);
  send_connection_close(outgoing);
  finish(Error{library_error_text(error)});
}

void ConnectionCore::send_connection_close(const ngtcp2_connection_close_error& error) {
  ngtcp2_conn* conn = conn_.get();
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn, &storage.path, &info, tx_buffer_.data(), tx_buffer_.size(), &error, now_timestamp());
  if (written > 0) {
    // Best effort: the connection ends whether or not the socket takes it.
    socket_->send(to_endpoint(storage.path.remote),
                  {tx_buffer_.data(), static_cast<std::size_t>(written)});
  }
}

void ConnectionCore::finish(Error reason) {
  if (finished_) return;
  finished_ = true;
  auto self = shared_from_this();
  log::get().debug("QUIC connection with {}:{} ended: {}", remote_.address().to_string(),
                   remote_.port(), reason.text);
  timer_.cancel();
  datagrams_.clear();
  streams_.clear();
  blocked_packets_.clear();
  held_packets_.clear();
  held_bytes_ = 0;
  if (owns_socket_) socket_->close();
  if (ConnectionHandler* handler = handshake_completed_ ? handler_ : nullptr) {
    handler->on_closed(reason);
  }
  if (auto hook = hooks_.finished) hook(reason);
}

void ConnectionCore::detach() {
  handler_ = nullptr;
  facade_ = nullptr;
  if (finished_) return;
  if (!pending_close_) pending_close_ = PendingClose{0, {}};
  flush();  // inside a read batch, packets_done() does it
}

// ---- operations ----

Result<std::int64_t> ConnectionCore::open_stream(bool bidirectional) {
  if (finished_ || pending_close_) return Error{"connection is closed"};
  if (!handshake_completed_) return Error{"connection is not established"};
  std::int64_t stream_id = -1;
  const int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(conn_.get(), &stream_id, nullptr)
                               : ngtcp2_conn_open_uni_stream(conn_.get(), &stream_id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Error{"stream limit reached"};
  if (rv != 0) return Error{std::string("cannot open stream (") + ngtcp2_strerror(rv) + ")"};
  streams_.try_emplace(stream_id);
  return stream_id;
}

Result<void> ConnectionCore::write_stream(std::int64_t stream_id,
                                          std::span<const std::uint8_t> data, bool fin) {
  if (finished_ || pending_close_) return Error{"connection is closed"};
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    if (ngtcp2_conn_is_local_stream(conn_.get(), stream_id)) return Error{"stream is not open"};
    if (!ngtcp2_is_bidi_stream(stream_id)) return Error{"stream is receive-only"};
    it = streams_.try_emplace(stream_id).first;  // a bidirectional stream the peer opened
  }
  StreamState& stream = it->second;
  if (stream.write_closed) return Error{"stream is closed for writing"};
  if (stream.send.fin_requested()) return Error{"stream already finished"};
  stream.send.append(data);
  if (fin) stream.send.finish();
  schedule_flush();
  return {};
}

std::uint64_t ConnectionCore::stream_buffered_bytes(std::int64_t stream_id) const {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second.send.buffered_bytes();
}

Result<void> ConnectionCore::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (finished_) return Error{"connection is closed"};
  if (ngtcp2_conn_shutdown_stream_write(conn_.get(), stream_id, app_error_code) != 0) {
    return Error{"stream is not open"};
  }
  if (auto it = streams_.find(stream_id); it != streams_.end()) it->second.write_closed = true;
  schedule_flush();
  return {};
}

Result<void> ConnectionCore::stop_sending(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (finished_) return Error{"connection is closed"};
  if (ngtcp2_conn_shutdown_stream_read(conn_.get(), stream_id, app_error_code) != 0) {
    return Error{"stream is not open"};
  }
  schedule_flush();
  return {};
}

Result<void> ConnectionCore::check_datagram(std::size_t size) const {
  if (finished_ || pending_close_) return Error{"connection is closed"};
  if (!handshake_completed_) return Error{"connection is not established"};
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (params == nullptr || params->max_datagram_frame_size == 0) {
    return Error{"peer does not accept datagrams"};
  }
  // ngtcp2 0.12.1 aborts on a DATAGRAM frame without payload; the layers above always add one.
  if (size == 0) return Error{"empty datagram"};
  // ngtcp2 would keep an over-size datagram forever without sending it: refuse it here.
  const std::size_t limit = max_datagram_payload();
  if (size > limit) {
    return Error{fmt::format("datagram too large: {} bytes, path allows {}", size, limit)};
  }
  return {};
}

Result<void> ConnectionCore::send_datagram(std::span<const std::uint8_t> payload) {
  if (auto checked = check_datagram(payload.size()); !checked) return checked;
  if (!datagrams_.push_copy(payload, coarse_queue_now())) {
    ++datagram_stats_.dropped;
    return {};
  }
  schedule_flush();
  return {};
}

Result<void> ConnectionCore::send_datagram(std::vector<std::uint8_t> buffer, std::size_t offset) {
  offset = std::min(offset, buffer.size());
  if (auto checked = check_datagram(buffer.size() - offset); !checked) return checked;
  if (!datagrams_.push(std::move(buffer), coarse_queue_now(), offset)) {
    ++datagram_stats_.dropped;
    return {};
  }
  schedule_flush();
  return {};
}

Result<void> ConnectionCore::send_datagram(std::span<const std::uint8_t> head,
                                           std::shared_ptr<const void> owner,
                                           std::span<const std::uint8_t> body) {
  if (auto checked = check_datagram(head.size() + body.size()); !checked) return checked;
  if (head.size() > ByteQueue::kMaxOwnHead || !owner) return Error{"malformed shared datagram"};
  if (!datagrams_.push_shared(head, std::move(owner), body, coarse_queue_now())) {
    ++datagram_stats_.dropped;
    return {};
  }
  schedule_flush();
  return {};
}

std::size_t ConnectionCore::datagram_room() const {
  if (finished_ || pending_close_ || !handshake_completed_) return 0;
  return datagrams_.room(std::max<std::size_t>(max_datagram_payload(), 1));
}

void ConnectionCore::report_datagram_room() {
  if (!datagrams_.take_low_mark_crossing()) return;
  if (handler_ != nullptr && handshake_completed_ && !finished_) handler_->on_datagram_room();
}

std::size_t ConnectionCore::max_datagram_payload() const {
  if (!handshake_completed_ || finished_) return 0;
  ngtcp2_conn* conn = conn_.get();
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn);
  if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
  // DATAGRAM frame: type byte, length varint, payload; within the peer's limit.
  const std::size_t frame_budget =
      static_cast<std::size_t>(std::min<std::uint64_t>(params->max_datagram_frame_size, 1 << 20)) -
      1;
  // Within one packet on the current path, and within one standard packet where packets are
  // larger (to a loopback peer): what the datagram queue's room is counted in.
  const std::size_t packet_size =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), kStandardPacketBytes);
  const std::size_t overhead = kShortHeaderOverhead + ngtcp2_conn_get_dcid(conn)->datalen;
  const std::size_t packet_budget = packet_size > overhead ? packet_size - overhead : 0;
  if (frame_budget != payload_frame_budget_ || packet_budget != payload_packet_budget_) {
    payload_frame_budget_ = frame_budget;
    payload_packet_budget_ = packet_budget;
    payload_limit_ =
        std::min(largest_length_prefixed(frame_budget), largest_length_prefixed(packet_budget));
  }
  return payload_limit_;
}

DatagramStats ConnectionCore::datagram_stats() const {
  DatagramStats stats = datagram_stats_;
  stats.queued = datagrams_.size();
  stats.held_packets_dropped = held_dropped_;
  return stats;
}

void ConnectionCore::close(std::uint64_t app_error_code, std::string_view reason) {
  if (finished_ || pending_close_) return;
  pending_close_ = PendingClose{app_error_code, std::string(reason)};
  flush();  // inside a read batch, packets_done() does it
}

asio::ip::udp::endpoint ConnectionCore::remote_endpoint() const {
  if (const ngtcp2_path* path = ngtcp2_conn_get_path(conn_.get()); path != nullptr) {
    auto endpoint = to_endpoint(path->remote);
    if (endpoint.port() != 0) return endpoint;
  }
  return remote_;
}

}  // namespace torvane::transport::quic::detail

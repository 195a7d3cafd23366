#include "transport/quic/connection_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "transport/quic/close_text.hpp"
#include "util/log.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Packets written per flush at most; pacing (the timer) resumes where a flush stopped.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Stream data views handed to ngtcp2 per call.
constexpr std::size_t kMaxStreamViews = 16;

// Bytes on the wire of a 1-RTT packet around a DATAGRAM frame's payload, besides the
// destination connection ID and the frame's length field: the first byte, the longest packet
// number (4), the AEAD tag (16), the frame type.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16 + 1;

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

asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint endpoint;
  if (addr.addr == nullptr || addr.addrlen > endpoint.capacity()) return endpoint;
  std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
  endpoint.resize(addr.addrlen);
  return endpoint;
}

// The errors Linux turns ICMP messages about a connected UDP socket's path into (destination
// unreachable of every code, fragmentation needed, time exceeded, parameter problem). Each is
// reported once, on the next read or write.
bool is_icmp_report(const std::error_code& error) {
  if (error.category() != asio::error::get_system_category()) return false;
  switch (error.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EMSGSIZE:
    case EPROTO:
      return true;
    default:
      return false;
  }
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
  auto self = shared_from_this();           // a handler may drop the owner's reference meanwhile
  asio::ip::udp::endpoint sender = from;
  const ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                         {sender.data(), static_cast<ngtcp2_socklen>(sender.size())},
                         nullptr};
  const ngtcp2_pkt_info info{};
  in_read_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, packet.data(), packet.size(),
                                      now_timestamp());
  in_read_ = false;
  if (rv != 0) handle_read_error(rv);
}

void ConnectionCore::socket_error(const std::error_code& error) {
  if (finished_ || is_would_block(error)) return;
  // Once the connection works, an ICMP report does not end it: the idle timeout judges. Among
  // them is "fragmentation needed", a router's answer to a path MTU probe, and a packet too
  // large for the path (EMSGSIZE on a write) simply counts as lost.
  if (is_icmp_report(error) && handshake_completed_) return;
  if (error == asio::error::connection_refused) {
    finish(Error{"connection refused"});
  } else if (error == asio::error::host_unreachable) {
    finish(Error{"host unreachable"});
  } else if (error == asio::error::network_unreachable) {
    finish(Error{"network unreachable"});
  } else {
    finish(Error{"UDP socket error: " + error.message()});
  }
}

// ---- writing ----

void ConnectionCore::schedule_flush() {
  if (finished_ || flush_posted_ || in_read_) return;  // a read batch ends with a flush anyway
  flush_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush_posted_ = false;
      self->flush();
    }
  });
}

void ConnectionCore::flush() {
  if (finished_ || in_read_) return;
  auto self = shared_from_this();
  if (pending_close_) {
    // What was written before the close goes out ahead of it: the application's last words on
    // its streams (a session's close capsule and FIN) precede the CONNECTION_CLOSE.
    if (handshake_completed_ && (!blocked_packet_ || resend_blocked_packet())) write_packets();
    if (finished_) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, pending_close_->app_error_code,
        reinterpret_cast<const std::uint8_t*>(pending_close_->reason.data()),
        pending_close_->reason.size());
    send_connection_close(error);
    finish(Error{local_close_text(pending_close_->app_error_code)});
    return;
  }
  if (blocked_packet_ && !resend_blocked_packet()) return;
  write_packets();
  if (!finished_) arm_timer();
}

ConnectionCore::StreamState* ConnectionCore::next_stream_to_write(std::int64_t& stream_id) {
  for (auto& [id, stream] : streams_) {
    if (!stream.write_closed && !stream.blocked && stream.send.has_pending()) {
      stream_id = id;
      return &stream;
    }
  }
  return nullptr;
}

void ConnectionCore::write_packets() {
  ngtcp2_conn* conn = conn_.get();
  const ngtcp2_tstamp now = now_timestamp();
  const std::size_t max_udp_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn) / max_udp_payload, 1, kMaxPacketsPerFlush);
  std::uint8_t* const out = tx_buffer_.data();

  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  for (auto& entry : streams_) entry.second.blocked = false;
  bool datagrams_blocked = false;
  std::array<std::span<const std::uint8_t>, kMaxStreamViews> views;
  std::array<ngtcp2_vec, kMaxStreamViews> vectors;

  for (std::size_t packets = 0; packets < max_packets;) {
    ngtcp2_ssize written = 0;
    std::int64_t stream_id = -1;
    if (StreamState* stream = next_stream_to_write(stream_id)) {
      const std::size_t count = stream->send.unsent(views);
      const bool fin =
          stream->send.fin_requested() && stream->send.views_reach_end({views.data(), count});
      for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = ngtcp2_vec{const_cast<std::uint8_t*>(views[i].data()), views[i].size()};
      }
      const std::uint32_t flags =
          NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      ngtcp2_ssize consumed = -1;
      written = ngtcp2_conn_writev_stream(conn, &storage.path, &info, out, max_udp_payload,
                                          &consumed, flags, stream_id, vectors.data(), count, now);
      if (written < 0) {
        switch (written) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            stream->blocked = true;
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            // Reset, or stopped by the peer: the bytes stay until the stream closes, since
            // packets in flight may still point at them.
            stream->write_closed = true;
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            stream->send.mark_sent(static_cast<std::size_t>(consumed), fin);
            continue;
          default:
            fail_with_library_error(static_cast<int>(written));
            return;
        }
      }
      if (consumed >= 0) stream->send.mark_sent(static_cast<std::size_t>(consumed), fin);
    } else if (!datagrams_.empty() && !datagrams_blocked) {
      const std::vector<std::uint8_t>& payload = datagrams_.front();
      if (payload.size() > max_datagram_payload()) {
        // The path shrank since it was queued; it could never go out.
        datagrams_.pop();
        ++datagram_stats_.dropped;
        continue;
      }
      ngtcp2_vec vector{const_cast<std::uint8_t*>(payload.data()), payload.size()};
      int accepted = 0;
      written =
          ngtcp2_conn_writev_datagram(conn, &storage.path, &info, out, max_udp_payload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vector, 1, now);
      if (written == NGTCP2_ERR_WRITE_MORE) {
        datagrams_.pop();
        ++datagram_stats_.sent;
        continue;
      }
      if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        datagrams_.pop();
        ++datagram_stats_.dropped;
        continue;
      }
      if (written < 0) {
        fail_with_library_error(static_cast<int>(written));
        return;
      }
      if (accepted != 0) {
        datagrams_.pop();
        ++datagram_stats_.sent;
      } else if (written == 0) {
        // The congestion window is full: the rest waits for acknowledgements.
        datagrams_blocked = true;
        continue;
      }
    } else {
      written = ngtcp2_conn_write_pkt(conn, &storage.path, &info, out, max_udp_payload, now);
      if (written < 0) {
        fail_with_library_error(static_cast<int>(written));
        return;
      }
    }
    if (written == 0) break;
    if (!send_packet(storage.path.remote, {out, static_cast<std::size_t>(written)})) break;
    ++packets;
  }
  // Pacing divides the window by the smoothed RTT. Before a first sample that is the default of
  // 333 ms, which would hold the handshake's last flight back by tens of milliseconds.
  if (!finished_ && has_rtt_sample()) ngtcp2_conn_update_pkt_tx_time(conn, now);
}

bool ConnectionCore::has_rtt_sample() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return stat.first_rtt_sample_ts != UINT64_MAX;
}

bool ConnectionCore::send_packet(const ngtcp2_addr& to, std::span<const std::uint8_t> packet) {
  const asio::ip::udp::endpoint destination = to_endpoint(to);
  const std::error_code error = socket_->send(destination, packet);
  if (!error) return true;
  if (is_would_block(error)) {
    blocked_packet_ = BlockedPacket{destination, {packet.begin(), packet.end()}};
    wait_writable();
    return false;
  }
  socket_error(error);  // otherwise the packet counts as lost
  return !finished_;
}

bool ConnectionCore::resend_blocked_packet() {
  const std::error_code error = socket_->send(blocked_packet_->to, blocked_packet_->bytes);
  if (is_would_block(error)) {
    wait_writable();
    return false;
  }
  blocked_packet_.reset();
  if (error) socket_error(error);
  return !finished_;
}

void ConnectionCore::wait_writable() {
  if (waiting_writable_) return;
  waiting_writable_ = true;
  socket_->socket().async_wait(asio::socket_base::wait_write,
                               [weak = weak_from_this()](const std::error_code& error) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->waiting_writable_ = false;
                                 if (!error) self->flush();
                               });
}

// ---- time ----

void ConnectionCore::arm_timer() {
  if (finished_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  armed_expiry_ = UINT64_MAX;
  if (finished_) return;
  auto self = shared_from_this();
  if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_timestamp()); rv != 0) {
    fail_with_library_error(rv);
    return;
  }
  flush();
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
  blocked_packet_.reset();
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

Result<void> ConnectionCore::send_datagram(std::span<const std::uint8_t> payload) {
  if (finished_ || pending_close_) return Error{"connection is closed"};
  if (!handshake_completed_) return Error{"connection is not established"};
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (params == nullptr || params->max_datagram_frame_size == 0) {
    return Error{"peer does not accept datagrams"};
  }
  // ngtcp2 0.12.1 aborts on a DATAGRAM frame without payload; the layers above always add one.
  if (payload.empty()) return Error{"empty datagram"};
  // ngtcp2 would keep an over-size datagram forever without sending it: refuse it here.
  const std::size_t limit = max_datagram_payload();
  if (payload.size() > limit) {
    return Error{
        fmt::format("datagram too large: {} bytes, path allows {}", payload.size(), limit)};
  }
  if (!datagrams_.push(payload)) {
    ++datagram_stats_.dropped;
    return {};
  }
  schedule_flush();
  return {};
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
  // Within one packet on the current path.
  const std::size_t packet_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t overhead = kShortHeaderOverhead + ngtcp2_conn_get_dcid(conn)->datalen;
  const std::size_t packet_budget = packet_size > overhead ? packet_size - overhead : 0;
  return std::min(largest_length_prefixed(frame_budget), largest_length_prefixed(packet_budget));
}

DatagramStats ConnectionCore::datagram_stats() const {
  DatagramStats stats = datagram_stats_;
  stats.queued = datagrams_.size();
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

// Writing packets: stream data first, then datagrams, then what ngtcp2 has of its own (ACKs,
// control frames, loss probes), as far as the congestion window, pacing and the socket allow.

#include <algorithm>
#include <array>
#include <asio/post.hpp>

#include "transport/quic/close_text.hpp"
#include "transport/quic/connection_core.hpp"
#include "transport/quic/endpoint_conversion.hpp"
#include "transport/quic/socket_errors.hpp"
#include "util/log.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Packets written per flush at most, and bytes: a flush of 64 packets of 1500 bytes, or fewer
// larger ones; pacing (the timer) resumes where a flush stopped.
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr std::size_t kMaxFlushBytes = kMaxPacketsPerFlush * 1500;
// Stream data views handed to ngtcp2 per call.
constexpr std::size_t kMaxStreamViews = 16;

// Through an outage, packets from the peer make us send our copy again at most this often.
constexpr ngtcp2_duration kOutageResendOnArrivalInterval = 20 * NGTCP2_MILLISECONDS;
// A probe is not stacked behind bytes of its stream that flow control still holds back.
constexpr std::uint64_t kMaxUnsentProbeBytes = 64;

}  // namespace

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
    if (handshake_completed_ && (blocked_packets_.empty() || resend_blocked_packets())) {
      write_packets();
    }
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
  // The timer stays armed while the socket is full too: loss detection, the idle time-out and
  // the keep-alive run whatever the socket does.
  if (blocked_packets_.empty() || resend_blocked_packets()) write_packets();
  if (finished_) return;
  arm_timer();
  report_datagram_room();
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

Result<void> ConnectionCore::set_recovery_probe(std::int64_t stream_id,
                                                std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Error{"a recovery probe needs bytes"};
  const auto it = streams_.find(stream_id);
  if (it == streams_.end() || !ngtcp2_conn_is_local_stream(conn_.get(), stream_id)) {
    return Error{"stream is not open"};
  }
  probe_ = RecoveryProbe{stream_id, {bytes.begin(), bytes.end()}};
  return {};
}

RecoveryProbePolicy::Path ConnectionCore::path_now(ngtcp2_tstamp now) const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return RecoveryProbePolicy::Path{now, stat.loss_detection_timer != UINT64_MAX,
                                   stat.bytes_in_flight, stat.smoothed_rtt};
}

bool ConnectionCore::recovery_probe_due(const RecoveryProbePolicy::Path& path,
                                        bool sending_datagram) const {
  if (!probe_ || !handshake_completed_) return false;
  const auto it = streams_.find(probe_->stream_id);
  if (it == streams_.end()) return false;
  const StreamState& stream = it->second;
  if (stream.write_closed || stream.send.fin_requested() ||
      stream.send.unsent_bytes() > kMaxUnsentProbeBytes) {
    return false;
  }
  return probe_policy_.due(path, sending_datagram);
}

void ConnectionCore::queue_recovery_probe(const RecoveryProbePolicy::Path& path) {
  StreamSendBuffer& send = streams_[probe_->stream_id].send;
  send.append(probe_->bytes);
  probe_policy_.queued(path, send.end_offset());
  ++datagram_stats_.probes;
}

void ConnectionCore::probe_stream_acknowledged(const StreamState& stream) {
  probe_policy_.acknowledged(stream.send.acked_offset());
}

void ConnectionCore::write_packets() {
  ngtcp2_conn* conn = conn_.get();
  const ngtcp2_tstamp now = now_timestamp();
  // The handshake's packets keep to the size every path carries, whatever the peer's address.
  const std::size_t max_udp_payload =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn),
               handshake_completed_ ? kMaxFlushBytes : std::size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE});
  const std::size_t max_packets =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_udp_payload, 1,
                              std::min(kMaxPacketsPerFlush, kMaxFlushBytes / max_udp_payload));
  // Pages of it that no flush has reached are never touched.
  if (!tx_batch_) tx_batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFlushBytes);
  tx_packets_.clear();
  // The packets written so far go out ahead of whatever ends the connection.
  auto fail = [this](ngtcp2_ssize error) {
    send_written_packets();
    if (!finished_) fail_with_library_error(static_cast<int>(error));
  };

  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  for (auto& entry : streams_) entry.second.blocked = false;
  bool datagrams_blocked = false;
  std::array<std::span<const std::uint8_t>, kMaxStreamViews> views;
  std::array<ngtcp2_vec, kMaxStreamViews> vectors;

  datagram_stats_.expired += datagrams_.drop_stale(coarse_queue_now());
  const std::size_t datagram_limit = max_datagram_payload();  // the path's, for this flush
  const auto path = path_now(now);
  // Through an outage the window is full of packets that are gone, and only ngtcp2's probes go
  // out: they carry no datagram, so that the copy we send again carries nothing stale.
  const bool outage = probe_ && probe_policy_.in_outage(path);
  if (!outage) outage_packet_.clear();
  // One probe per flush: ngtcp2 arms its loss timer only once a packet is complete, so until
  // then every datagram of a packet would look due for one of its own.
  bool probe_queued = false;
  if (recovery_probe_due(path, false)) {
    queue_recovery_probe(path);
    probe_queued = true;
    if (outage) resend_outage_packet(now);
  } else if (outage && received_since_write_ &&
             now >= last_outage_resend_ + kOutageResendOnArrivalInterval) {
    // Something came from the peer: the path may be back. Our copy goes now, rather than at the
    // next tick of the outage's slow clock, so that both directions come back together.
    resend_outage_packet(now);
  }
  received_since_write_ = false;

  // ngtcp2 counts a packet in flight as it writes it, possibly over several calls.
  std::uint64_t in_flight_at_packet_start = path.bytes_in_flight;
  std::span<const std::uint8_t> last_written;
  std::size_t packets = 0;
  while (packets < max_packets) {
    std::uint8_t* const out = tx_batch_.get() + packets * max_udp_payload;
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
            fail(written);
            return;
        }
      }
      if (consumed >= 0) stream->send.mark_sent(static_cast<std::size_t>(consumed), fin);
    } else if (!datagrams_.empty() && !datagrams_blocked && !outage) {
      if (!probe_queued) {
        if (const auto path = path_now(now); recovery_probe_due(path, true)) {
          queue_recovery_probe(path);  // written next, into the packet the datagram goes in
          probe_queued = true;
          continue;
        }
      }
      const ByteQueue::Entry& datagram = datagrams_.front();
      if (datagram.size() > datagram_limit) {
        // The path shrank since it was queued; it could never go out.
        datagrams_.drop_front();
        ++datagram_stats_.dropped;
        continue;
      }
      // One or two pieces (a shared datagram's own head, then the shared bytes), written as they
      // lie: no copy into one buffer first.
      std::array<ngtcp2_vec, 2> pieces{};
      std::size_t piece_count = 0;
      for (const std::span<const std::uint8_t> part : datagram.parts()) {
        if (part.empty()) continue;
        pieces[piece_count++] = ngtcp2_vec{const_cast<std::uint8_t*>(part.data()), part.size()};
      }
      int accepted = 0;
      written = ngtcp2_conn_writev_datagram(conn, &storage.path, &info, out, max_udp_payload,
                                            &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                            pieces.data(), piece_count, now);
      if (written == NGTCP2_ERR_WRITE_MORE) {
        datagrams_.drop_front();
        ++datagram_stats_.sent;
        continue;
      }
      if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        datagrams_.drop_front();
        ++datagram_stats_.dropped;
        continue;
      }
      if (written < 0) {
        fail(written);
        return;
      }
      if (accepted != 0) {
        datagrams_.drop_front();
        ++datagram_stats_.sent;
      } else if (written == 0) {
        // The congestion window is full: the rest waits for acknowledgements.
        datagrams_blocked = true;
        continue;
      }
    } else {
      written = ngtcp2_conn_write_pkt(conn, &storage.path, &info, out, max_udp_payload, now);
      if (written < 0) {
        fail(written);
        return;
      }
    }
    if (written == 0) break;
    if (outage) {
      // Only a packet that counts in flight asks for an acknowledgement; an ACK alone would
      // bring nothing back.
      const std::uint64_t in_flight = path_now(now).bytes_in_flight;
      if (in_flight > in_flight_at_packet_start) outage_packet_.assign(out, out + written);
      in_flight_at_packet_start = in_flight;
    }
    last_written = {out, static_cast<std::size_t>(written)};
    tx_packets_.push_back(OutgoingPacket{to_endpoint(storage.path.remote), last_written});
    ++packets;
  }
  send_written_packets();
  if (finished_) return;
  // The last packet of a batch that put something in flight, kept in case an outage begins
  // before one is written during it (that copy's datagram may then reach the peer late).
  if (probe_ && !outage && !last_written.empty() &&
      path_now(now).bytes_in_flight > path.bytes_in_flight) {
    fallback_outage_packet_.assign(last_written.begin(), last_written.end());
  }
  // Pacing divides the window by the smoothed RTT. Before a first sample that is the default of
  // 333 ms, which would hold the handshake's last flight back by tens of milliseconds.
  // A flush that stopped at its burst bound (the send quantum) left packets for its pacing
  // time: only one that wrote all it could may sleep through that time (core_timer.cpp).
  pacing_expiry_ = UINT64_MAX;
  if (!finished_ && has_rtt_sample()) {
    unpaced_expiry_ = ngtcp2_conn_get_expiry(conn);
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    if (const ngtcp2_tstamp paced = ngtcp2_conn_get_expiry(conn);
        paced < unpaced_expiry_ && packets < max_packets) {
      pacing_expiry_ = paced;
    }
  }
}

// The packet a peer has most likely never seen: written during the outage, so lost with
// everything else. Arriving once the path is back, it asks for the acknowledgement that tells
// which packets were lost and opens the window again; a copy the peer has seen is dropped there.
void ConnectionCore::resend_outage_packet(ngtcp2_tstamp now) {
  const std::vector<std::uint8_t>& copy =
      outage_packet_.empty() ? fallback_outage_packet_ : outage_packet_;
  if (copy.empty()) return;
  last_outage_resend_ = now;
  const std::error_code error = socket_->send(remote_endpoint(), copy);
  if (error && !is_would_block(error)) socket_error(error);
}

bool ConnectionCore::has_rtt_sample() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return stat.first_rtt_sample_ts != UINT64_MAX;
}

bool ConnectionCore::send_written_packets() {
  std::size_t done = 0;
  for (bool retried = false; done < tx_packets_.size();) {
    const UdpSocket::SendOutcome outcome =
        socket_->send_packets(std::span(tx_packets_).subspan(done));
    done += outcome.packets_sent;
    if (!outcome.error) break;
    if (is_would_block(outcome.error)) {
      for (std::size_t i = done; i < tx_packets_.size(); ++i) {
        const OutgoingPacket& packet = tx_packets_[i];
        blocked_packets_.push_back(
            BlockedPacket{packet.to, {packet.bytes.begin(), packet.bytes.end()}});
      }
      tx_packets_.clear();
      wait_writable();
      return false;
    }
    socket_error(outcome.error);
    // An ICMP report comes once, with the send it failed: the packets after it go again. Any
    // other refusal makes the rest lost, and loss recovery sends their contents again.
    if (retried || finished_ || !is_icmp_report(outcome.error)) {
      tx_packets_.clear();
      return false;
    }
    retried = true;
  }
  tx_packets_.clear();
  send_failures_.succeeded();
  return true;
}

bool ConnectionCore::resend_blocked_packets() {
  tx_packets_.clear();
  for (const BlockedPacket& packet : blocked_packets_) {
    tx_packets_.push_back(OutgoingPacket{packet.to, packet.bytes});
  }
  const UdpSocket::SendOutcome outcome = socket_->send_packets(tx_packets_);
  tx_packets_.clear();
  if (is_would_block(outcome.error)) {
    blocked_packets_.erase(
        blocked_packets_.begin(),
        blocked_packets_.begin() + static_cast<std::ptrdiff_t>(outcome.packets_sent));
    wait_writable();
    return false;
  }
  blocked_packets_.clear();
  if (outcome.error) {
    socket_error(outcome.error);
  } else {
    send_failures_.succeeded();
  }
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

}  // namespace torvane::transport::quic::detail

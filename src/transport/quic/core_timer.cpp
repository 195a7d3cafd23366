// The connection's one timer: due at ngtcp2's expiry (loss detection, probe timeout, ACK delay,
// pacing, keep-alive, idle time-out), or earlier where we cap the probe timeout's back-off.

#include <algorithm>

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic::detail {

namespace {

// ngtcp2 doubles the probe timeout at every expiry that brings no answer, so after a 20 s outage
// the next probe can be more than 10 s away: the path is back and nobody uses it. Probing at
// least once a second during an outage costs two small packets a second, and finds the path
// again within a second of its return.
constexpr ngtcp2_duration kMaxProbeTimeout = NGTCP2_SECONDS;
// A probe timeout fired early must still leave the connection well inside its idle time-out.
constexpr ngtcp2_duration kIdleMargin = NGTCP2_SECONDS;

}  // namespace

ngtcp2_duration ConnectionCore::idle_timeout() const {
  ngtcp2_duration timeout = to_duration(settings_.idle_timeout);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (params != nullptr && params->max_idle_timeout != 0) {
    timeout = std::min(timeout, params->max_idle_timeout);
  }
  return timeout;
}

std::optional<ngtcp2_tstamp> ConnectionCore::capped_probe_time() const {
  if (!handshake_completed_) return std::nullopt;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  if (stat.loss_detection_timer == UINT64_MAX) return std::nullopt;
  // A loss time is a packet about to be declared lost, not a probe timeout.
  for (const ngtcp2_tstamp loss_time : stat.loss_time) {
    if (loss_time != UINT64_MAX) return std::nullopt;
  }
  const ngtcp2_tstamp last_sent = stat.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
  if (last_sent == UINT64_MAX) return std::nullopt;
  const ngtcp2_tstamp capped = last_sent + kMaxProbeTimeout;
  if (capped >= stat.loss_detection_timer) return std::nullopt;
  // Firing early means telling ngtcp2 the probe timeout's moment has come; that moment must not
  // be one at which it would also find the connection idle.
  if (stat.loss_detection_timer + kIdleMargin >= last_received_at_ + idle_timeout()) {
    return std::nullopt;
  }
  return capped;
}

void ConnectionCore::arm_timer() {
  if (finished_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (const auto capped = capped_probe_time()) expiry = std::min(expiry, *capped);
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
  ngtcp2_tstamp now = now_timestamp();
  if (const auto capped = capped_probe_time(); capped && *capped <= now) {
    // ngtcp2 fires its probe timeout when handed a time at or past it.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    now = std::max(now, stat.loss_detection_timer);
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now); rv != 0) {
    fail_with_library_error(rv);
    return;
  }
  flush();
}

}  // namespace torvane::transport::quic::detail

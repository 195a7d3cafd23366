// Creating the engine: the TLS session, the ngtcp2_conn with our settings and transport
// parameters, client or server flavour.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/connection_core.hpp"
#include "transport/quic/stateless_reset.hpp"

namespace torvane::transport::quic::detail {

namespace {

// At least ngtcp2's max_tx_udp_payload_size (1452 by default).
constexpr std::size_t kTxBufferSize = 1500;

constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 2 * 1024 * 1024;
// The largest DATAGRAM frame we accept: every datagram a peer can send.
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;

ngtcp2_cc_algo to_cc_algo(CongestionControl algorithm) {
  switch (algorithm) {
    case CongestionControl::kReno:
      return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::kCubic:
      return NGTCP2_CC_ALGO_CUBIC;
    case CongestionControl::kBbr:
      return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::kBbr2:
      return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

ngtcp2_settings make_settings(const ConnectionSettings& settings,
                              const asio::ip::udp::endpoint& remote) {
  ngtcp2_settings out;
  ngtcp2_settings_default(&out);
  out.initial_ts = now_timestamp();
  out.handshake_timeout = to_duration(settings.handshake_timeout);
  out.no_pmtud = settings.path_mtu_discovery ? 0 : 1;
  if (settings.path_mtu_discovery && settings.loopback_packet_bytes > 0 &&
      remote.address().is_loopback()) {
    // Without shaping ngtcp2 writes up to the size we allow a packet; write_packets keeps the
    // handshake to the standard size.
    out.max_tx_udp_payload_size = settings.loopback_packet_bytes;
    out.no_tx_udp_payload_size_shaping = 1;
    out.no_pmtud = 1;
  }
  out.cc_algo = to_cc_algo(settings.congestion_control);
  return out;
}

// Peers need three uni streams of their own for HTTP/3 (control, QPACK encoder and decoder);
// the windows leave room for SETTINGS, HEADERS and capsules.
ngtcp2_transport_params make_transport_params(const ConnectionSettings& settings,
                                              std::uint64_t max_streams_bidi,
                                              std::uint64_t max_streams_uni) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = max_streams_bidi;
  params.initial_max_streams_uni = max_streams_uni;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.max_idle_timeout = to_duration(settings.idle_timeout);
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
  params.max_ack_delay = to_duration(settings.max_ack_delay);
  return params;
}

ngtcp2_path path_between(asio::ip::udp::endpoint& local, asio::ip::udp::endpoint& remote) {
  return ngtcp2_path{{local.data(), static_cast<ngtcp2_socklen>(local.size())},
                     {remote.data(), static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
}

Error setup_failure(int error) {
  return Error{std::string("QUIC connection setup failed (") + ngtcp2_strerror(error) + ")"};
}

}  // namespace

ngtcp2_cid random_connection_id() {
  ngtcp2_cid cid{};
  cid.datalen = kConnectionIdLength;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

ConnectionCore::ConnectionCore(Key, asio::any_io_executor executor,
                               std::shared_ptr<UdpSocket> socket,
                               const asio::ip::udp::endpoint& remote,
                               const ConnectionSettings& settings, bool owns_socket)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      owns_socket_(owns_socket),
      local_(socket_->local_endpoint()),
      remote_(remote),
      settings_(settings),
      timer_(executor_),
      tx_buffer_(kTxBufferSize),
      datagrams_(ByteQueueLimits{.max_items = settings.datagram_queue_count,
                                 .max_bytes = settings.datagram_queue_bytes,
                                 .max_age = settings.datagram_max_age,
                                 .low_mark = settings.datagram_queue_low_mark}),
      send_failures_(remote.address().to_string() + ":" + std::to_string(remote.port())) {
  conn_ref_.get_conn = &ConnectionCore::conn_from_ref;
  conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() = default;

ngtcp2_conn* ConnectionCore::conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn_.get();
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_client(
    asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
    const asio::ip::udp::endpoint& remote, const tls::ClientTlsConfig& tls,
    const ConnectionSettings& settings) {
  auto core = std::make_shared<ConnectionCore>(Key{}, std::move(executor), std::move(socket),
                                               remote, settings, true);
  auto session = tls::ClientTlsSession::create(tls, ngtcp2_crypto_gnutls_configure_client_session,
                                               &core->conn_ref_);
  if (!session) return session.error();
  core->client_tls_ = std::move(session.value());

  const ngtcp2_cid dcid = random_connection_id();
  const ngtcp2_cid scid = random_connection_id();
  core->initial_scid_.assign(scid.data, scid.data + scid.datalen);
  const ngtcp2_path path = path_between(core->local_, core->remote_);
  ngtcp2_settings quic_settings = make_settings(settings, core->remote_);
  // A client opens the streams it needs; peers may open a few bidi ones of their own.
  const ngtcp2_transport_params params = make_transport_params(settings, 16, 100);

  ngtcp2_conn* raw = nullptr;
  if (int rv =
          ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                 &client_callbacks(), &quic_settings, &params, nullptr, core.get());
      rv != 0) {
    return setup_failure(rv);
  }
  core->conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(raw, core->client_tls_->native_handle());
  if (settings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(raw, to_duration(settings.keep_alive));
  }
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_server(
    asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
    const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
    std::optional<ngtcp2_cid> original_dcid,
    std::shared_ptr<const tls::ServerCredentials> credentials, const ConnectionSettings& settings) {
  auto core = std::make_shared<ConnectionCore>(Key{}, std::move(executor), std::move(socket),
                                               remote, settings, false);
  auto session = tls::ServerSession::create(
      std::move(credentials), ngtcp2_crypto_gnutls_configure_server_session, &core->conn_ref_);
  if (!session) return session.error();
  core->server_tls_ = std::move(session.value());

  const ngtcp2_cid scid = random_connection_id();
  core->initial_scid_.assign(scid.data, scid.data + scid.datalen);
  const ngtcp2_path path = path_between(core->local_, core->remote_);
  ngtcp2_settings quic_settings = make_settings(settings, core->remote_);
  // HTTP/3 clients open three uni streams beyond their own, and one bidi stream per request: a
  // WebTransport session is one CONNECT request. Each open request stream may hold a header
  // block's worth of our memory, so few at a time; closed ones are replaced as they go.
  ngtcp2_transport_params params = make_transport_params(settings, 16, 103);
  if (original_dcid) {
    // After our Retry: the client proves it saw it by the IDs the transport parameters name, and
    // its address counts as validated, so ngtcp2 need not limit what it sends before the
    // handshake completes.
    params.original_dcid = *original_dcid;
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    quic_settings.token = initial.token;
  } else {
    params.original_dcid = initial.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (!issue_stateless_reset_token(settings, core->initial_scid_, params.stateless_reset_token)) {
    return Error{"QUIC connection setup failed (no random bytes for a stateless reset token)"};
  }

  ngtcp2_conn* raw = nullptr;
  if (int rv =
          ngtcp2_conn_server_new(&raw, &initial.scid, &scid, &path, initial.version,
                                 &server_callbacks(), &quic_settings, &params, nullptr, core.get());
      rv != 0) {
    return setup_failure(rv);
  }
  core->conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(raw, core->server_tls_->native_handle());
  if (settings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(raw, to_duration(settings.keep_alive));
  }
  return core;
}

}  // namespace torvane::transport::quic::detail

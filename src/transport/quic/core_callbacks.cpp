// The ngtcp2 callback tables: the crypto helper's functions for the handshake and packet
// protection, and ours, which forward to the ConnectionCore passed as user data.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic::detail {

// Adapts ngtcp2's C callbacks to member calls on one ConnectionCore. The user data pointer is the
// core given to ngtcp2 when the connection was created; core() turns it back into a reference, and
// each event then updates the core's state or goes on to its handler or hooks. common() fills in
// the entries both roles share, and client_callbacks() and server_callbacks() add what their side
// of the handshake needs. These functions run inside ngtcp2 calls, so they must not write packets
// or destroy the connection; a nonzero return makes the ngtcp2 call in progress fail.
struct ConnectionCore::Callbacks {
  static ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

  static void rand(std::uint8_t* dest, size_t length, const ngtcp2_rand_ctx* /*context*/) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
  }

  static int get_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                                   size_t length, void* user_data) {
    // Without random bytes no ID is issued: the error return comes before the hook, so the owner
    // never hears of an ID that ngtcp2 did not get.
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = length;
    auto& self = core(user_data);
    // The span points into ngtcp2's own cid, so a hook that keeps the ID must copy the bytes.
    if (self.hooks_.connection_id_issued) self.hooks_.connection_id_issued({cid->data, length});
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* user_data) {
    auto& self = core(user_data);
    if (self.hooks_.connection_id_retired) {
      self.hooks_.connection_id_retired({cid->data, cid->datalen});
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn* /*conn*/, void* user_data) {
    core(user_data).on_handshake_completed();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* /*conn*/, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t /*offset*/, const std::uint8_t* data, size_t length,
                              void* user_data, void* /*stream_user_data*/) {
    // A FIN can arrive with no bytes, so length 0 with fin true is a valid end of stream.
    core(user_data).deliver_stream_data(stream_id, {data, length},
                                        (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t offset, std::uint64_t length, void* user_data,
                                      void* /*stream_user_data*/) {
    auto& self = core(user_data);
    // Looked up with find, since operator[] would create an entry for a stream already dropped
    // from the map.
    if (auto it = self.streams_.find(stream_id); it != self.streams_.end()) {
      it->second.send.acknowledge(offset, length);
      // The send buffer takes the acknowledgement first, so the probe check sees the updated
      // stream.
      if (self.probe_ && self.probe_->stream_id == stream_id) {
        self.probe_stream_acknowledged(it->second);
      }
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn* /*conn*/, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data,
                          void* /*stream_user_data*/) {
    // Stays empty when the close carried no application code, which keeps that case apart from an
    // explicit code of 0.
    std::optional<std::uint64_t> code;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) code = app_error_code;
    core(user_data).on_stream_closed(stream_id, code);
    return 0;
  }

  static int stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t /*final_size*/, std::uint64_t app_error_code,
                          void* user_data, void* /*stream_user_data*/) {
    auto& self = core(user_data);
    if (self.handler_ != nullptr && !self.finished_) {
      self.handler_->on_stream_reset(stream_id, app_error_code);
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn* /*conn*/, std::uint32_t /*flags*/, const std::uint8_t* data,
                           size_t length, void* user_data) {
    auto& self = core(user_data);
    // A datagram that arrives before handshake_completed_ is set is dropped, not queued; returning
    // 0 keeps the connection going.
    if (self.handler_ != nullptr && self.handshake_completed_ && !self.finished_) {
      self.handler_->on_datagram({data, length});
    }
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_stateless_reset* /*sr*/,
                                  void* user_data) {
    // Only leaves a mark, as the connection cannot be torn down while ngtcp2 is still in this
    // call.
    core(user_data).stateless_reset_ = true;
    return 0;
  }

  static ngtcp2_callbacks common() {
    // Value-initialised, so callbacks not set here or by the role's function stay null, which
    // ngtcp2 reads as not provided.
    ngtcp2_callbacks callbacks{};
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand;
    callbacks.get_new_connection_id = get_new_connection_id;
    callbacks.remove_connection_id = remove_connection_id;
    callbacks.handshake_completed = handshake_completed;
    callbacks.recv_stream_data = recv_stream_data;
    callbacks.acked_stream_data_offset = acked_stream_data_offset;
    callbacks.stream_close = stream_close;
    callbacks.stream_reset = stream_reset;
    callbacks.recv_datagram = recv_datagram;
    callbacks.recv_stateless_reset = recv_stateless_reset;
    return callbacks;
  }
};

const ngtcp2_callbacks& ConnectionCore::client_callbacks() {
  // Built once and shared by all client connections; it holds nothing per connection.
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks c = Callbacks::common();
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    // A Retry changes the server's connection ID, from which the Initial keys derive, so the
    // helper must install new ones.
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return callbacks;
}

const ngtcp2_callbacks& ConnectionCore::server_callbacks() {
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks c = Callbacks::common();
    // The server derives its Initial keys from the destination ID in the client's first packet.
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return callbacks;
}

}  // namespace torvane::transport::quic::detail

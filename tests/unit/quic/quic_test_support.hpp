#pragma once

// Client and server on one io_context over UDP on 127.0.0.1: handlers that record what they see,
// a server that echoes, and helpers that run the loop until something has happened.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/loopback_test_support.hpp"
#include "transport/quic/client.hpp"
#include "transport/quic/server.hpp"
#include "transport/tls/certificate.hpp"

namespace torvane::transport::quic::testing {

using test_support::Bytes;
using test_support::pattern;
using test_support::ReceivedStream;
using test_support::text_bytes;

// Writes down every event.
class RecordingHandler : public ConnectionHandler {
 public:
  void on_handshake_completed(Connection& connection) override {
    connection_ = &connection;
    ++handshakes;
  }
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override {
    auto& stream = streams[stream_id];
    stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
    stream.fin = stream.fin || fin;
  }
  void on_stream_reset(std::int64_t stream_id, std::uint64_t code) override {
    resets[stream_id] = code;
  }
  void on_stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) override {
    closed_streams[stream_id] = code;
  }
  void on_datagram(std::span<const std::uint8_t> payload) override {
    datagrams.emplace_back(payload.begin(), payload.end());
  }
  void on_closed(const Error& reason) override {
    closed = reason.text;
    ++close_calls;
  }
  void on_datagram_room() override { ++room_reports; }

  Connection* connection() const { return connection_; }

  int handshakes = 0;
  std::map<std::int64_t, ReceivedStream> streams;
  std::map<std::int64_t, std::uint64_t> resets;
  std::map<std::int64_t, std::optional<std::uint64_t>> closed_streams;
  std::vector<Bytes> datagrams;
  std::optional<std::string> closed;
  int close_calls = 0;
  int room_reports = 0;

 private:
  Connection* connection_ = nullptr;
};

// The server side: echoes datagrams, echoes bidi stream bytes on the same stream, answers a
// client's uni stream on a uni stream of its own. A datagram "close:<code>" makes it close the
// connection with that code; "reset" resets every bidi stream it sees afterwards.
class EchoHandler : public RecordingHandler {
 public:
  EchoHandler(Connection& connection, std::vector<std::string>& closed_log)
      : connection_(connection), closed_log_(closed_log) {}

  void on_closed(const Error& reason) override {
    RecordingHandler::on_closed(reason);
    closed_log_.push_back(reason.text);
  }

  void on_datagram(std::span<const std::uint8_t> payload) override {
    RecordingHandler::on_datagram(payload);
    const std::string text(payload.begin(), payload.end());
    if (text.rfind("close:", 0) == 0) {
      connection_.close(std::stoull(text.substr(6), nullptr, 16), "server says goodbye");
      return;
    }
    if (text == "reset") {
      reset_streams_ = true;
      return;
    }
    auto sent = connection_.send_datagram(payload);
    if (!sent) echo_errors.push_back(sent.error().text);
  }

  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override {
    RecordingHandler::on_stream_data(stream_id, data, fin);
    if (ngtcp2_is_bidi_stream(stream_id)) {
      if (reset_streams_) {
        (void)connection_.reset_stream(stream_id, 0x77);
        return;
      }
      (void)connection_.write_stream(stream_id, data, fin);
      return;
    }
    auto [it, fresh] = answers_.try_emplace(stream_id, -1);
    if (fresh) {
      auto opened = connection_.open_uni_stream();
      if (!opened) return;
      it->second = opened.value();
    }
    (void)connection_.write_stream(it->second, data, fin);
  }

  std::vector<std::string> echo_errors;

 private:
  Connection& connection_;
  std::vector<std::string>& closed_log_;
  std::map<std::int64_t, std::int64_t> answers_;
  bool reset_streams_ = false;
};

class QuicTest : public test_support::LoopbackTest {
 protected:
  void TearDown() override {
    clients_.clear();
    server_.reset();
    // Let close packets and posted work settle, so nothing dangles into the next test.
    io_.poll();
  }

  void start_server(ConnectionSettings settings = {},
                    std::optional<tls::ServerCertificate> certificate = std::nullopt,
                    const char* address = "127.0.0.1") {
    ServerOptions options{asio::ip::udp::endpoint(asio::ip::make_address(address), 0),
                          certificate ? *certificate : *certificate_, settings};
    auto server = QuicServer::create(
        io_.get_executor(), options,
        [this](Connection& connection) -> std::unique_ptr<ConnectionHandler> {
          if (refuse_connections_) return nullptr;
          auto handler = std::make_unique<EchoHandler>(connection, server_closed_);
          server_handlers_.push_back(handler.get());
          return handler;
        });
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(server.value());
  }

  ClientOptions pinned_options(ConnectionSettings settings = {}) const {
    return ClientOptions{
        tls::ClientTlsConfig{"127.0.0.1", tls::PinnedCheck{{certificate_->leaf_sha256()}}},
        settings};
  }

  asio::ip::udp::endpoint server_endpoint() const { return server_->local_endpoint(); }

  Result<std::unique_ptr<Connection>> connect_to(asio::ip::udp::endpoint remote,
                                                 ClientOptions options,
                                                 ConnectionHandler& handler) {
    std::optional<Result<std::unique_ptr<Connection>>> result;
    spawn_connect(remote, std::move(options), handler, result);
    if (!run_until([&] { return result.has_value(); }, std::chrono::seconds(20))) {
      return Error{"connect did not complete"};
    }
    return std::move(*result);
  }

  // Result<T> has no empty state, so the attempt stores its own outcome.
  void spawn_connect(asio::ip::udp::endpoint remote, ClientOptions options,
                     ConnectionHandler& handler,
                     std::optional<Result<std::unique_ptr<Connection>>>& out) {
    auto attempt =
        [](asio::any_io_executor executor, asio::ip::udp::endpoint remote, ClientOptions options,
           ConnectionHandler& handler,
           std::optional<Result<std::unique_ptr<Connection>>>& out) -> asio::awaitable<void> {
      out.emplace(co_await connect(executor, remote, std::move(options), handler));
    };
    asio::co_spawn(io_, attempt(io_.get_executor(), remote, std::move(options), handler, out),
                   asio::detached);
  }

  // A connected client with a recording handler, kept until the test ends.
  struct Client {
    std::unique_ptr<RecordingHandler> handler;
    std::unique_ptr<Connection> connection;
  };
  // Returns once the server has its side too, so either end may act at once.
  Client& connect_client(ClientOptions options) {
    auto handler = std::make_unique<RecordingHandler>();
    const std::size_t server_side_before = server_handlers_.size();
    auto connection = connect_to(server_endpoint(), std::move(options), *handler);
    EXPECT_TRUE(connection.ok()) << connection.error().text;
    EXPECT_TRUE(run_until([&] { return server_handlers_.size() > server_side_before; }));
    clients_.push_back(
        Client{std::move(handler), connection.ok() ? std::move(connection.value()) : nullptr});
    return clients_.back();
  }

  std::unique_ptr<QuicServer> server_;
  // Owned by the server, which destroys each one shortly after its on_closed().
  std::vector<EchoHandler*> server_handlers_;
  std::vector<std::string> server_closed_;  // what server-side handlers were told, in order
  bool refuse_connections_ = false;         // the factory makes no handler
  std::deque<Client> clients_;
};

}  // namespace torvane::transport::quic::testing

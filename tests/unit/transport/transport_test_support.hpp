/*
 * A test calls start_server, then url and connect, then drives the returned connection while
 * RecordingSessions collects the server's side for its assertions. Client calls go through run,
 * which spawns the coroutine on the shared loop and turns that loop until a result is stored, so
 * server callbacks happen inside those same calls. The fixture owns the server, the endpoints and
 * the connections until TearDown; tests hold only plain pointers and references to them.
 */
#pragma once

// The WebTransport client (through the network factory) and server on one io_context over UDP
// on 127.0.0.1, with a generated certificate that the client pins; a server handler that writes
// down what it sees; helpers that run the loop until something has happened.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/loopback_test_support.hpp"
#include "transport/transport.hpp"
#include "transport/webtransport_client.hpp"
#include "transport/webtransport_server.hpp"

namespace torvane::transport::testing {

using test_support::Bytes;
using test_support::pattern;
using test_support::ReceivedStream;
using test_support::text_bytes;

// Records every session event; optionally echoes datagrams back on their session.
class RecordingSessions : public ServerSessionHandler {
 public:
  void on_session_open(SessionId id, const asio::ip::udp::endpoint& peer) override {
    opened.push_back(id);
    peers[id] = peer;
  }
  void on_session_datagram(SessionId id, std::span<const std::uint8_t> payload) override {
    // The span is only a view, so the bytes are copied to be readable after the callback returns.
    datagrams[id].emplace_back(payload.begin(), payload.end());
    if (echo && server != nullptr) {
      auto sent = server->send_datagram(id, payload);
      // A failed echo is noted rather than asserted, so a test that expects send failures can
      // inspect the texts.
      if (!sent) echo_errors.push_back(sent.error().text);
    }
  }
  void on_session_closed(SessionId id, const Error& reason) override {
    closed[id].push_back(reason.text);
  }
  void on_session_refused(const asio::ip::udp::endpoint& /*peer*/, SessionRefusal cause) override {
    refused.push_back(cause);
  }
  std::optional<int> admit_session(SessionId id, const SessionRequest& request) override {
    // Recorded before the verdict, so asked also lists requests that admit turns away.
    asked.push_back({id, std::string(request.path),
                     request.origin ? std::optional<std::string>(*request.origin) : std::nullopt,
                     std::string(request.authority)});
    return admit ? admit(request) : std::nullopt;
  }
  void on_request_refused(const asio::ip::udp::endpoint& /*peer*/, int status,
                          std::string_view /*why*/) override {
    refused_statuses.push_back(status);
  }

  struct Asked {
    SessionId id;
    std::string path;
    std::optional<std::string> origin;
    std::string authority;
  };
  // Decides admit_session; unset admits everything.
  std::function<std::optional<int>(const SessionRequest&)> admit;
  std::vector<Asked> asked;
  std::vector<int> refused_statuses;
  bool echo = false;
  // Not owned; start_server sets it, and while it is null echo does nothing.
  WebTransportServer* server = nullptr;
  std::vector<SessionId> opened;
  std::map<SessionId, asio::ip::udp::endpoint> peers;
  std::map<SessionId, std::vector<Bytes>> datagrams;
  // A list per session, so a second close of the same id would show up as a second entry.
  std::map<SessionId, std::vector<std::string>> closed;
  std::vector<SessionRefusal> refused;
  std::vector<std::string> echo_errors;
};

class TransportTest : public test_support::LoopbackTest {
 protected:
  // Connections go before the endpoints that made them, and the server goes last. The final poll
  // runs handlers that are ready by then, without waiting for timers still pending.
  void TearDown() override {
    connections_.clear();
    endpoints_.clear();
    server_.reset();
    io_.poll();
  }

  void start_server(std::string path = "/relay", quic::ConnectionSettings settings = {},
                    const std::string& address = "127.0.0.1") {
    // Port 0 lets the system pick a free port, which url reads back. The values are positional, so
    // their order must follow the fields of ServerConfig.
    ServerConfig config{asio::ip::udp::endpoint(asio::ip::make_address(address), 0),
                        std::move(path),
                        *certificate_,
                        settings,
                        close_grace_,
                        max_sessions_per_connection_};
    auto server = WebTransportServer::start(io_.get_executor(), std::move(config), sessions_);
    // A failed ASSERT returns from this helper only; the calling test goes on without a new
    // server.
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(server.value());
    sessions_.server = server_.get();
  }

  std::string url(const std::string& path_and_query = "/relay") const {
    return "https://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + path_and_query;
  }

  ClientConfig pinned() const {
    ClientConfig config;
    config.pinned_sha256 = certificate_->leaf_sha256();
    return config;
  }

  // Runs a coroutine on the loop to its end.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Shared with the coroutine: if the limit passes first, run returns while the task may still
    // be suspended, and a late result then lands in storage that is still alive.
    auto out = std::make_shared<std::optional<T>>();
    // Result<T> has no empty state, so the task stores its own outcome.
    auto store = [](asio::awaitable<T> task,
                    std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(task));
    };
    asio::co_spawn(io_, store(std::move(task), out), [](std::exception_ptr failure) {
      // Rethrowing from the completion handler sends the exception out of the running loop instead
      // of losing it.
      if (failure) std::rethrow_exception(failure);
    });
    run_until([&] { return out->has_value(); }, limit);
    // Empty when the limit passed before the task finished.
    return std::move(*out);
  }

  Endpoint& endpoint(const ClientConfig& config, NetworkClientOptions options = {}) {
    auto created =
        make_network_endpoint_factory(options)->create_endpoint(io_.get_executor(), config);
    EXPECT_TRUE(created.ok());
    endpoints_.push_back(std::move(created.value()));
    // The vector holds pointers, so this reference stays valid as more endpoints are added, until
    // TearDown.
    return *endpoints_.back();
  }

  // The connect error, or "connected".
  std::string connect_error(Endpoint& endpoint, const std::string& target) {
    auto result = run(endpoint.connect(target));
    // Two layers: an empty optional means time ran out, an error inside it means the connect
    // itself failed.
    if (!result) return "connect did not complete";
    if (!result->ok()) return result->error().text;
    connections_.push_back(std::move(result->value()));
    return "connected";
  }

  // A connected client; null (with a test failure) when the connect failed.
  Connection* connect(const ClientConfig& config, const std::string& target,
                      NetworkClientOptions options = {}) {
    const std::string outcome = connect_error(endpoint(config, options), target);
    EXPECT_EQ(outcome, "connected");
    // On success connect_error has just appended the connection, so back() is the new one; the
    // fixture keeps ownership.
    return outcome == "connected" ? connections_.back().get() : nullptr;
  }

  // The next thing the connection hands out, waiting up to `limit`.
  std::optional<Result<Datagram>> receive(
      Connection& connection, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // An empty optional means nothing came within the limit; a failed receive comes back as an
    // error in the Result.
    return run(connection.receive_datagram(), limit);
  }

  // This and the session limit are read when start_server builds its config, so a test changes
  // them before that call.
  std::chrono::milliseconds close_grace_{2'000};
  std::size_t max_sessions_per_connection_ = 4;
  // Declared before server_, so it is destroyed after the server that was given it as handler.
  RecordingSessions sessions_;
  std::unique_ptr<WebTransportServer> server_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace torvane::transport::testing

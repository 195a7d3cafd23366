// torvane-test-requests: several WebTransport CONNECT requests on one QUIC connection, each
// written by hand, for tests of what the add-on never sends: an `origin`, an oversized request
// head. Each request that is answered 200 then registers a MAC of its own and waits for its
// Assigned, which shows the session carries datagrams.
//
//   torvane-test-requests HOST:PORT CERT_SHA256_HEX REQUEST...
//
// REQUEST is PATH[|ORIGIN[|PAD]]: the :path (with any query), the origin to send (empty: none),
// and the size of an extra `x-pad` header field (0: none). Requests go one after the other.
// Events on stdout, one JSON object per line:
//   {"event":"connected"}  {"event":"failed","reason":…}
//   {"event":"response","index":i,"status":s}
//   {"event":"reset","index":i,"code":c}      the stream was reset instead of answered
//   {"event":"assigned","index":i,"ip":"10.0.0.2"}
//   {"event":"done","connection":"open"}       or "closed: <reason>"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/control.hpp"
#include "transport/h3/client_connect_stream.hpp"
#include "transport/h3/datagram.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"
#include "transport/quic/client.hpp"
#include "util/hex.hpp"

namespace {

using namespace torvane;
using namespace torvane::transport;
using Clock = std::chrono::steady_clock;

constexpr int kUsageError = 2;
constexpr auto kWaitLimit = std::chrono::seconds(10);

void emit(const nlohmann::ordered_json& event) { std::cout << event.dump() << std::endl; }

struct Request {
  std::string path;
  std::string origin;
  std::size_t pad = 0;
};

std::optional<Request> parse_request(const std::string& text) {
  Request request;
  std::istringstream parts(text);
  std::string pad;
  std::getline(parts, request.path, '|');
  std::getline(parts, request.origin, '|');
  std::getline(parts, pad, '|');
  if (!request.path.starts_with('/')) return std::nullopt;
  if (!pad.empty()) request.pad = std::stoul(pad);
  return request;
}

// What the connection reports, kept for the main loop to look at.
class Recorder : public quic::ConnectionHandler {
 public:
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override {
    auto found = streams.find(stream_id);
    if (found == streams.end()) return;
    for (auto& event : found->second.feed(data, fin)) {
      if (const auto* up = std::get_if<h3::SessionEstablished>(&event))
        status[stream_id] = up->status;
      if (const auto* refused = std::get_if<h3::SessionRefused>(&event)) {
        status[stream_id] = refused->status;
      }
    }
  }
  void on_stream_reset(std::int64_t stream_id, std::uint64_t code) override {
    resets[stream_id] = code;
  }
  void on_datagram(std::span<const std::uint8_t> payload) override {
    auto datagram = h3::decode_datagram(payload);
    if (!datagram || datagram->payload.empty() || datagram->payload[0] != 0) return;
    const auto assigned = protocol::parse_assigned(datagram->payload.subspan(1));
    if (assigned && assigned->address) {
      addresses[static_cast<std::int64_t>(datagram->quarter_stream_id * 4)] = *assigned->address;
    }
  }
  void on_closed(const Error& reason) override { closed = reason.text; }

  std::map<std::int64_t, h3::ClientConnectStream> streams;
  std::map<std::int64_t, int> status;
  std::map<std::int64_t, std::uint64_t> resets;
  std::map<std::int64_t, std::array<std::uint8_t, 4>> addresses;
  std::optional<std::string> closed;
};

std::string dotted(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

asio::awaitable<void> run(asio::ip::udp::endpoint server, std::array<std::uint8_t, 32> hash,
                          std::vector<Request> requests, asio::io_context& io) {
  const auto executor = co_await asio::this_coro::executor;
  Recorder recorder;
  quic::ClientOptions options{tls::ClientTlsConfig{"127.0.0.1", tls::PinnedCheck{{hash}}}, {}};
  auto connected = co_await quic::connect(executor, server, options, recorder);
  if (!connected) {
    emit({{"event", "failed"}, {"reason", connected.error().text}});
    io.stop();
    co_return;
  }
  std::unique_ptr<quic::Connection> connection = std::move(connected).value();
  emit({{"event", "connected"}});
  for (const h3::Bytes& opening :
       {h3::client_control_stream_opening(), h3::qpack_encoder_stream_opening(),
        h3::qpack_decoder_stream_opening()}) {
    auto stream = connection->open_uni_stream();
    if (stream) (void)connection->write_stream(*stream, opening);
  }

  asio::steady_timer pause(executor);
  const auto wait_until = [&](auto done) -> asio::awaitable<bool> {
    const auto deadline = Clock::now() + kWaitLimit;
    while (!done() && !recorder.closed && Clock::now() < deadline) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return done();
  };

  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  for (std::size_t index = 0; index < requests.size() && !recorder.closed; ++index) {
    const Request& request = requests[index];
    auto stream = connection->open_bidi_stream();
    if (!stream) {
      emit({{"event", "failed"}, {"reason", stream.error().text}});
      break;
    }
    h3::HeaderList fields = h3::connect_request_fields(authority, request.path);
    if (!request.origin.empty()) fields.push_back({"origin", request.origin});
    if (request.pad > 0) fields.push_back({"x-pad", std::string(request.pad, 'p')});
    auto frame = h3::build_headers_frame(fields, *stream);
    if (!frame) {
      emit({{"event", "failed"}, {"reason", frame.error().text}});
      break;
    }
    recorder.streams.emplace(*stream, h3::ClientConnectStream(*stream));
    (void)connection->write_stream(*stream, frame.value());
    const std::int64_t id = *stream;
    co_await wait_until(
        [&] { return recorder.status.contains(id) || recorder.resets.contains(id); });
    if (recorder.resets.contains(id)) {
      emit({{"event", "reset"}, {"index", index}, {"code", recorder.resets[id]}});
      continue;
    }
    if (!recorder.status.contains(id)) continue;
    emit({{"event", "response"}, {"index", index}, {"status", recorder.status[id]}});
    if (recorder.status[id] != 200) continue;
    const std::array<std::uint8_t, 6> mac{0x52, 0x54, 0x00,
                                          0x77, 0x00, static_cast<std::uint8_t>(index)};
    co_await wait_until([&] {
      if (recorder.addresses.contains(id)) return true;
      (void)connection->send_datagram(
          h3::encode_datagram(static_cast<std::uint64_t>(id), protocol::make_register(mac)));
      return false;
    });
    if (recorder.addresses.contains(id)) {
      emit({{"event", "assigned"}, {"index", index}, {"ip", dotted(recorder.addresses[id])}});
    }
  }
  emit({{"event", "done"},
        {"connection", recorder.closed ? "closed: " + *recorder.closed : std::string("open")}});
  connection.reset();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: torvane-test-requests HOST:PORT CERT_SHA256_HEX REQUEST..." << std::endl;
    return kUsageError;
  }
  const std::string target = argv[1];
  const std::size_t colon = target.rfind(':');
  asio::error_code error;
  const auto address = asio::ip::make_address(target.substr(0, colon), error);
  const auto hash_bytes = decode_hex(argv[2]);
  if (colon == std::string::npos || error || !hash_bytes || hash_bytes.value().size() != 32) {
    std::cerr << "torvane-test-requests: bad address or hash" << std::endl;
    return kUsageError;
  }
  std::array<std::uint8_t, 32> hash{};
  std::copy(hash_bytes.value().begin(), hash_bytes.value().end(), hash.begin());
  std::vector<Request> requests;
  for (int i = 3; i < argc; ++i) {
    auto request = parse_request(argv[i]);
    if (!request) {
      std::cerr << "torvane-test-requests: bad request " << argv[i] << std::endl;
      return kUsageError;
    }
    requests.push_back(std::move(*request));
  }
  asio::io_context io;
  const asio::ip::udp::endpoint server(
      address, static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
  asio::co_spawn(io, run(server, hash, std::move(requests), io), asio::detached);
  io.run();
  return 0;
}

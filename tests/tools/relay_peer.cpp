// torvane-test-peer: one WebTransport session with a relay, driven line by line from stdin, for
// tests that need a client doing what the add-on never does: register a MAC of its choice, send
// frames with any source address, stay unregistered, or fall silent. It speaks the relay
// protocol through the same transport the add-on uses.
//
//   torvane-test-peer URL CERT_SHA256_HEX
//
// Commands on stdin, one per line:
//   register MAC                       one Register for the MAC (aa:bb:cc:dd:ee:ff)
//   heartbeat                          one Heartbeat
//   frames COUNT DESTINATION SOURCE SIZE
//                                      COUNT frames of SIZE bytes (14 or more), cut into
//                                      chunks when the client would; bytes 14-17 number them
//   flood SECONDS DESTINATION SOURCE SIZE
//                                      whole frames of SIZE bytes (18 to 950) as fast as the
//                                      connection takes them, for SECONDS; numbered as above
//   chunks COUNT ANNOUNCED SIZE        COUNT Chunk datagrams, each the first of a new frame that
//                                      announces ANNOUNCED chunks, with SIZE payload bytes (0 for
//                                      a bare 5-byte header): partial frames that never complete
//   quit                               ends the session and the process (so does end of input)
// Events on stdout, one JSON object per line:
//   {"event":"connected"}  {"event":"failed","reason":…}  {"event":"assigned","ip":"10.0.0.2"}
//   {"event":"frame","destination":…,"source":…,"size":…,"number":…}
//   {"event":"closed","reason":…}  {"event":"sent","frames":…}
//   {"event":"flooded","frames":…,"seconds":…}  {"event":"sent","chunks":…}

#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "protocol/reassembly.hpp"
#include "transport/transport.hpp"
#include "util/hex.hpp"

namespace {

using namespace torvane;
using Mac = std::array<std::uint8_t, 6>;

constexpr int kUsageError = 2;

void emit(const nlohmann::ordered_json& event) { std::cout << event.dump() << std::endl; }

std::optional<Mac> parse_mac(const std::string& text) {
  Mac mac{};
  unsigned octets[6];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &octets[0], &octets[1], &octets[2],
                  &octets[3], &octets[4], &octets[5], &tail) != 6) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(octets[i]);
  return mac;
}

std::string format_mac(const std::uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

void report_frame(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 14) return;
  nlohmann::ordered_json event{{"event", "frame"},
                               {"destination", format_mac(frame.data())},
                               {"source", format_mac(frame.data() + 6)},
                               {"size", frame.size()}};
  if (frame.size() >= 18) {
    event["number"] = std::uint32_t{frame[14]} << 24 | std::uint32_t{frame[15]} << 16 |
                      std::uint32_t{frame[16]} << 8 | frame[17];
  }
  emit(event);
}

asio::awaitable<void> receive(transport::Connection& connection) {
  protocol::ReassemblyTable reassembly;
  for (;;) {
    auto datagram = co_await connection.receive_datagram();
    if (!datagram) {
      emit({{"event", "closed"}, {"reason", datagram.error().text}});
      co_return;
    }
    const auto& bytes = datagram.value();
    if (bytes.empty()) continue;
    if (bytes[0] == 0) {
      const auto assigned = protocol::parse_assigned(std::span(bytes).subspan(1));
      if (assigned && assigned->address) {
        const auto& ip = *assigned->address;
        emit({{"event", "assigned"},
              {"ip", std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                         std::to_string(ip[2]) + "." + std::to_string(ip[3])}});
      }
    } else if (bytes[0] == 1) {
      report_frame({bytes.begin() + 1, bytes.end()});
    } else if (bytes[0] == 2) {
      if (const auto chunk = protocol::parse_chunk(bytes)) {
        if (auto frame = reassembly.add(*chunk)) report_frame(frame->frame);
      }
    }
  }
}

std::vector<std::uint8_t> numbered_frame(const Mac& destination, const Mac& source,
                                         std::size_t size) {
  std::vector<std::uint8_t> frame(size, 0x5a);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = 0x88;
  frame[13] = 0xb5;
  return frame;
}

void number(std::vector<std::uint8_t>& frame, std::size_t number) {
  for (int i = 0; i < 4; ++i) frame[14 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
}

// Sends as fast as the connection takes datagrams without dropping them, for the given time,
// yielding whenever it is full so that ACKs (and the stdin reader) keep being served.
asio::awaitable<void> flood(std::shared_ptr<transport::Connection> connection,
                            std::vector<std::uint8_t> frame, std::chrono::milliseconds length) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + length;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connection->datagram_room() == 0) {
      co_await connection->wait_datagram_room();
      continue;
    }
    // A few hundred at a time, then the clock again.
    for (int burst = 0; burst < 256 && connection->datagram_room() > 0; ++burst) {
      number(frame, sent);
      if (!connection->send_datagram(protocol::make_frame_datagram(frame))) break;
      ++sent;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  emit({{"event", "flooded"}, {"frames", sent}, {"seconds", took.count()}});
}

// Sends every datagram, waiting for room whenever the connection is full, so that none is
// dropped on our side.
asio::awaitable<void> send_paced(std::shared_ptr<transport::Connection> connection,
                                 std::vector<std::vector<std::uint8_t>> datagrams) {
  std::size_t sent = 0;
  for (const auto& datagram : datagrams) {
    while (connection->datagram_room() == 0) co_await connection->wait_datagram_room();
    if (connection->send_datagram(datagram)) ++sent;
  }
  emit({{"event", "sent"}, {"chunks", sent}});
}

// Sends what one command line asks; false for a line it does not understand.
bool perform(const std::shared_ptr<transport::Connection>& shared, const std::string& line,
             std::uint16_t& frame_id, const asio::any_io_executor& executor) {
  transport::Connection& connection = *shared;
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "register") {
    std::string text;
    words >> text;
    const auto mac = parse_mac(text);
    if (!mac) return false;
    (void)connection.send_datagram(protocol::make_register(*mac));
    return true;
  }
  if (command == "heartbeat") {
    (void)connection.send_datagram(protocol::make_heartbeat());
    return true;
  }
  if (command == "frames") {
    std::size_t count = 0, size = 0;
    std::string destination_text, source_text;
    words >> count >> destination_text >> source_text >> size;
    const auto destination = parse_mac(destination_text);
    const auto source = parse_mac(source_text);
    if (!destination || !source || size < 18 || !protocol::fits_in_chunks(size)) return false;
    std::vector<std::uint8_t> frame = numbered_frame(*destination, *source, size);
    for (std::size_t index = 0; index < count; ++index) {
      number(frame, index);
      if (protocol::needs_chunks(size)) {
        for (const auto& chunk : protocol::make_chunk_datagrams(frame, frame_id++)) {
          (void)connection.send_datagram(chunk);
        }
      } else {
        (void)connection.send_datagram(protocol::make_frame_datagram(frame));
      }
    }
    emit({{"event", "sent"}, {"frames", count}});
    return true;
  }
  if (command == "flood") {
    double seconds = 0;
    std::size_t size = 0;
    std::string destination_text, source_text;
    words >> seconds >> destination_text >> source_text >> size;
    const auto destination = parse_mac(destination_text);
    const auto source = parse_mac(source_text);
    if (!destination || !source || size < 18 || protocol::needs_chunks(size) || seconds <= 0 ||
        seconds > 60) {
      return false;
    }
    const auto length = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    asio::co_spawn(executor, flood(shared, numbered_frame(*destination, *source, size), length),
                   asio::detached);
    return true;
  }
  if (command == "chunks") {
    std::size_t count = 0, announced = 0, size = 0;
    words >> count >> announced >> size;
    if (count == 0 || announced < 2 || announced > 255 || size > protocol::kChunkPayload) {
      return false;
    }
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t sent = 0; sent < count; ++sent) {
      std::vector<std::uint8_t>& datagram = datagrams.emplace_back(5 + size, 0x33);
      datagram[0] = 2;  // Chunk
      datagram[1] = static_cast<std::uint8_t>(frame_id >> 8);
      datagram[2] = static_cast<std::uint8_t>(frame_id);
      datagram[3] = 0;  // the first of its frame; the others never come
      datagram[4] = static_cast<std::uint8_t>(announced);
      ++frame_id;
    }
    asio::co_spawn(executor, send_paced(shared, std::move(datagrams)), asio::detached);
    return true;
  }
  return false;
}

asio::awaitable<void> run(std::string url, std::array<std::uint8_t, 32> hash,
                          asio::io_context& io) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoint = transport::make_network_endpoint_factory()->create_endpoint(
      executor, transport::ClientConfig{.pinned_sha256 = hash});
  if (!endpoint) {
    emit({{"event", "failed"}, {"reason", endpoint.error().text}});
    io.stop();
    co_return;
  }
  auto connected = co_await endpoint.value()->connect(url);
  if (!connected) {
    emit({{"event", "failed"}, {"reason", connected.error().text}});
    io.stop();
    co_return;
  }
  std::shared_ptr<transport::Connection> connection = std::move(connected).value();
  emit({{"event", "connected"}});
  asio::co_spawn(
      executor, [connection]() { return receive(*connection); }, asio::detached);

  asio::posix::stream_descriptor input(executor, ::dup(STDIN_FILENO));
  asio::streambuf buffer;
  std::uint16_t frame_id = 0;
  for (;;) {
    std::error_code error;
    co_await asio::async_read_until(input, buffer, '\n',
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    std::istream lines(&buffer);
    std::string line;
    std::getline(lines, line);
    if (line == "quit") break;
    if (!perform(connection, line, frame_id, executor))
      emit({{"event", "refused"}, {"line", line}});
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: torvane-test-peer URL CERT_SHA256_HEX" << std::endl;
    return kUsageError;
  }
  const auto hash_bytes = decode_hex(argv[2]);
  if (!hash_bytes || hash_bytes.value().size() != 32) {
    std::cerr << "torvane-test-peer: the hash is not 64 hex digits" << std::endl;
    return kUsageError;
  }
  std::array<std::uint8_t, 32> hash{};
  std::copy(hash_bytes.value().begin(), hash_bytes.value().end(), hash.begin());
  asio::io_context io;
  asio::co_spawn(io, run(argv[1], hash, io), asio::detached);
  io.run();
  return 0;
}

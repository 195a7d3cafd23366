// Writes the seed corpora of the fuzz targets from our own encoders, so the seeds stay what the
// client and relay really send: fuzz/corpus/<target>/<name>.
//
// Built with the fuzz targets (-DTORVANE_FUZZ=ON); run as build-fuzz/make_corpus fuzz/corpus.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "relay/control_messages.hpp"
#include "transport/h3/capsules.hpp"
#include "transport/h3/datagram.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"

namespace {

namespace h3 = torvane::transport::h3;
using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes value_or_die(torvane::Result<Bytes> result) {
  if (!result) {
    std::fprintf(stderr, "make_corpus: %s\n", result.error().text.c_str());
    std::exit(1);
  }
  return std::move(result.value());
}

// A length-prefixed record: [op][length][bytes] with a one-byte length.
Bytes record(std::uint8_t op, const Bytes& bytes) {
  return concat({{op, static_cast<std::uint8_t>(bytes.size())}, bytes});
}

// [length hi][length lo][bytes].
Bytes long_record(const Bytes& bytes) {
  return concat(
      {{static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())},
       bytes});
}

Bytes control_text(const Bytes& datagram) { return Bytes(datagram.begin() + 1, datagram.end()); }

class Corpus {
 public:
  explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}

  void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const auto dir = root_ / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path root_;
};

void write_h3(Corpus& corpus) {
  const Bytes client_control = h3::client_control_stream_opening();
  const Bytes server_control = h3::server_control_stream_opening();
  const Bytes client_settings_frame(client_control.begin() + 1, client_control.end());
  const Bytes connect = value_or_die(h3::build_connect_request("127.0.0.1:4433", "/relay", 0));
  const Bytes accept = value_or_die(h3::build_accept_response(0));
  const Bytes close = h3::encode_close_session_frame(7, "done");
  const Bytes drain = h3::encode_drain_session_frame();
  const Bytes close_capsule =
      h3::encode_capsule(h3::capsule_type::kCloseSession, concat({{0, 0, 0, 7}, text("done")}));
  const Bytes goaway = h3::encode_frame(h3::frame_type::kGoaway, h3::encode_varint(8));

  // Byte 0 picks the part (bit 7: FIN), byte 1 the split (0: one piece).
  corpus.write("h3_fuzz", "frames", concat({{0x00, 0x00}, client_settings_frame, connect, close}));
  {
    const Bytes payload(client_settings_frame.begin() + 2, client_settings_frame.end());
    corpus.write("h3_fuzz", "settings", concat({{0x01, 0x00}, payload}));
  }
  corpus.write("h3_fuzz", "peer_streams",
               concat({{0x02, 0x00},
                       record(0x00, concat({server_control, goaway})),
                       record(0x01, h3::qpack_encoder_stream_opening()),
                       record(0x02, h3::qpack_decoder_stream_opening()),
                       record(0x13, {})}));
  corpus.write("h3_fuzz", "client_connect", concat({{0x83, 0x00}, accept, drain, close}));
  corpus.write("h3_fuzz", "server_connect", concat({{0x84, 0x00}, connect, close}));
  corpus.write(
      "h3_fuzz", "capsules",
      concat(
          {{0x05, 0x00}, h3::encode_capsule(h3::capsule_type::kDrainSession, {}), close_capsule}));
  corpus.write("h3_fuzz", "datagram",
               concat({{0x06, 0x00},
                       h3::encode_datagram(
                           0, torvane::protocol::make_register({0x52, 0x54, 0, 0, 1, 0x62}))}));
  {
    const Bytes connect_block = value_or_die(
        h3::encode_header_block(h3::connect_request_fields("127.0.0.1:4433", "/relay")));
    const Bytes status_block = value_or_die(h3::encode_header_block(h3::accept_response_fields()));
    corpus.write("h3_fuzz", "qpack",
                 concat({{0x07, 0x00}, long_record(connect_block), long_record(status_block)}));
  }
}

void write_relay(Corpus& corpus) {
  const Bytes register_text =
      control_text(torvane::protocol::make_register({0x52, 0x54, 0x00, 0x00, 0x00, 0x09}));
  const Bytes heartbeat_text = control_text(torvane::protocol::make_heartbeat());
  // Two sessions register, exchange a whole and a chunked frame, one changes its MAC, then the
  // clock runs past the time-out.
  corpus.write("relay_fuzz", "two_sessions",
               concat({{0x00},
                       {0x00, 0x05, 0x01},                                // open 0, Register MAC 1
                       {0x08, 0x0d, 0x02},                                // open 1, Register MAC 2
                       {0x06, 0x02, 0x01, 0x3c},                          // 0 → MAC 2, 60 bytes
                       {0x0f, 0x01, 0x02, 0x01, 0x00, 0x00, 0x05, 0xff},  // 1 → MAC 1, chunked
                       {0x0e, 0xff, 0x02, 0x40},                          // 1 → broadcast
                       {0x05, 0x03},                                      // 0 registers MAC 3
                       {0x02, 0xc8}}));                                   // 50 s, tick
  corpus.write("relay_fuzz", "raw_control",
               concat({{0x00, 0x00},
                       record(0x03, concat({{0x00}, register_text})),
                       record(0x03, concat({{0x00}, heartbeat_text}))}));
  corpus.write("relay_fuzz", "echo", concat({{0x01, 0x00, 0x05, 0x01, 0x06, 0x02, 0x01, 0x3c}}));
}

// A client's DHCP message as a DHCP client writes it: BOOTREQUEST from 52:54:00:12:34:56 (the
// target's session MAC), the magic cookie, the message type and the given options, a parameter
// request list and the end option.
Bytes dhcp_message(std::uint8_t type, const Bytes& ciaddr, const Bytes& options) {
  Bytes message(236, 0);
  message[0] = 1;
  message[1] = 1;
  message[2] = 6;
  const Bytes xid = {0x3c, 0x5a, 0x10, type};
  std::copy(xid.begin(), xid.end(), message.begin() + 4);
  std::copy(ciaddr.begin(), ciaddr.end(), message.begin() + 12);
  const Bytes mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::copy(mac.begin(), mac.end(), message.begin() + 28);
  return concat({message, {99, 130, 83, 99, 53, 1, type}, options, {55, 4, 1, 3, 6, 51, 255}});
}

void write_dhcp(Corpus& corpus) {
  const Bytes none;
  const Bytes requested = {50, 4, 10, 0, 0, 2};
  const Bytes server = {54, 4, 10, 0, 0, 1};
  const Bytes mine = {10, 0, 0, 2};
  // Byte 0: wrapped in a frame (bit 0), with a router and DNS (bit 1) for some; byte 1: the
  // session has the subnet's first client address.
  corpus.write("dhcp_fuzz", "discover", concat({{0x03, 0x00}, dhcp_message(1, {}, none)}));
  corpus.write("dhcp_fuzz", "request_selecting",
               concat({{0x01, 0x00}, dhcp_message(3, {}, concat({requested, server}))}));
  corpus.write("dhcp_fuzz", "request_renewing",
               concat({{0x31, 0x00}, dhcp_message(3, mine, none)}));
  corpus.write("dhcp_fuzz", "inform", concat({{0x03, 0x00}, dhcp_message(8, mine, none)}));
  corpus.write("dhcp_fuzz", "release", concat({{0x01, 0x00}, dhcp_message(7, mine, server)}));
}

// A guest's query for "a.test" (type A) and the resolver's answer with one A record; byte 0:
// wrapped in a frame (bit 0), the answer's id and question made to match (bit 1); byte 1: the
// query's length.
void write_dns(Corpus& corpus) {
  const Bytes question = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  const Bytes query = concat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, question});
  const Bytes answer = concat({{0x00, 0x00, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
                               question,
                               {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 80}});
  const auto length = static_cast<std::uint8_t>(query.size());
  corpus.write("dns_fuzz", "query_answer", concat({{0x03, length}, query, answer}));
  corpus.write("dns_fuzz", "unmatched_answer", concat({{0x01, length}, query, answer}));
}

void write_dispatch(Corpus& corpus) {
  const Bytes assigned = torvane::relay::make_assigned({10, 0, 0, 2});
  const Bytes frame = torvane::protocol::make_frame_datagram(Bytes(60, 0xab));
  Bytes seed{0x00};
  for (const Bytes& datagram : {assigned, frame}) {
    const Bytes part = long_record(datagram);
    seed.insert(seed.end(), part.begin(), part.end());
  }
  for (const Bytes& chunk : torvane::protocol::make_chunk_datagrams(Bytes(1500, 0xcd), 7)) {
    const Bytes part = long_record(chunk);
    seed.insert(seed.end(), part.begin(), part.end());
  }
  corpus.write("client_dispatch_fuzz", "assigned_frame_chunks", seed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <corpus directory>\n");
    return 2;
  }
  Corpus corpus(argv[1]);
  write_h3(corpus);
  write_relay(corpus);
  write_dispatch(corpus);
  write_dhcp(corpus);
  write_dns(corpus);
  return 0;
}

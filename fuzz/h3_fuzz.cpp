// Arbitrary bytes against the HTTP/3 layer that reads what a peer sends: frame reader, SETTINGS,
// the peer's unidirectional streams, both ends of the CONNECT stream, capsules, HTTP datagrams
// and QPACK header blocks.
//
// Besides the sanitizers, each part checks what must hold for any input: a stream parser reports
// the same events whether its bytes come at once or in pieces, nothing is reported after a final
// event, and whatever a parser accepts survives a round trip through our own encoder.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: byte 0 bits 0-2 pick the part (0 frames, 1 SETTINGS, 2 uni streams, 3 client
// CONNECT stream, 4 server CONNECT stream, 5 capsules, 6 datagram, 7 QPACK), bit 7 ends a CONNECT
// stream with FIN, bits 3-6 choose the server's answer to a request. Byte 1 seeds the split
// points (0: one piece); the rest is what the part reads.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/client_connect_stream.hpp"
#include "transport/h3/datagram.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/peer_streams.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/server_connect_stream.hpp"
#include "transport/h3/settings.hpp"
#include "util/hex.hpp"

namespace {

using namespace torvane::transport::h3;

// Stops the run naming the broken condition; the fuzzer reports it as a crash.
[[noreturn]] void check_failed(const char* condition, int line) {
  std::fprintf(stderr, "h3_fuzz.cpp:%d: check failed: %s\n", line, condition);
  std::abort();
}
#define CHECK(condition) ((condition) ? void() : check_failed(#condition, __LINE__))

std::string hex_of(ByteSpan bytes) { return torvane::encode_hex(bytes.data(), bytes.size()); }

// Cuts `bytes` into pieces whose sizes come from a small generator seeded by `seed`, so the
// fuzzer can steer the split with one byte. Seed 0 keeps everything in one piece.
std::vector<ByteSpan> split(ByteSpan bytes, std::uint8_t seed) {
  if (seed == 0 || bytes.empty()) return {bytes};
  std::vector<ByteSpan> pieces;
  std::uint32_t state = seed * 2654435761u;
  // Low bits of the seed bound the piece size: from single bytes to a few hundred.
  const std::size_t max_piece = std::size_t{1} << (seed & 0x07);
  while (!bytes.empty()) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    // An occasional empty piece: feeding nothing must change nothing.
    const std::size_t size = std::min<std::size_t>(state % (max_piece + 1), bytes.size());
    pieces.push_back(bytes.first(size));
    bytes = bytes.subspan(size);
  }
  return pieces;
}

// ---- FrameReader

// One line per frame, with DATA pieces joined per frame, so that traces compare across splits.
class FrameTrace {
 public:
  void feed(FrameReader& reader, ByteSpan input) {
    while (!failed_) {
      auto item = reader.next(input);
      if (!item) {
        lines_.push_back("error " + item.error().text);
        failed_ = true;
        // An error is final.
        ByteSpan more = input;
        CHECK(!reader.next(more));
        return;
      }
      if (!item.value()) {
        CHECK(input.empty());
        return;
      }
      record(*item.value());
    }
  }

  std::vector<std::string> finish(const FrameReader& reader) {
    lines_.push_back(fmt::format("boundary {}", !failed_ && reader.at_frame_boundary()));
    return std::move(lines_);
  }

 private:
  void record(const FrameItem& item) {
    switch (item.kind) {
      case FrameItem::Kind::kFrame:
        CHECK(item.payload.size() <= kDefaultMaxFramePayload);
        lines_.push_back(fmt::format("frame {:x} {}", item.type, hex_of(item.payload)));
        return;
      case FrameItem::Kind::kSkipped:
        CHECK(item.payload.empty());
        lines_.push_back(fmt::format("skip {:x}", item.type));
        return;
      case FrameItem::Kind::kData:
        CHECK(item.type == frame_type::kData);
        data_ += hex_of(item.payload);
        if (item.ends_frame) {
          lines_.push_back("data " + data_);
          data_.clear();
        }
        return;
    }
  }

  std::vector<std::string> lines_;
  std::string data_;
  bool failed_ = false;
};

void fuzz_frame_reader(ByteSpan content, std::uint8_t seed) {
  FrameReader whole_reader;
  FrameTrace whole;
  whole.feed(whole_reader, content);

  FrameReader split_reader;
  FrameTrace pieces;
  for (ByteSpan piece : split(content, seed)) pieces.feed(split_reader, piece);
  CHECK(whole.finish(whole_reader) == pieces.finish(split_reader));
}

// ---- SETTINGS

void fuzz_settings(ByteSpan content) {
  auto settings = parse_settings_payload(content);
  if (!settings) return;
  const auto& entries = settings->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    CHECK(settings->find(entries[i].id) == entries[i].value);
    for (std::size_t k = i + 1; k < entries.size(); ++k) CHECK(entries[i].id != entries[k].id);
  }
  (void)check_server_settings(settings.value());
  (void)check_client_settings(settings.value());
  (void)describe_settings(settings.value());

  // Our own encoding of what we accepted reads back the same (the peer's may use longer varints).
  const Bytes frame = encode_settings_frame(entries);
  ByteSpan input = frame;
  FrameReader reader;
  auto item = reader.next(input);
  CHECK(item && item.value() && item.value()->type == frame_type::kSettings);
  auto again = parse_settings_payload(item.value()->payload);
  CHECK(again && again->entries() == entries);
}

// ---- The peer's unidirectional streams

// Records: [op][length][bytes]. op bits 0-2: which stream; bit 3: FIN after the bytes; bit 4:
// reset instead of data (length and bytes still follow, ignored).
void fuzz_peer_streams(ByteSpan content) {
  PeerUniStreams streams;
  std::map<std::int64_t, std::uint64_t> last_goaway;  // per stream
  while (content.size() >= 2) {
    const std::uint8_t op = content[0];
    const std::size_t length = std::min<std::size_t>(content[1], content.size() - 2);
    const ByteSpan bytes = content.subspan(2, length);
    content = content.subspan(2 + length);
    // Server-initiated uni streams 3, 7, 11, …
    const std::int64_t stream_id = 3 + 4 * (op & 0x07);

    const auto events = (op & 0x10) ? streams.on_stream_reset(stream_id)
                                    : streams.on_stream_data(stream_id, bytes, (op & 0x08) != 0);
    for (const UniStreamEvent& event : events) {
      if (const auto* error = std::get_if<H3Error>(&event)) CHECK(!error->text.empty());
      if (const auto* settings = std::get_if<SettingsReceived>(&event)) {
        (void)describe_settings(settings->settings);
      }
      // A GOAWAY id never grows on one control stream.
      if (const auto* goaway = std::get_if<GoawayReceived>(&event)) {
        const auto [seen, first] = last_goaway.try_emplace(stream_id, goaway->id);
        CHECK(first || goaway->id <= seen->second);
        seen->second = goaway->id;
      }
    }
    if (op & 0x10) last_goaway.erase(stream_id);
    if (const auto& settings = streams.settings()) (void)check_server_settings(*settings);
  }
}

// ---- CONNECT streams

std::string describe(const ClientConnectEvent& event) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, SessionEstablished>) {
          std::string text = fmt::format("established {}", value.status);
          for (const auto& field : value.fields) text += " " + field.name + "=" + field.value;
          return text;
        } else if constexpr (std::is_same_v<T, SessionRefused>) {
          return fmt::format("refused {} {}", value.status, value.text);
        } else if constexpr (std::is_same_v<T, SessionClosed>) {
          return fmt::format("closed {} {}", value.code, value.reason);
        } else if constexpr (std::is_same_v<T, SessionDraining>) {
          return "draining";
        } else {
          return fmt::format("error {:x} {}", value.code, value.text);
        }
      },
      event);
}

std::string describe(const ServerConnectEvent& event) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, RequestReceived>) {
          const ConnectRequest& request = value.request;
          return fmt::format("request {} {} {} {}", request.protocol, request.authority,
                             request.path, request.origin.value_or("-"));
        } else if constexpr (std::is_same_v<T, RequestRefusal>) {
          return fmt::format("refusal {} {}", value.status, value.text);
        } else if constexpr (std::is_same_v<T, SessionClosed>) {
          return fmt::format("closed {} {}", value.code, value.reason);
        } else if constexpr (std::is_same_v<T, SessionDraining>) {
          return "draining";
        } else {
          return fmt::format("error {:x} {}", value.code, value.text);
        }
      },
      event);
}

// The order every CONNECT stream must keep, whichever end reads it: one opening event at most
// (response or request), nothing after a refusal or an error, only an error after a close.
class ConnectOrder {
 public:
  void on_opening() {
    CHECK(!opened_ && !over_ && !closed_);
    opened_ = true;
  }
  void on_final() {
    CHECK(!over_);
    over_ = true;
  }
  void on_closed() {
    CHECK(opened_ && !over_ && !closed_);
    closed_ = true;
  }
  void on_draining() { CHECK(opened_ && !over_ && !closed_); }
  void on_error() { on_final(); }

 private:
  bool opened_ = false;
  bool over_ = false;
  bool closed_ = false;
};

void check_client_event(const ClientConnectEvent& event, ConnectOrder& order) {
  if (const auto* established = std::get_if<SessionEstablished>(&event)) {
    CHECK(established->status >= 200 && established->status < 300);
    order.on_opening();
  } else if (const auto* refused = std::get_if<SessionRefused>(&event)) {
    CHECK(refused->status >= 300 && refused->status <= 999);
    CHECK(refused->text == refused_status_text(refused->status));
    order.on_final();
  } else if (const auto* closed = std::get_if<SessionClosed>(&event)) {
    CHECK(closed->reason.size() <= kMaxCloseMessage && is_valid_utf8(closed->reason));
    order.on_closed();
  } else if (std::holds_alternative<SessionDraining>(event)) {
    order.on_draining();
  } else {
    order.on_error();
  }
}

std::vector<std::string> run_client(ByteSpan content, std::uint8_t seed, bool fin) {
  ClientConnectStream stream(0);
  ConnectOrder order;
  std::vector<std::string> trace;
  const auto pieces = split(content, seed);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    for (const auto& event : stream.feed(pieces[i], fin && last)) {
      check_client_event(event, order);
      trace.push_back(describe(event));
    }
  }
  // Once the stream is over, more bytes change nothing.
  const auto state = stream.state();
  if (state == ClientConnectStream::State::kRefused ||
      state == ClientConnectStream::State::kFailed) {
    CHECK(stream.feed(content, true).empty());
  }
  trace.push_back(fmt::format("state {}", static_cast<int>(stream.state())));
  return trace;
}

void fuzz_client_connect(ByteSpan content, std::uint8_t seed, bool fin) {
  CHECK(run_client(content, 0, fin) == run_client(content, seed, fin));
}

// What our own answer looks like to a client that reads it: the session the server meant.
void check_answer_reads_back(const Bytes& answer, std::optional<int> refused_status) {
  ClientConnectStream client(0);
  const auto events = client.feed(answer, refused_status.has_value());
  CHECK(events.size() == 1);
  if (refused_status) {
    const auto* refused = std::get_if<SessionRefused>(&events[0]);
    CHECK(refused && refused->status == *refused_status);
  } else {
    const auto* established = std::get_if<SessionEstablished>(&events[0]);
    CHECK(established && established->status == 200);
  }
}

// The answer after RequestReceived: accept, or refuse with a status that may be out of range.
struct ServerAnswer {
  bool accept = true;
  int status = 404;
};

std::vector<std::string> run_server(ByteSpan content, std::uint8_t seed, bool fin,
                                    const ServerAnswer& answer) {
  ServerConnectStream stream(4);
  ConnectOrder order;
  std::vector<std::string> trace;
  const auto pieces = split(content, seed);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    for (const auto& event : stream.feed(pieces[i], fin && last)) {
      trace.push_back(describe(event));
      if (const auto* received = std::get_if<RequestReceived>(&event)) {
        const ConnectRequest& request = received->request;
        CHECK(request.protocol == "webtransport" || request.protocol == "webtransport-h3");
        CHECK(!request.authority.empty() && !request.path.empty());
        order.on_opening();
      } else if (const auto* refusal = std::get_if<RequestRefusal>(&event)) {
        // 431: a request head above the bound is refused alone, on its stream.
        CHECK(refusal->status == 400 || refusal->status == 405 || refusal->status == 431);
        CHECK(!refusal->text.empty());
        order.on_final();
      } else if (std::holds_alternative<SessionClosed>(event)) {
        order.on_closed();
      } else if (std::holds_alternative<SessionDraining>(event)) {
        order.on_draining();
      } else {
        order.on_error();
      }
    }
    if (stream.state() != ServerConnectStream::State::kRequestReceived) continue;
    if (answer.accept) {
      auto accepted = stream.accept();
      CHECK(accepted.ok());
      check_answer_reads_back(accepted.value(), std::nullopt);
      CHECK(stream.state() == ServerConnectStream::State::kAccepted);
      CHECK(!stream.accept().ok());
    } else {
      auto refused = stream.refuse(answer.status);
      const bool valid = answer.status >= 300 && answer.status <= 599;
      CHECK(refused.ok() == valid);
      if (valid) {
        check_answer_reads_back(refused.value(), answer.status);
        CHECK(stream.state() == ServerConnectStream::State::kRefused);
      }
    }
  }
  trace.push_back(fmt::format("state {}", static_cast<int>(stream.state())));
  return trace;
}

// Options bit 0: refuse instead of accepting; bits 1-3: the refusal's status.
void fuzz_server_connect(ByteSpan content, std::uint8_t seed, bool fin, std::uint8_t options) {
  static constexpr int kStatuses[] = {404, 300, 599, 503, 299, 600, 0, 451};
  const ServerAnswer answer{(options & 0x01) == 0, kStatuses[(options >> 1) & 0x07]};
  const auto pieces_trace = run_server(content, seed, fin, answer);
  // Accepting changes nothing in how the rest of the stream reads, so the split must not either.
  // A refusal ends the reading at a point that depends on the split.
  if (answer.accept) CHECK(run_server(content, 0, fin, answer) == pieces_trace);
}

// ---- Capsules

std::vector<std::string> run_capsules(ByteSpan content, std::uint8_t seed) {
  CapsuleParser parser;
  std::vector<std::string> trace;
  bool failed = false;
  for (ByteSpan piece : split(content, seed)) {
    std::vector<CapsuleEvent> events;
    auto fed = parser.feed(piece, events);
    for (const CapsuleEvent& event : events) {
      CHECK(!failed);
      if (const auto* closed = std::get_if<SessionClosed>(&event)) {
        CHECK(closed->reason.size() <= kMaxCloseMessage && is_valid_utf8(closed->reason));
        trace.push_back(fmt::format("closed {} {}", closed->code, closed->reason));
      } else {
        trace.push_back("draining");
      }
    }
    if (!fed) {
      // The first error stays; nothing comes after it.
      if (!failed) trace.push_back("error " + fed.error().text);
      failed = true;
    }
    CHECK(!failed || !parser.feed({}, events).ok());
  }
  trace.push_back(fmt::format("boundary {} closed {}", !failed && parser.at_capsule_boundary(),
                              parser.closed()));
  return trace;
}

void fuzz_capsules(ByteSpan content, std::uint8_t seed) {
  CHECK(run_capsules(content, 0) == run_capsules(content, seed));
}

// ---- HTTP datagrams

void fuzz_datagram(ByteSpan content) {
  auto view = decode_datagram(content);
  if (!view) return;
  CHECK(view->quarter_stream_id <= kMaxQuarterStreamId);
  CHECK(view->payload.data() + view->payload.size() == content.data() + content.size());
  const Bytes again = encode_datagram(view->session_stream_id(), view->payload);
  auto reread = decode_datagram(again);
  CHECK(reread && reread->quarter_stream_id == view->quarter_stream_id);
  CHECK(hex_of(reread->payload) == hex_of(view->payload));
}

// ---- QPACK header blocks

// Records: [length, 2 bytes big-endian][block]. One decoder reads every block, as one stream
// after another on a connection; each block must decode the same with a fresh decoder, and what
// decodes must survive our encoder.
void fuzz_qpack(ByteSpan content) {
  auto decoder = QpackDecoder::create();
  CHECK(decoder.ok());
  auto encoder = QpackEncoder::create();
  CHECK(encoder.ok());
  std::int64_t stream_id = 0;
  while (content.size() >= 2) {
    const std::size_t length =
        std::min<std::size_t>((std::size_t{content[0]} << 8) | content[1], content.size() - 2);
    const ByteSpan block = content.subspan(2, length);
    content = content.subspan(2 + length);
    stream_id += 4;

    auto fields = decoder->decode(stream_id, block);
    auto fresh = decode_header_block(block, stream_id);
    CHECK(fields.ok() == fresh.ok());
    if (!fields) continue;
    CHECK(fields.value() == fresh.value());
    std::size_t list_size = 0;
    for (const auto& field : fields.value()) list_size += field.name.size() + field.value.size();
    CHECK(list_size <= kDefaultMaxHeaderListSize);

    auto encoded = encoder->encode(stream_id, fields.value());
    CHECK(encoded.ok());
    auto decoded = decoder->decode(stream_id, encoded.value());
    CHECK(decoded.ok() && decoded.value() == fields.value());
    // Whatever the server makes of the list, it answers without crashing.
    (void)validate_connect_request(fields.value());
    (void)response_status(fields.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t selector = data[0];
  const std::uint8_t seed = data[1];
  const ByteSpan content(data + 2, size - 2);
  const bool fin = (selector & 0x80) != 0;
  switch (selector & 0x07) {
    case 0:
      fuzz_frame_reader(content, seed);
      break;
    case 1:
      fuzz_settings(content);
      break;
    case 2:
      fuzz_peer_streams(content);
      break;
    case 3:
      fuzz_client_connect(content, seed, fin);
      break;
    case 4:
      fuzz_server_connect(content, seed, fin, static_cast<std::uint8_t>((selector >> 3) & 0x0f));
      break;
    case 5:
      fuzz_capsules(content, seed);
      break;
    case 6:
      fuzz_datagram(content);
      break;
    case 7:
      fuzz_qpack(content);
      break;
  }
  return 0;
}

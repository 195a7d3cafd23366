/*
 * Drives the client and server ends of a WebTransport CONNECT stream with raw HTTP/3 bytes and
 * checks the events, the state and the response bytes that come back. Input passes through two
 * layers: frames are read first, then the DATA payloads are joined into one run of capsules, so a
 * capsule may cross frames and a frame may cross feeds. A server stream reports a request and then
 * waits for accept() or refuse(); a client stream waits for the response status. Close, refusal
 * and error are final: the tests feed more bytes or a FIN afterwards and expect no further event.
 */
#include <gtest/gtest.h>

#include "bytes.hpp"
#include "chromium_request.hpp"
#include "transport/h3/capsules.hpp"
#include "transport/h3/client_connect_stream.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/server_connect_stream.hpp"
#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {
namespace {

using test::concat;
using test::hex;
using test::kChromiumRequest;
using test::text_bytes;

// Feeds `bytes` in pieces of `step` (FIN with the last piece) and collects every event.
template <class Stream>
auto feed_in_pieces(Stream& stream, ByteSpan bytes, std::size_t step, bool fin) {
  // The call inside decltype is not evaluated; it just names the event container, which differs
  // between client and server streams.
  decltype(stream.feed(bytes, fin)) events;
  // With no bytes the loop below would not run and a FIN on its own would be lost.
  if (bytes.empty()) return stream.feed(bytes, fin);
  // `step` must be at least 1 or the offset would never advance. Twelve bytes in steps of 5 go in
  // as 5, 5 and 2, and the FIN goes with the 2.
  for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
    const std::size_t size = std::min(step, bytes.size() - offset);
    const bool last = offset + size == bytes.size();
    for (auto& event : stream.feed(bytes.subspan(offset, size), fin && last)) {
      events.push_back(std::move(event));
    }
  }
  return events;
}

Bytes headers_frame(const HeaderList& fields) {
  auto frame = build_headers_frame(fields, 0);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // on failure the caller gets empty bytes.
  EXPECT_TRUE(frame);
  return frame ? frame.value() : Bytes{};
}

Bytes data_frame(const Bytes& payload) { return encode_frame(frame_type::kData, payload); }

// The start of a HEADERS frame announcing `length` payload bytes, and a few of them.
Bytes headers_announcing(std::size_t length) {
  // The 100 bytes stay short of the lengths the tests announce, so the frame never completes and
  // the stream can judge it only by its length.
  return concat({hex("01"), encode_varint(length), Bytes(100, 0x41)});
}

// Returns the first event of the asked type, or null. The pointer leads into `events`, which must
// outlive it.
template <class Event, class Events>
const Event* find_event(const Events& events) {
  for (const auto& event : events) {
    if (auto* found = std::get_if<Event>(&event)) return found;
  }
  return nullptr;
}

// ---- Client

// A GREASE frame, an informational response, the 200, then capsules spread over DATA frames:
// Chromium-style GREASE capsule, a drain split across two DATA frames, a close with reason.
const Bytes kServerStream = concat({
    hex("c00000001d53fb2b 03 616263"),
    headers_frame({{":status", "103"}, {"link", "</a>"}}),
    headers_frame(accept_response_fields()),
    data_frame(concat({hex("ca5eaf24abf12a6f 04 01020304"), hex("8000")})),
    data_frame(hex("78ae 00")),
    hex("21 00"),  // a GREASE frame between DATA frames
    encode_close_session_frame(42, "server-bye"),
});

TEST(ClientConnectStream, EstablishesThenReportsDrainAndClose) {
  // Single bytes cut every varint and header, steps of 5 cut at changing places, and the last step
  // feeds it all at once. The GREASE frames, the GREASE capsule and the 103 leave no event, so
  // three remain.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, kServerStream.size()}) {
    ClientConnectStream stream;
    auto events = feed_in_pieces(stream, kServerStream, step, false);
    ASSERT_EQ(events.size(), 3u) << "step " << step;
    auto& established = std::get<SessionEstablished>(events[0]);
    EXPECT_EQ(established.status, 200);
    EXPECT_EQ(established.fields, accept_response_fields());
    EXPECT_TRUE(std::holds_alternative<SessionDraining>(events[1]));
    EXPECT_EQ(std::get<SessionClosed>(events[2]), (SessionClosed{42, "server-bye"}));
    EXPECT_EQ(stream.state(), ClientConnectStream::State::kClosed);
    // A FIN without a close capsule counts as a close with code 0, so after a real close it must
    // not produce a second SessionClosed.
    EXPECT_TRUE(stream.feed({}, true).empty()) << "the peer's FIN adds nothing";
  }
}

TEST(ClientConnectStream, AnyTwoHundredEstablishes) {
  ClientConnectStream stream;
  auto events = stream.feed(headers_frame({{":status", "204"}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionEstablished>(events[0]).status, 204);
  EXPECT_EQ(stream.state(), ClientConnectStream::State::kEstablished);
}

TEST(ClientConnectStream, RefusalCarriesTheStatusText) {
  ClientConnectStream stream;
  // The DATA frame and the FIN behind the 404 must add nothing to the refusal.
  auto events = stream.feed(concat({headers_frame({{":status", "404"}}), hex("00 01 00")}), true);
  ASSERT_EQ(events.size(), 1u);
  const auto& refused = std::get<SessionRefused>(events[0]);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.text, "relay answered status 404");
  EXPECT_EQ(stream.state(), ClientConnectStream::State::kRefused);
}

TEST(ClientConnectStream, FinWithoutCloseCapsuleClosesWithCodeZero) {
  ClientConnectStream stream;
  auto events = stream.feed(headers_frame(accept_response_fields()));
  ASSERT_EQ(events.size(), 1u);
  // The GREASE capsule is empty and complete, so the FIN falls on a capsule boundary and is a
  // clean close. Inside a capsule it would be kMessageError, as the table in ProtocolErrors shows.
  events = stream.feed(data_frame(hex("ca5eaf24abf12a6f 00")), true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionClosed>(events[0]), (SessionClosed{0, ""}));
}

TEST(ClientConnectStream, ProtocolErrors) {
  const Bytes ok = headers_frame(accept_response_fields());
  struct Case {
    const char* why;
    Bytes bytes;
    bool fin;
    std::uint64_t code;
  };
  // The two FIN cases differ by layer. 00 05 01 announces five payload bytes and brings one, so
  // the frame is cut off: kFrameError. 6843 04 00 sits in a complete DATA frame but brings one of
  // its capsule's four bytes: kMessageError. The oversized HEADERS announces 0x100000 bytes, 1
  // MiB, and is refused before any of them come.
  const Case cases[] = {
      {"FIN before a response", hex("21 00"), true, error_code::kRequestIncomplete},
      {"DATA before the response", data_frame(hex("00 00")), false, error_code::kFrameUnexpected},
      {"SETTINGS on the stream", concat({ok, hex("04 00")}), false, error_code::kFrameUnexpected},
      {"PUSH_PROMISE", hex("05 01 00"), false, error_code::kIdError},
      {"FIN inside a frame", concat({ok, hex("00 05 01")}), true, error_code::kFrameError},
      {"FIN inside a capsule", concat({ok, data_frame(hex("6843 04 00"))}), true,
       error_code::kMessageError},
      {"malformed close capsule", concat({ok, data_frame(hex("6843 02 0000"))}), false,
       error_code::kMessageError},
      {"capsule after close", concat({ok, encode_close_session_frame(0), data_frame(hex("2100"))}),
       false, error_code::kMessageError},
      {"unreadable header block", hex("01 03 020080"), false,
       error_code::kQpackDecompressionFailed},
      {"no :status", headers_frame({{"server", "x"}}), false, error_code::kMessageError},
      {"oversized HEADERS", hex("01 c000000000100000"), false, error_code::kExcessiveLoad},
      {"HEADERS above the header list bound", headers_announcing(kDefaultMaxHeaderListSize + 1),
       false, error_code::kExcessiveLoad},
  };
  for (const Case& c : cases) {
    ClientConnectStream stream;
    auto events = stream.feed(c.bytes, c.fin);
    // Searched for rather than taken from the front, since cases that begin with `ok` report the
    // established session first.
    const H3Error* error = find_event<H3Error>(events);
    ASSERT_NE(error, nullptr) << c.why;
    EXPECT_EQ(error->code, c.code) << c.why << ": " << error->text;
    EXPECT_EQ(stream.state(), ClientConnectStream::State::kFailed);
    // `ok` would establish a fresh stream, so silence here shows that the failed state holds.
    EXPECT_TRUE(stream.feed(ok).empty()) << "nothing after an error";
  }
}

// ---- Server

// Chromium's HEADERS and the GREASE capsule it writes right after them.
Bytes chromium_opening() {
  // 32 is the capsule length, 50, which the resize below fills, so the capsule is complete.
  Bytes grease = hex("ca5eaf24abf12a6f 32");
  grease.resize(grease.size() + 50, 0x77);
  return concat({headers_frame(kChromiumRequest), data_frame(grease)});
}

TEST(ServerConnectStream, ChromiumRequestThenAcceptThenClose) {
  const Bytes opening = chromium_opening();
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, opening.size()}) {
    ServerConnectStream stream(0);
    auto events = feed_in_pieces(stream, opening, step, false);
    // The GREASE capsule arrives before accept() and is taken in without an event.
    ASSERT_EQ(events.size(), 1u) << "step " << step;
    // A reference into `events`, valid only until `events` is assigned again for the close below.
    const ConnectRequest& request = std::get<RequestReceived>(events[0]).request;
    EXPECT_EQ(request.path, "/wt?x=1");
    EXPECT_EQ(request.origin, "http://127.0.0.1:18080");
    EXPECT_EQ(stream.state(), ServerConnectStream::State::kRequestReceived);

    auto response = stream.accept();
    ASSERT_TRUE(response);
    EXPECT_EQ(response.value(), build_accept_response().value());
    EXPECT_EQ(stream.state(), ServerConnectStream::State::kAccepted);
    EXPECT_FALSE(stream.accept()) << "only once";

    // Chromium's wt.close({closeCode: 7, reason: 'bye'}), then FIN.
    events = feed_in_pieces(stream, hex("00 0a 68 43 07 00 00 00 07 62 79 65"), step, true);
    // The close capsule and the FIN arrive together but report one close.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<SessionClosed>(events[0]), (SessionClosed{7, "bye"}));
    EXPECT_EQ(stream.state(), ServerConnectStream::State::kClosed);
  }
}

TEST(ServerConnectStream, DrainAndFinAfterAccept) {
  ServerConnectStream stream(4);
  ASSERT_EQ(stream.feed(headers_frame(connect_request_fields("relay", "/r"))).size(), 1u);
  ASSERT_TRUE(stream.accept());
  // No close capsule comes in this test: the drain leaves the session open, and the FIN then ends
  // it with code 0.
  auto events = stream.feed(encode_drain_session_frame());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionDraining>(events[0]));
  events = stream.feed({}, true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionClosed>(events[0]), (SessionClosed{0, ""}));
}

TEST(ServerConnectStream, MalformedRequestIsRefusedWithItsStatus) {
  HeaderList get = connect_request_fields("relay", "/r");
  // Relies on connect_request_fields putting the method first; the 405 expected below answers the
  // method.
  get[0].value = "GET";
  ServerConnectStream stream(0);
  auto events = stream.feed(concat({headers_frame(get), data_frame(hex("21 00"))}));
  ASSERT_EQ(events.size(), 1u);
  const auto& refusal = std::get<RequestRefusal>(events[0]);
  EXPECT_EQ(refusal.status, 405);
  // The stream has already refused the request by itself, so accept() fails, while refuse() still
  // supplies the response to send.
  EXPECT_FALSE(stream.accept());
  auto response = stream.refuse(refusal.status);
  ASSERT_TRUE(response);
  EXPECT_EQ(response.value(), build_refusal_response(405).value());
  EXPECT_TRUE(stream.feed(encode_close_session_frame(0), true).empty());
}

TEST(ServerConnectStream, RoutingRefusalStopsTheStream) {
  ServerConnectStream stream(0);
  // The stream takes the unknown path as a sound request; the 404 is the caller's decision, passed
  // in through refuse().
  ASSERT_EQ(stream.feed(headers_frame(connect_request_fields("relay", "/nowhere"))).size(), 1u);
  auto response = stream.refuse(404);
  ASSERT_TRUE(response);
  EXPECT_EQ(stream.state(), ServerConnectStream::State::kRefused);
  EXPECT_TRUE(stream.feed(encode_close_session_frame(0), true).empty());
}

TEST(ServerConnectStream, ProtocolErrors) {
  const Bytes request = headers_frame(connect_request_fields("relay", "/r"));
  struct Case {
    const char* why;
    Bytes bytes;
    bool fin;
    std::uint64_t code;
  };
  // The cases never call accept(), so capsules behind the request are parsed and judged before it
  // is answered. The block 00 is one byte, shorter than the two-byte prefix a QPACK field section
  // starts with. 4405 announces 1029 bytes, the four of the code and 1025 of message, one over the
  // limit.
  const Case cases[] = {
      {"FIN before a request", {}, true, error_code::kRequestIncomplete},
      {"DATA before the request", data_frame(hex("00 00")), false, error_code::kFrameUnexpected},
      {"GOAWAY on the stream", concat({request, hex("07 01 00")}), false,
       error_code::kFrameUnexpected},
      {"unreadable header block", hex("01 01 00"), false, error_code::kQpackDecompressionFailed},
      {"capsule after close", concat({request, data_frame(hex("6843 04 00000000 21 00"))}), false,
       error_code::kMessageError},
      {"close message too long", concat({request, data_frame(hex("6843 4405 00000000"))}), false,
       error_code::kMessageError},
  };
  for (const Case& c : cases) {
    ServerConnectStream stream(0);
    auto events = stream.feed(c.bytes, c.fin);
    const H3Error* error = find_event<H3Error>(events);
    ASSERT_NE(error, nullptr) << c.why;
    EXPECT_EQ(error->code, c.code) << c.why << ": " << error->text;
  }
}

// A request head above the bound is this request's matter alone: it is refused with 431, whether
// its frame announces too much or its fields decode to too much, and nothing more is read.
TEST(ServerConnectStream, RequestHeadsAboveTheBoundAreRefusedWith431) {
  // The 600 added fields count 600 * (1 + 1 + 32) = 20400 bytes once decoded.
  HeaderList many_small = kChromiumRequest;
  // Each field counts its name, its value and 32 bytes: far more decoded than encoded.
  for (int i = 0; i < 600; ++i) many_small.push_back({"x", "y"});
  const Bytes small_frame = headers_frame(many_small);
  // Keeps the third case honest: its frame must pass the check on announced length, so that the
  // decoded size is what gets it refused.
  ASSERT_LT(small_frame.size(), kDefaultMaxHeaderListSize);
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"frame announcing more than the bound", headers_announcing(kDefaultMaxHeaderListSize + 1)},
      {"frame announcing 2^30 bytes", hex("01 c000000040000000")},
      {"fields decoding to more than the bound", small_frame},
  };
  for (const auto& c : cases) {
    ServerConnectStream stream(0);
    auto events = stream.feed(c.bytes);
    ASSERT_EQ(events.size(), 1u) << c.why;
    // The client reports the same excess as an H3Error with kExcessiveLoad; the server must give a
    // RequestRefusal, which can still be answered.
    const auto* refusal = std::get_if<RequestRefusal>(&events[0]);
    ASSERT_NE(refusal, nullptr) << c.why;
    EXPECT_EQ(refusal->status, 431) << c.why;
    EXPECT_EQ(stream.state(), ServerConnectStream::State::kRefused) << c.why;
    // These bytes are a DATA frame cut off within its length, which with a FIN would be an error
    // on a stream still being read.
    EXPECT_TRUE(stream.feed(hex("00 ff ff ff"), true).empty()) << c.why << ": nothing more read";
    EXPECT_TRUE(stream.refuse(431)) << c.why;
  }
}

// A header block may be as large as the header list it decodes to; only beyond that is the
// frame refused, on its announced length.
TEST(ConnectStreams, HeadersUpToTheHeaderListBoundAreReadOn) {
  // Exactly at the bound, one byte less than the refused cases above. Only 100 payload bytes are
  // there, so both streams report nothing and keep waiting for the rest.
  const Bytes at_bound = headers_announcing(kDefaultMaxHeaderListSize);
  ServerConnectStream server(0);
  EXPECT_TRUE(server.feed(at_bound).empty());
  EXPECT_EQ(server.state(), ServerConnectStream::State::kAwaitingRequest);
  ClientConnectStream client;
  EXPECT_TRUE(client.feed(at_bound).empty());
  EXPECT_EQ(client.state(), ClientConnectStream::State::kAwaitingResponse);
}

}  // namespace
}  // namespace torvane::transport::h3

/*
 * Covers both ends of the WebTransport CONNECT exchange: the client's request and its reading of
 * the response status, then the server's validation and its accept or refusal reply. Built frames
 * are decoded again through FrameReader and decode_header_block and compared as header lists, so
 * most checks do not depend on whether the encoder picks Huffman or plain literals. Hand-written
 * frames take the same path, as a check that does not rest on our encoder.
 * validate_connect_request returns a variant holding either the accepted ConnectRequest or a
 * RequestRefusal with status and text.
 */
#include "transport/h3/request.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "chromium_request.hpp"
#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {
namespace {

using test::hex;
using test::kChromiumRequest;
using test::to_hex;

// The one HEADERS frame in `bytes`, its payload decoded.
HeaderList decode_headers_frame(ByteSpan bytes) {
  FrameReader reader;
  // next advances this function's own copy of the span, so the caller's is untouched, and an empty
  // `bytes` afterwards proves that nothing follows the frame.
  auto item = reader.next(bytes);
  EXPECT_TRUE(item && item.value());
  // A failed EXPECT does not leave the function, so return before the item is dereferenced. ASSERT
  // is no option here because it needs a function returning void.
  if (!item || !item.value()) return {};
  EXPECT_EQ(item.value()->type, frame_type::kHeaders);
  EXPECT_TRUE(bytes.empty()) << "one frame only";
  auto fields = decode_header_block(item.value()->payload);
  EXPECT_TRUE(fields) << fields.error().text;
  return fields ? fields.value() : HeaderList{};
}

const HeaderList kExpectedRequest = {
    {":method", "CONNECT"}, {":scheme", "https"},          {":authority", "127.0.0.1:4433"},
    {":path", "/relay"},    {":protocol", "webtransport"}, {"sec-webtransport-http3-draft02", "1"},
};

// The length 4056 is a two-byte varint for 86 payload bytes. cf and d7 are static entries 15 and
// 23, :method CONNECT and :scheme https; 27 02 opens a literal name of 7 + 2 = 9 bytes,
// ":protocol".
TEST(ClientRequest, ReferenceConnectFrameDecodesToTheSixFields) {
  // Written by hand without Huffman and checked against another QPACK decoder.
  const Bytes reference = hex(
      "0140560000cfd7500e3132372e302e302e313a3434333351062f72656c617927023a70726f746f636f6c0c776562"
      "7472616e73706f727427177365632d7765627472616e73706f72742d68747470332d647261667430320131");
  EXPECT_EQ(decode_headers_frame(reference), kExpectedRequest);
}

TEST(ClientRequest, OurConnectFrameDecodesToTheSameSixFields) {
  auto frame = build_connect_request("127.0.0.1:4433", "/relay");
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(decode_headers_frame(frame.value()), kExpectedRequest);
  // The unencoded list is checked as well, since the server tests below start from it.
  EXPECT_EQ(connect_request_fields("127.0.0.1:4433", "/relay"), kExpectedRequest);
}

TEST(ClientRequest, KeepsQueryAndBracketedHosts) {
  auto frame = build_connect_request("[::1]:443", "/p?q=1&r");
  ASSERT_TRUE(frame);
  const HeaderList fields = decode_headers_frame(frame.value());
  // This must stop the test on a short list, or the indexing below would run out of range. Index 2
  // is :authority and 3 is :path.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[2].value, "[::1]:443");
  EXPECT_EQ(fields[3].value, "/p?q=1&r");
}

// Both parts must be non-empty, the path must start with a slash, and CR or LF in it is refused.
TEST(ClientRequest, RefusesUnusableAuthorityOrPath) {
  EXPECT_FALSE(build_connect_request("", "/"));
  EXPECT_FALSE(build_connect_request("h", ""));
  EXPECT_FALSE(build_connect_request("h", "relay"));
  EXPECT_FALSE(build_connect_request("h", "/a\r\nx: y"));
}

TEST(ClientResponse, StatusOfWellFormedAndMalformedResponses) {
  EXPECT_EQ(response_status({{":status", "200"}}).value(), 200);
  EXPECT_EQ(response_status({{":status", "404"}, {"server", "x"}}).value(), 404);
  // A valid :status has exactly three digits, appears once, precedes the regular fields and is the
  // sole pseudo-header. "2x0" has the right length but is not a number.
  const HeaderList malformed[] = {
      {},
      {{"server", "x"}},
      {{":status", "20"}},
      {{":status", "2000"}},
      {{":status", "2x0"}},
      {{":status", "200"}, {":status", "200"}},
      {{"server", "x"}, {":status", "200"}},
      {{":status", "200"}, {":path", "/"}},
  };
  for (const HeaderList& fields : malformed) {
    // The empty list has no first field to print.
    EXPECT_FALSE(response_status(fields)) << (fields.empty() ? "empty" : fields[0].value);
  }
  EXPECT_EQ(refused_status_text(404), "relay answered status 404");
}

TEST(ServerRequest, AcceptsChromiumsConnectWithItsPageOrigin) {
  // Through nghttp3's encoder and our decoder, as it would arrive.
  auto block = encode_header_block(kChromiumRequest);
  ASSERT_TRUE(block);
  auto decoded = decode_header_block(block.value());
  ASSERT_TRUE(decoded);

  auto checked = validate_connect_request(decoded.value());
  auto* request = std::get_if<ConnectRequest>(&checked);
  // The streamed message is evaluated only if the assertion fails, which is when the variant holds
  // the refusal that std::get asks for.
  ASSERT_NE(request, nullptr) << std::get<RequestRefusal>(checked).text;
  EXPECT_EQ(request->protocol, "webtransport");
  EXPECT_EQ(request->authority, "127.0.0.1:14433");
  EXPECT_EQ(request->path, "/wt?x=1");
  EXPECT_EQ(request->origin, "http://127.0.0.1:18080");
  EXPECT_EQ(request->fields, kChromiumRequest);
}

TEST(ServerRequest, AcceptsOurOwnRequestAndTheNewerProtocolToken) {
  auto ours = validate_connect_request(connect_request_fields("relay:443", "/r"));
  ASSERT_TRUE(std::holds_alternative<ConnectRequest>(ours));
  // Our field list has no origin, and the request must record it as absent.
  EXPECT_FALSE(std::get<ConnectRequest>(ours).origin);

  HeaderList newer = connect_request_fields("relay:443", "/r");
  newer[4].value = "webtransport-h3";
  auto checked = validate_connect_request(newer);
  ASSERT_TRUE(std::holds_alternative<ConnectRequest>(checked));
  EXPECT_EQ(std::get<ConnectRequest>(checked).protocol, "webtransport-h3");
}

TEST(ServerRequest, RefusesMalformedOrForeignRequests) {
  const HeaderList good = connect_request_fields("relay:443", "/r");
  struct Case {
    const char* why;
    HeaderList fields;
    int status;
  };
  // `with` and `without` edit a copy of `good`, so a case differs from an accepted request in one
  // respect. Indexes 0 to 4 are :method, :scheme, :authority, :path and :protocol; 5 is the
  // regular field.
  auto with = [&](std::size_t index, HeaderField field) {
    HeaderList fields = good;
    fields[index] = std::move(field);
    return fields;
  };
  auto without = [&](std::size_t index) {
    HeaderList fields = good;
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(index));
    return fields;
  };
  // Swapping 4 and 5 puts :protocol behind the regular field.
  HeaderList pseudo_after_regular = good;
  std::swap(pseudo_after_regular[4], pseudo_after_regular[5]);
  // The second :path goes in at index 4, still ahead of the regular field, so the refusal is due
  // to the duplicate and not to the order.
  HeaderList duplicate_path = good;
  duplicate_path.insert(duplicate_path.begin() + 4, {":path", "/other"});
  HeaderList unknown_pseudo = good;
  unknown_pseudo.insert(unknown_pseudo.begin(), {":status", "200"});

  // A wrong method gives 405; the other rows, a missing method included, give 400.
  const Case cases[] = {
      {"GET", with(0, {":method", "GET"}), 405},
      {"no method", without(0), 400},
      {"http scheme", with(1, {":scheme", "http"}), 400},
      {"no scheme", without(1), 400},
      {"empty authority", with(2, {":authority", ""}), 400},
      {"no authority", without(2), 400},
      {"empty path", with(3, {":path", ""}), 400},
      {"no path", without(3), 400},
      {"websocket", with(4, {":protocol", "websocket"}), 400},
      {"plain CONNECT", without(4), 400},
      {"uppercase name", with(5, {"Sec-Webtransport-Http3-Draft02", "1"}), 400},
      {"control character", with(5, {"x-a", "a\nb"}), 400},
      {"pseudo after regular", pseudo_after_regular, 400},
      {"duplicate pseudo", duplicate_path, 400},
      {"unknown pseudo", unknown_pseudo, 400},
  };
  for (const Case& c : cases) {
    auto checked = validate_connect_request(c.fields);
    auto* refusal = std::get_if<RequestRefusal>(&checked);
    ASSERT_NE(refusal, nullptr) << c.why;
    EXPECT_EQ(refusal->status, c.status) << c.why;
    EXPECT_FALSE(refusal->text.empty());
  }
}

TEST(ServerResponse, AcceptDecodesToStatusAndDraftHeader) {
  const HeaderList expected = {{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}};
  EXPECT_EQ(accept_response_fields(), expected);

  auto ours = build_accept_response();
  ASSERT_TRUE(ours) << ours.error().text;
  EXPECT_EQ(decode_headers_frame(ours.value()), expected);
  // The static-table part is fixed: HEADERS, length, RIC 0, Base 0, :status 200.
  EXPECT_EQ(ours.value()[0], 0x01);
  // Byte 1, the length, is not compared because it depends on the string coding. It is a single
  // byte as long as the payload stays under 64, which puts the payload at offset 2; the plain
  // reference below has 0x29 = 41.
  EXPECT_EQ(to_hex(ByteSpan(ours.value()).subspan(2, 3)), "0000d9");

  // The reference bytes (plain literals) mean the same.
  const Bytes reference =
      hex("01290000d927157365632d7765627472616e73706f72742d68747470332d64726166740764726166743032");
  EXPECT_EQ(decode_headers_frame(reference), expected);
}

TEST(ServerResponse, RefusalsCarryOnlyTheirStatus) {
  for (int status : {400, 403, 404, 405, 429, 500, 503}) {
    auto frame = build_refusal_response(status);
    ASSERT_TRUE(frame) << status;
    EXPECT_EQ(decode_headers_frame(frame.value()),
              (HeaderList{{":status", std::to_string(status)}}));
  }
  // 200 is no refusal, and 99 and 600 lie outside the range of HTTP status codes, so no frame is
  // built.
  EXPECT_FALSE(build_refusal_response(200));
  EXPECT_FALSE(build_refusal_response(99));
  EXPECT_FALSE(build_refusal_response(600));
}

}  // namespace
}  // namespace torvane::transport::h3

/*
 * Checks the JSON control messages both ways: the exact bytes of an outgoing Assigned datagram,
 * and the reading of Register and Heartbeat into a variant of request types. An outgoing datagram
 * is one zero byte followed by compact JSON, while the parser is handed the JSON alone. Free
 * spacing and unknown members are tolerated, but a wrong type, a bad MAC or trailing text gives no
 * request at all.
 */
#include "relay/control_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace torvane::relay {
namespace {

// The span only borrows the text, so the text has to outlive the use of the result.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ControlMessages, AssignedIsExactBytes) {
  const auto datagram = make_assigned({10, 0, 0, 2});
  ASSERT_FALSE(datagram.empty());
  EXPECT_EQ(datagram[0], 0x00);
  EXPECT_EQ(std::string(datagram.begin() + 1, datagram.end()),
            R"({"type":"Assigned","ip":[10,0,0,2]})");
  const auto wide = make_assigned({255, 0, 100, 9});
  EXPECT_EQ(std::string(wide.begin() + 1, wide.end()), R"({"type":"Assigned","ip":[255,0,100,9]})");
}

TEST(ControlMessages, ReadsRegister) {
  const char* cases[] = {
      R"({"type":"Register","mac":[82,84,0,10,255,1]})",
      R"({ "type" : "Register" , "mac" : [ 82, 84, 0, 10, 255, 1 ] })",
      R"({"mac":[82,84,0,10,255,1],"type":"Register","extra":{"x":[1,2]}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto request = parse_control_request(bytes(text));
    ASSERT_TRUE(request);
    const auto* registration = std::get_if<RegisterRequest>(&*request);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->mac, (MacAddress{82, 84, 0, 10, 255, 1}));
  }
}

TEST(ControlMessages, ReadsHeartbeat) {
  for (const char* text : {R"({"type":"Heartbeat"})", R"({"type":"Heartbeat","seq":3})"}) {
    SCOPED_TRACE(text);
    const auto request = parse_control_request(bytes(text));
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<HeartbeatRequest>(*request));
  }
}

TEST(ControlMessages, RejectsMalformed) {
  // 18446744073709551617 is 2^64 + 1, which would wrap to a valid 1 in 64 bits. The explicit
  // length of 21 keeps the embedded NUL and the two characters behind it; without it the view
  // would end at the NUL.
  const std::string_view cases[] = {
      "",
      "{",
      "null",
      "[]",
      R"("Register")",
      R"({})",
      R"({"type":5})",
      R"({"type":"Assigned","ip":[10,0,0,2]})",
      R"({"type":"register","mac":[1,2,3,4,5,6]})",
      R"({"type":"Register"})",
      R"({"type":"Register","mac":null})",
      R"({"type":"Register","mac":[1,2,3,4,5]})",
      R"({"type":"Register","mac":[1,2,3,4,5,6,7]})",
      R"({"type":"Register","mac":[1,2,3,4,5,256]})",
      R"({"type":"Register","mac":[1,2,3,4,5,-1]})",
      R"({"type":"Register","mac":[1,2,3,4,5,1.5]})",
      R"({"type":"Register","mac":[1,2,3,4,5,"6"]})",
      R"({"type":"Register","mac":[1,2,3,4,5,true]})",
      R"({"type":"Register","mac":[1,2,3,4,5,18446744073709551617]})",
      R"({"type":"Register","mac":"52:54:00:00:00:01"})",
      R"({"type":"Register","mac":[1,2,3,4,5,6]} trailing)",
      std::string_view("{\"type\":\"Heartbeat\x00\"}", 21),
      "{\"type\":\"Heart\xff\xfe\"}",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_control_request(bytes(text)));
  }
}

}  // namespace
}  // namespace torvane::relay

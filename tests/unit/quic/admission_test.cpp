// The admission decision for a new client's Initial, case by case.

#include "transport/quic/admission.hpp"

#include <gtest/gtest.h>

namespace torvane::transport::quic::detail {
namespace {

// One row of the table. The counts are given by position, and the rows show the order: handshakes
// under way, connections, then the same two for the client's own source. So {1, 20, 0, 16} is a
// source holding 16 of the server's 20 connections.
struct Case {
  const char* what;
  AdmissionLimits limits;
  AdmissionCounts counts;
  bool validated;
  Admission expected;
};

// A retry_threshold of nullopt turns Retry off, and 0 in a per-source field means no bound, which
// is why a source with 200 handshakes and 4000 connections still gets in under these limits.
constexpr AdmissionLimits kOpen{.max_handshaking = 256,
                                .max_connections = 4096,
                                .retry_threshold = std::nullopt,
                                .max_handshakes_per_source = 0,
                                .max_connections_per_source = 0};
// Limits are reached at equality: with 64 handshakes under way an unvalidated client is already
// sent a Retry, and with 256 even a validated one is dropped.
constexpr AdmissionLimits kGuarded{.max_handshaking = 256,
                                   .max_connections = 4096,
                                   .retry_threshold = 64,
                                   .max_handshakes_per_source = 8,
                                   .max_connections_per_source = 16};

// A source at one of its bounds gets a Retry while its address is unproven. Once validated, the
// two bounds part ways: at its handshakes it is dropped, and the client's own retransmission tries
// again later; at its connections it is refused outright. With Retry off, an unvalidated source at
// its connections is dropped, since a refusal would answer an address nobody has proven.
TEST(Admission, DecidesEachInitialFromTheCounts) {
  const Case cases[] = {
      {"room everywhere", kGuarded, {10, 100, 1, 2}, false, Admission::kAccept},
      {"no bounds set, room", kOpen, {255, 4095, 200, 4000}, false, Admission::kAccept},
      {"server full: nothing answered", kGuarded, {0, 4096, 0, 0}, true, Admission::kDrop},
      {"handshake places full, no Retry", kOpen, {256, 300, 0, 0}, false, Admission::kDrop},
      {"pressure: unvalidated gets a Retry", kGuarded, {64, 300, 0, 0}, false, Admission::kRetry},
      {"pressure: validated gets in", kGuarded, {200, 300, 0, 0}, true, Admission::kAccept},
      {"places full: validated waits", kGuarded, {256, 300, 0, 0}, true, Admission::kDrop},
      {"Retry always",
       {.max_handshaking = 256,
        .max_connections = 4096,
        .retry_threshold = 0,
        .max_handshakes_per_source = 0,
        .max_connections_per_source = 0},
       {0, 0, 0, 0},
       false,
       Admission::kRetry},
      {"source at its handshakes: Retry first", kGuarded, {1, 10, 8, 8}, false, Admission::kRetry},
      {"validated source at its handshakes: waits",
       kGuarded,
       {1, 10, 8, 8},
       true,
       Admission::kDrop},
      {"source at its connections: Retry first",
       kGuarded,
       {1, 20, 0, 16},
       false,
       Admission::kRetry},
      {"validated source at its connections: refused",
       kGuarded,
       {1, 20, 0, 16},
       true,
       Admission::kRefuse},
      {"source at its connections, no Retry: dropped, never refused",
       {.max_handshaking = 256,
        .max_connections = 4096,
        .retry_threshold = std::nullopt,
        .max_handshakes_per_source = 0,
        .max_connections_per_source = 16},
       {1, 20, 0, 16},
       false,
       Admission::kDrop},
      {"source just under its bounds", kGuarded, {1, 20, 7, 15}, false, Admission::kAccept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_admission(c.limits, c.counts, c.validated), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace torvane::transport::quic::detail

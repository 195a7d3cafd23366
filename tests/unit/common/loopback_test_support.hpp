#pragma once

// What the QUIC and WebTransport tests share: payload helpers, and a fixture with one io_context,
// a freshly generated server certificate and helpers that run the loop until something happened.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/tls/certificate.hpp"

namespace torvane::test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The bytes a stream delivered so far, and whether its FIN came.
struct ReceivedStream {
  Bytes bytes;
  bool fin = false;
};

class LoopbackTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    auto certificate = transport::tls::ServerCertificate::generate();
    ASSERT_TRUE(certificate.ok()) << certificate.error().text;
    certificate_.emplace(std::move(certificate.value()));
  }

  // Runs the loop until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Runs the loop for a while regardless: for checks that something does *not* happen.
  void run_for(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) io_.run_one_until(deadline);
  }

  // Declared first, so the servers and connections of the derived fixtures go before them.
  asio::io_context io_;
  std::optional<transport::tls::ServerCertificate> certificate_;
};

}  // namespace torvane::test_support

/*
 * Shared base for the reassembly tests: chunk builds a view over a payload the fixture stores, and
 * add hands it to a table together with the current test time, which stands still until advance is
 * called.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string_view>

#include "protocol/reassembly.hpp"

namespace torvane::protocol::testing_support {

// Keeps the payloads alive for the views handed to the table, and a clock that only tests move.
class ReassemblyTest : public ::testing::Test {
 protected:
  using Clock = ReassemblyTable::Clock;

  ChunkView chunk(std::uint16_t id, std::uint8_t index, std::uint8_t count, Bytes payload) {
    // Growing a deque at its end leaves earlier elements in place, so views from previous calls
    // stay valid until the fixture is destroyed.
    const Bytes& stored = payloads_.emplace_back(std::move(payload));
    return ChunkView{.frame_id = id, .index = index, .count = count, .payload = stored};
  }

  ChunkView chunk(std::uint16_t id, std::uint8_t index, std::uint8_t count, std::string_view text) {
    return chunk(id, index, count, Bytes(text.begin(), text.end()));
  }

  std::optional<ReassembledFrame> add(ReassemblyTable& table, const ChunkView& view) {
    return table.add(view, now_);
  }

  void advance(Clock::duration by) { now_ += by; }

  static Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  Clock::time_point now_{std::chrono::hours(1)};

 private:
  std::deque<Bytes> payloads_;
};

}  // namespace torvane::protocol::testing_support

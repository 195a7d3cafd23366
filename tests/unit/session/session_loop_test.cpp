// The session loop, run in the real worker against the fake network: registration, heartbeats,
// draining the OutboundQueue, dispatching what the relay sends, and the ways a session ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

// Outbound vectors the tests recognise: a Frame datagram carrying a two-byte number.
Bytes numbered(std::size_t n) {
  return {0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::vector<Datagram> numbered_range(std::size_t first, std::size_t last) {
  std::vector<Datagram> out;
  for (std::size_t n = first; n < last; ++n) out.push_back(numbered(n));
  return out;
}

// Takes from the InboundQueue as JavaScript would, in batches, until `count` frames are in
// `taken` or 10 s have passed.
void take_until(ChannelReceiver& receiver, std::size_t count, std::vector<Bytes>& taken) {
  std::vector<Bytes> batch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    (void)receiver.take_batch(100, batch);
    taken.insert(taken.end(), batch.begin(), batch.end());
    if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<Datagram> without_control(const std::vector<Datagram>& sent) {
  std::vector<Datagram> out;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
               [](const Datagram& d) { return d.empty() || d[0] != 0x00; });
  return out;
}

std::size_t heartbeats_in(const std::vector<Datagram>& sent) {
  return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), protocol::make_heartbeat()));
}

using SessionLoopTest = WorkerTest;

TEST_F(SessionLoopTest, RegistersThenSendsTheFirstHeartbeatAtOnce) {
  timing.heartbeat_period = std::chrono::hours(1);
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 2));
  sync(*link);
  // A period of an hour still gives a first heartbeat right away, and only that one.
  EXPECT_EQ(link->sent(),
            (std::vector<Datagram>{protocol::make_register(mac), protocol::make_heartbeat()}));
  EXPECT_EQ(log().count("[WebTransport] Heartbeat sent"), 1u);
  const auto lines = log().lines();
  const auto heartbeat_line = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
    return l.text == "[WebTransport] Heartbeat sent";
  });
  ASSERT_NE(heartbeat_line, lines.end());
  EXPECT_EQ(heartbeat_line->level, spdlog::level::trace);
}

TEST_F(SessionLoopTest, HeartbeatsFollowEveryPeriodFromTheStartOfTheSession) {
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(eventually([&] { return heartbeats_in(link->sent()) >= 5; }));
  const auto sent = link->sent();
  const auto times = link->send_times();
  ASSERT_EQ(sent[0], protocol::make_register(mac));
  // Tick k is due k periods after the timer was made, which was after the registration.
  std::size_t k = 0;
  for (std::size_t i = 1; i < sent.size() && k < 5; ++i) {
    if (sent[i] != protocol::make_heartbeat()) continue;
    EXPECT_GE(times[i] - times[0], timing.heartbeat_period * static_cast<int>(k)) << "tick " << k;
    ++k;
  }
}

TEST_F(SessionLoopTest, VectorsQueuedBeforeTheSessionGoOutInQueueOrder) {
  for (std::size_t n = 0; n < 300; ++n) outbound.sender.push(numbered(n));
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= 300; }));
  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 300));
}

// Each queued datagram reaches the connection as a buffer of its own with the transport's
// headroom in front, allocated once at its final size, so the transport writes its prefix there
// instead of copying the payload. Registration and heartbeats go as plain payloads.
TEST_F(SessionLoopTest, QueuedDatagramsReachTheConnectionBehindTheHeadroom) {
  outbound_headroom = 8;
  timing.heartbeat_period = std::chrono::hours(1);
  const std::vector<Bytes> queued{numbered(1), Bytes(951, 0x5a), numbered(2)};
  for (const Bytes& datagram : queued) outbound.sender.push(datagram);
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= queued.size(); }));
  EXPECT_EQ(without_control(link->sent()), queued);
  const auto shapes = link->buffer_shapes();
  ASSERT_EQ(shapes.size(), queued.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(shapes[i].headroom, 8u) << i;
    EXPECT_EQ(shapes[i].size, 8 + queued[i].size()) << i;
    EXPECT_EQ(shapes[i].capacity, shapes[i].size) << i;
  }
}

// A drain sends a batch per turn: what the relay sends and the heartbeat are handled while a
// queue far longer than a batch drains, not after it.
TEST_F(SessionLoopTest, ADrainYieldsToReceivingAndTheHeartbeat) {
  // Far more than one batch, and few enough for a sanitizer build to drain in time.
  constexpr std::size_t kQueued = 4'000;
  timing.heartbeat_period = std::chrono::hours(1);  // one heartbeat, due at once
  for (std::size_t n = 0; n < kQueued; ++n) outbound.sender.push(numbered(n));
  auto link = network->accept_next_connect();
  link->deliver({0x01, 0x42});  // waiting before the first turn
  // For every datagram sent: whether the received frame had reached the inbound queue by then.
  auto frame_seen_at = std::make_shared<std::vector<bool>>();
  link->after_each_send(
      [this, frame_seen_at] { frame_seen_at->push_back(inbound.receiver.size() > 0); });
  start();
  ASSERT_TRUE(eventually([&] { return link->sent_count() >= kQueued; }));
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= kQueued; }));
  sync(*link);
  const auto sent = link->sent();
  const auto heartbeat = std::find(sent.begin(), sent.end(), protocol::make_heartbeat());
  const auto last = std::find(sent.begin(), sent.end(), numbered(kQueued - 1));
  ASSERT_NE(heartbeat, sent.end());
  EXPECT_LT(heartbeat, last) << "the heartbeat waited for the whole queue";
  const auto seen = std::find(frame_seen_at->begin(), frame_seen_at->end(), true);
  ASSERT_NE(seen, frame_seen_at->end());
  EXPECT_LT(static_cast<std::size_t>(seen - frame_seen_at->begin()), kQueued)
      << "the received frame waited for the whole queue";
}

TEST_F(SessionLoopTest, AQueueKeptFullDoesNotKeepTheSessionFromWhatTheRelaySends) {
  // JavaScript refills the queue as fast as the drain empties it, so it is never empty. Were a
  // drain to chase what is added while it runs, it would never end and the relay's datagram
  // would never be handled. The refill stops once the frame is through, or at the cap.
  constexpr std::size_t kCap = 1'000'000;
  for (std::size_t n = 0; n < 10; ++n) outbound.sender.push(numbered(n));
  auto link = network->accept_next_connect();
  // Shared with the hook, which may still run during teardown.
  auto next = std::make_shared<std::size_t>(10);
  FakeLink* relay = link.get();  // the hook lives in the link
  link->after_each_send([this, next, relay] {
    if (*next == 10) relay->deliver({0x01, 0x42});  // on the first send: Register
    if (inbound.receiver.size() > 0 || *next >= kCap) return;
    outbound.sender.push(numbered((*next)++ % 65536));
  });
  start();
  ASSERT_TRUE(eventually([&] { return inbound.receiver.size() > 0; }));
  EXPECT_LT(*next, kCap) << "the frame waited until the refill stopped";
  EXPECT_EQ(inbound.receiver.try_take().item, (Bytes{0x42}));
  const auto data = without_control(link->sent());
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], numbered(i % 65536)) << i;
}

// The connection says how much it takes; the session sends no more than that, and what it holds
// back goes out, in order, once the connection has room again.
TEST_F(SessionLoopTest, TakesOnlyWhatTheConnectionHasRoomForAndKeepsTheRestInOrder) {
  timing.heartbeat_period = std::chrono::hours(1);
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 2));  // Register and the first heartbeat
  link->limit_room(0);
  for (std::size_t n = 0; n < 100; ++n) outbound.sender.push(numbered(n));
  sync(*link);  // the loop has turned with the queue full and no room
  EXPECT_TRUE(without_control(link->sent()).empty());

  link->grant_room(30);
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= 30; }));
  sync(*link);
  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 30));
  EXPECT_EQ(link->room(), 0u);

  link->grant_room(1000);
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= 100; }));
  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 100));
  EXPECT_EQ(link->dropped_beyond_room(), 0u);
  EXPECT_TRUE(shared->connected);
}

TEST_F(SessionLoopTest, AFrameQueuedIntoAnIdleSessionIsSentWithoutAnyTimerDue) {
  timing.heartbeat_period = std::chrono::hours(1);
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 2));
  sync(*link);  // idle now: nothing queued, no timer due for an hour
  for (std::size_t round = 0; round < 5; ++round) {
    outbound.sender.push(numbered(round));
    ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() > round; }))
        << "frame " << round << " was not sent";
  }
  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 5));
}

TEST_F(SessionLoopTest, VectorsQueuedDuringTheSessionAreSentInOrder) {
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 1));
  for (std::size_t n = 0; n < 50; ++n) outbound.sender.push(numbered(n));
  ASSERT_TRUE(eventually([&] { return without_control(link->sent()).size() >= 50; }));
  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 50));
}

TEST_F(SessionLoopTest, SendFailureMidDrainDropsThatVectorAndTheRestGoFirstNextSession) {
  for (std::size_t n = 0; n < 10; ++n) outbound.sender.push(numbered(n));
  auto first = network->accept_next_connect();
  first->refuse_once(numbered(4), "datagram too large");
  auto second = network->accept_next_connect();
  start();
  ASSERT_TRUE(eventually([&] { return without_control(second->sent()).size() >= 5; }));

  EXPECT_EQ(without_control(first->sent()), numbered_range(0, 4));
  EXPECT_EQ(first->refused(), (std::vector<Datagram>{numbered(4)}));
  const auto second_sent = second->sent();
  EXPECT_EQ(second_sent[0], protocol::make_register(mac));
  EXPECT_EQ(without_control(second_sent), numbered_range(5, 10));

  const std::size_t failed = log().find("Failed to send datagram: datagram too large");
  ASSERT_NE(failed, std::string::npos);
  const auto lines = log().lines();
  EXPECT_EQ(lines[failed].level, spdlog::level::err);
  EXPECT_EQ(lines[failed + 1].text, "[WebTransport] Scheduling reconnection in 2s...");
}

TEST_F(SessionLoopTest, FailedHeartbeatEndsTheSessionWhileDatagramsKeepArriving) {
  auto link = network->accept_next_connect();
  for (std::uint8_t i = 0; i < 50; ++i) link->deliver({0x01, i});
  link->refuse_once(protocol::make_heartbeat(), "stream blocked");
  start();
  ASSERT_TRUE(wait_for_line("[WebTransport] Scheduling reconnection in 2s..."));
  const std::size_t failed = log().find("[WebTransport] Failed to send heartbeat: stream blocked");
  ASSERT_NE(failed, std::string::npos);
  const auto lines = log().lines();
  EXPECT_EQ(lines[failed].level, spdlog::level::warn);
  EXPECT_EQ(lines[failed + 1].text, "[WebTransport] Scheduling reconnection in 2s...");
  EXPECT_EQ(log().count("[WebTransport] Heartbeat sent"), 0u);
}

TEST_F(SessionLoopTest, DispatchesEveryMessageType) {
  Bytes big(951);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  auto chunks = protocol::make_chunk_datagrams(big, 77);
  ASSERT_EQ(chunks.size(), 2u);

  auto link = network->accept_next_connect();
  start();
  link->deliver({0x01, 'a', 'b'});
  link->deliver({0x01});
  link->deliver(chunks[1]);
  link->deliver({});
  link->deliver({0x03, 0x10});
  link->deliver({0xFF});
  link->deliver(chunks[0]);
  link->deliver(control_datagram(R"({"type":"Assigned","ip":[10, 0, 0, 9]})"));
  sync(*link);

  std::vector<Bytes> frames;
  for (TakeResult t = inbound.receiver.try_take(); t.status == TakeStatus::Item;
       t = inbound.receiver.try_take()) {
    frames.push_back(std::move(t.item));
  }
  EXPECT_EQ(frames, (std::vector<Bytes>{{'a', 'b'}, {}, big}));
  EXPECT_TRUE(shared->registered);
  EXPECT_EQ(shared->assigned_address.get(), (Ipv4Address{10, 0, 0, 9}));

  // The lines the dispatch wrote, in order, with their levels.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> dispatch_lines;
  for (const auto& line : log().lines()) {
    if (line.text.find("Unknown message type") != std::string::npos ||
        line.text.find("Reassembled") != std::string::npos) {
      dispatch_lines.emplace_back(line.level, line.text);
    }
  }
  using spdlog::level::info;
  using spdlog::level::warn;
  EXPECT_EQ(dispatch_lines, (std::vector<std::pair<spdlog::level::level_enum, std::string>>{
                                {warn, "[WebTransport] Unknown message type: 3"},
                                {warn, "[WebTransport] Unknown message type: 255"},
                                {info, "[WebTransport] Reassembled 951 byte frame from 2 chunks"},
                                {warn, kMarkerLine}}));
  // The session goes on.
  EXPECT_TRUE(shared->connected);
  EXPECT_EQ(log().count_prefix("[WebTransport] Connection lost"), 0u);
}

TEST_F(SessionLoopTest, FramesRefusedByAFullInboundQueueAreDroppedSilently) {
  inbound = make_channel(ChannelBounds{.max_items = 1});
  auto link = network->accept_next_connect();
  start();
  for (std::uint8_t i = 0; i < 3; ++i) link->deliver({0x01, i});
  sync(*link);
  EXPECT_EQ(inbound.receiver.size(), 1u);
  EXPECT_EQ(inbound.receiver.dropped(), 2u);
  EXPECT_EQ(log().count_prefix("[WebTransport] Connection lost"), 0u);
  EXPECT_TRUE(shared->connected);
}

// A receiver slower than the relay: once the InboundQueue is over half full, what arrives stays
// with the connection (whose own queue then holds its reading, slowing the relay and the
// sender) until the receiver has taken the queue down to an eighth.
TEST_F(SessionLoopTest, AFillingInboundQueueLeavesWhatArrivesWithTheConnectionUntilItDrains) {
  inbound = make_channel(ChannelBounds{.max_items = 8});
  timing.inbound_pause_longest = std::chrono::hours(1);
  auto link = network->accept_next_connect();
  start();
  for (std::uint8_t i = 0; i < 5; ++i) link->deliver({0x01, i});
  ASSERT_TRUE(eventually([&] { return inbound.receiver.size() == 5; }));
  for (std::uint8_t i = 5; i < 20; ++i) link->deliver({0x01, i});
  // The loop goes on meanwhile (its heartbeats go out) and takes none of them.
  const std::size_t sent = link->sent_count();
  ASSERT_TRUE(wait_for_sent(*link, sent + 2));
  EXPECT_EQ(link->pending(), 15u);  // not taken: nothing was dropped
  EXPECT_EQ(inbound.receiver.size(), 5u);

  // Taking the queue down to an eighth wakes the session, which takes in again, in order.
  std::vector<Bytes> taken;
  take_until(inbound.receiver, 20, taken);
  ASSERT_EQ(taken.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(taken[i], (Bytes{i}));
  EXPECT_EQ(inbound.receiver.dropped(), 0u);
}

// A receiver that has stopped taking does not stall the connection: after the longest pause the
// session takes in again, and what the queue cannot hold is dropped.
TEST_F(SessionLoopTest, AnInboundQueueThatStaysFullIsGivenUpOnAfterTheLongestPause) {
  inbound = make_channel(ChannelBounds{.max_items = 4});
  timing.inbound_pause_longest = std::chrono::milliseconds(30);
  auto link = network->accept_next_connect();
  start();
  for (std::uint8_t i = 0; i < 3; ++i) link->deliver({0x01, i});
  ASSERT_TRUE(eventually([&] { return inbound.receiver.size() == 3; }));
  for (std::uint8_t i = 3; i < 10; ++i) link->deliver({0x01, i});
  // The session takes the batch from the connection before it hands the frames on.
  ASSERT_TRUE(eventually([&] { return link->pending() == 0 && inbound.receiver.dropped() == 6u; }));
  EXPECT_EQ(inbound.receiver.size(), 4u);
  EXPECT_TRUE(shared->connected);
}

// A receiver that takes slowly but keeps taking is waited for, however long the queue takes to
// drain: nothing is dropped while it takes a frame now and then.
TEST_F(SessionLoopTest, AReceiverThatKeepsTakingSlowlyIsWaitedForBeyondTheLongestPause) {
  inbound = make_channel(ChannelBounds{.max_items = 64});
  timing.inbound_pause_longest = std::chrono::milliseconds(100);
  auto link = network->accept_next_connect();
  start();
  for (std::uint8_t i = 0; i < 33; ++i) link->deliver({0x01, i});
  ASSERT_TRUE(eventually([&] { return inbound.receiver.size() == 33; }));
  for (std::uint8_t i = 33; i < 93; ++i) link->deliver({0x01, i});

  // A frame every 10 ms: 25 of them, 250 ms, before the queue is down to an eighth.
  std::vector<Bytes> taken;
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TakeResult one = inbound.receiver.try_take();
    ASSERT_EQ(one.status, TakeStatus::Item);
    taken.push_back(std::move(one.item));
  }
  take_until(inbound.receiver, 93, taken);
  ASSERT_EQ(taken.size(), 93u);
  for (std::uint8_t i = 0; i < 93; ++i) EXPECT_EQ(taken[i], (Bytes{i}));
  EXPECT_EQ(inbound.receiver.dropped(), 0u);
}

TEST_F(SessionLoopTest, FramesForAReleasedReaderAreDroppedAndTheSessionGoesOn) {
  inbound.receiver.reset();
  auto link = network->accept_next_connect();
  start();
  link->deliver({0x01, 1});
  sync(*link);
  link->deliver({0x01, 2});
  sync(*link);
  EXPECT_TRUE(shared->connected);
  EXPECT_FALSE(link->released());
}

TEST_F(SessionLoopTest, DatagramsBeforeTheErrorAreHandledFirst) {
  auto link = network->accept_next_connect();
  link->deliver({0x01, 7});
  link->fail("closed by relay");
  start();
  ASSERT_TRUE(wait_for_line("[WebTransport] Connection lost: closed by relay"));
  const TakeResult taken = inbound.receiver.try_take();
  ASSERT_EQ(taken.status, TakeStatus::Item);
  EXPECT_EQ(taken.item, (Bytes{7}));
}

TEST_F(SessionLoopTest, ReleasedClientEndsTheSessionAfterTheQueuedVectorsAreSent) {
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 1));
  for (std::size_t n = 0; n < 3; ++n) outbound.sender.push(numbered(n));
  outbound.sender.reset();
  ASSERT_TRUE(wait_until_ended());

  EXPECT_EQ(without_control(link->sent()), numbered_range(0, 3));
  EXPECT_EQ(log().texts().back(), "[WebTransport] TX channel disconnected");
  EXPECT_EQ(log().lines().back().level, spdlog::level::warn);
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
  EXPECT_TRUE(link->released());
  EXPECT_FALSE(shared->connected);
}

TEST_F(SessionLoopTest, ShutdownIsSeenAfterTheEventInProgress) {
  auto link = network->accept_next_connect();
  start();
  link->deliver({0x01, 1});
  sync(*link);
  shared->request_shutdown();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().count("[WebTransport] Shutdown requested during connection"), 1u);
  EXPECT_EQ(inbound.receiver.try_take().item, (Bytes{1}));
  EXPECT_EQ(inbound.receiver.try_take().status, TakeStatus::Disconnected);
}

// Nothing is due for an hour and nothing arrives: only the request's own wake can end the wait.
TEST_F(SessionLoopTest, ShutdownWakesAnIdleSession) {
  timing.heartbeat_period = std::chrono::hours(1);
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 2));
  sync(*link);
  shared->request_shutdown();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().count("[WebTransport] Shutdown requested during connection"), 1u);
  EXPECT_EQ(network->connect_count(), 1u);
}

TEST_F(SessionLoopTest, ReassemblyDoesNotCarryIntoTheNextSession) {
  const auto chunks = protocol::make_chunk_datagrams(Bytes(1000, 3), 5);
  auto first = network->accept_next_connect();
  auto second = network->accept_next_connect();
  start();
  first->deliver(chunks[0]);
  sync(*first);
  first->fail("gone");
  ASSERT_TRUE(wait_for_sent(*second, 1));
  second->deliver(chunks[1]);
  sync(*second);
  EXPECT_EQ(log().count_prefix("[WebTransport] Reassembled"), 0u);
  EXPECT_EQ(inbound.receiver.try_take().status, TakeStatus::Empty);
}

}  // namespace
}  // namespace torvane::session::fake

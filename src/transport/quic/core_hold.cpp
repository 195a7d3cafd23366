// Holding a connection's reading: the layer above's back-pressure on its peer.

#include <asio/post.hpp>

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic::detail {

namespace {

// More than a peer's window holds in flight on the paths we serve (the peer stops sending once
// its window is full), so that a held peer loses nothing; a peer that ignores its window has its
// excess dropped.
constexpr std::size_t kHeldBytesBound = 2 * 1024 * 1024;
// Packets read per turn of the executor once released, so that other connections get theirs.
constexpr int kHeldPacketsPerTurn = 64;

}  // namespace

void ConnectionCore::hold_receiving(bool held) {
  if (receiving_held_ == held) return;
  receiving_held_ = held;
  schedule_held_read();
}

// Read later, never from inside the call that released: that may come from another
// connection's handler.
void ConnectionCore::schedule_held_read() {
  if (receiving_held_ || finished_ || held_packets_.empty() || held_read_posted_) return;
  held_read_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->held_read_posted_ = false;
    self->read_held_packets();
  });
}

void ConnectionCore::keep_held(const asio::ip::udp::endpoint& from,
                               std::span<const std::uint8_t> packet) {
  if (held_bytes_ + packet.size() > kHeldBytesBound) {
    ++held_dropped_;
    return;
  }
  held_bytes_ += packet.size();
  held_packets_.push_back(HeldPacket{from, {packet.begin(), packet.end()}});
}

void ConnectionCore::read_held_packets() {
  for (int read = 0; read < kHeldPacketsPerTurn; ++read) {
    if (receiving_held_ || finished_ || held_packets_.empty()) break;
    HeldPacket packet = std::move(held_packets_.front());
    held_packets_.pop_front();
    held_bytes_ -= packet.bytes.size();
    read_packet(packet.from, packet.bytes);
  }
  if (finished_) return;
  flush();
  schedule_held_read();
}

}  // namespace torvane::transport::quic::detail

/*
 * The owner's handle on a connection: calls are passed straight to a shared ConnectionCore, which
 * holds the state and does the checks. The core is shared because the read loop and calls in
 * progress may still need it after the owner has let go. Destroying the handle therefore ends the
 * connection without necessarily freeing the core.
 */
#include "transport/quic/connection.hpp"

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic {

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// detach() clears the handler first, so nothing calls back into a dead owner, then queues a close
// with code 0 unless one is already pending.
Connection::~Connection() { core_->detach(); }

Result<std::int64_t> Connection::open_bidi_stream() { return core_->open_stream(true); }

Result<std::int64_t> Connection::open_uni_stream() { return core_->open_stream(false); }

Result<void> Connection::write_stream(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                      bool fin) {
  return core_->write_stream(stream_id, data, fin);
}

// Also 0 for a stream the core does not know, so 0 alone does not prove that the data arrived.
std::uint64_t Connection::stream_buffered_bytes(std::int64_t stream_id) const {
  return core_->stream_buffered_bytes(stream_id);
}

Result<void> Connection::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
  return core_->reset_stream(stream_id, app_error_code);
}

Result<void> Connection::stop_sending(std::int64_t stream_id, std::uint64_t app_error_code) {
  return core_->stop_sending(stream_id, app_error_code);
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload) {
  return core_->send_datagram(payload);
}

// An offset past the end is cut to the buffer's size, which leaves no payload and returns the
// "empty datagram" error.
Result<void> Connection::send_datagram(std::vector<std::uint8_t> buffer, std::size_t offset) {
  return core_->send_datagram(std::move(buffer), offset);
}

// A null owner or too long a head is an error, whereas a full queue only counts a drop and returns
// success.
Result<void> Connection::send_datagram(std::span<const std::uint8_t> head,
                                       std::shared_ptr<const void> owner,
                                       std::span<const std::uint8_t> body) {
  return core_->send_datagram(head, std::move(owner), body);
}

std::size_t Connection::datagram_room() const { return core_->datagram_room(); }

void Connection::hold_receiving(bool held) { core_->hold_receiving(held); }

std::size_t Connection::max_datagram_payload() const { return core_->max_datagram_payload(); }

DatagramStats Connection::datagram_stats() const { return core_->datagram_stats(); }

Result<void> Connection::set_recovery_probe(std::int64_t stream_id,
                                            std::span<const std::uint8_t> bytes) {
  return core_->set_recovery_probe(stream_id, bytes);
}

// The first close wins: while one is pending, a second call or the destructor leaves its code and
// reason as they are.
void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  core_->close(app_error_code, reason);
}

// Inside a read batch a close stays pending until the batch ends, so writes can already fail with
// "connection is closed" while this is still false.
bool Connection::is_closed() const { return core_->finished(); }

asio::ip::udp::endpoint Connection::local_endpoint() const { return core_->local_endpoint(); }

asio::ip::udp::endpoint Connection::remote_endpoint() const { return core_->remote_endpoint(); }

}  // namespace torvane::transport::quic

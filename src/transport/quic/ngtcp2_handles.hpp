/*
 * Ties an ngtcp2 connection's lifetime to a unique_ptr and converts between ngtcp2's integer
 * nanoseconds and std::chrono, so that expiries and asio timers share one clock.
 */
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <memory>

namespace torvane::transport::quic {

struct Ngtcp2ConnDeleter {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using Ngtcp2ConnHandle = std::unique_ptr<ngtcp2_conn, Ngtcp2ConnDeleter>;

// ngtcp2 counts time in nanoseconds of the monotonic clock; so does asio's steady_timer.
inline ngtcp2_tstamp now_timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp timestamp) {
  // The timestamp must fit signed nanoseconds. UINT64_MAX, meaning no expiry, does not; wait_until
  // returns before converting it.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(timestamp)));
}

inline ngtcp2_duration to_duration(std::chrono::milliseconds duration) {
  // 20 ms becomes 20,000,000; the count must not be negative, as the unsigned cast would wrap.
  return static_cast<ngtcp2_duration>(duration.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace torvane::transport::quic

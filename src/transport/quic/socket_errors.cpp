/*
 * Sorts a socket's error codes into two disjoint groups by errno value, and logs runs of failed
 * sends. An error in neither group, such as EPERM or ENOBUFS, gets false from both tests.
 * SendFailureLog needs a call for each send's result, since a success is what closes a burst.
 */
#include "transport/quic/socket_errors.hpp"

#include <asio/error.hpp>
#include <cerrno>

#include "util/log.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Categories compare by identity, so both are checked; an equal number from another category must
// not pass for an errno.
bool is_system_error(const std::error_code& error) {
  return error.category() == asio::error::get_system_category() ||
         error.category() == std::system_category();
}

}  // namespace

bool is_icmp_report(const std::error_code& error) {
  if (!is_system_error(error)) return false;
  switch (error.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EMSGSIZE:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

bool is_unusable_socket(const std::error_code& error) {
  if (!is_system_error(error)) return false;
  switch (error.value()) {
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EINVAL:
    case EDESTADDRREQ:
    case EAFNOSUPPORT:
    case ENOTCONN:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

void SendFailureLog::failed(const std::error_code& error) {
  // Three failures and then a success give one warning, one "after 3 failed" line and a total_
  // raised by 3.
  if (in_burst_++ == 0) {
    log::get().warn("UDP send to {} failed: {}; counted as packet loss until sends work again",
                    peer_, error.message());
  }
  ++total_;
}

void SendFailureLog::succeeded() {
  if (in_burst_ == 0) return;
  log::get().info("UDP sends to {} work again, after {} failed", peer_, in_burst_);
  in_burst_ = 0;
}

}  // namespace torvane::transport::quic::detail

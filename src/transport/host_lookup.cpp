/*
 * Resolves host names with getaddrinfo and runs such a blocking lookup on a detached thread while
 * a coroutine waits on a timer. The thread and the coroutine share a PendingLookup, which holds
 * the answer and a callback under one mutex. The thread stores its answer and then calls the
 * callback, which posts a timer cancel to the coroutine's executor. When the coroutine leaves, it
 * withdraws the callback, so a late answer wakes no one.
 */
#include "transport/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace torvane::transport {

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Handles just the two IP families, and anything but AF_INET6 is read as IPv4, so the caller must
// filter entries first.
asio::ip::address address_of(const addrinfo& entry) {
  if (entry.ai_family == AF_INET6) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    // The scope id names the interface a link-local address belongs to; without it such an address
    // cannot be reached reliably.
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  const auto& in4 = *reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &in4.sin_addr, bytes.size());
  return asio::ip::address_v4(bytes);
}

// What the lookup thread hands back, and how it tells the waiting loop. The thread may finish
// long after the waiter has gone: it then finds no one to tell.
struct PendingLookup {
  // Guards both fields below, so storing the answer and telling the waiter is one step as seen by
  // the waiter.
  std::mutex mutex;
  std::optional<Result<std::vector<asio::ip::address>>> answer;
  std::function<void()> tell_waiter;  // set while someone waits
};

// Taken back before the waiting frame (and the loop it posts to) can go.
class WaiterRegistration {
 public:
  WaiterRegistration(PendingLookup& pending, std::function<void()> tell) : pending_(pending) {
    std::lock_guard lock(pending_.mutex);
    pending_.tell_waiter = std::move(tell);
  }
  ~WaiterRegistration() {
    // Waits for a callback in progress on the lookup thread, so once this returns the callback
    // cannot run any more.
    std::lock_guard lock(pending_.mutex);
    pending_.tell_waiter = nullptr;
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  PendingLookup& pending_;
};

// Nothing thrown may leave the lookup's thread.
Result<std::vector<asio::ip::address>> guarded(const HostLookup& lookup, const std::string& host) {
  try {
    return lookup(host);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"lookup failed"};
  }
}

}  // namespace

Result<std::vector<asio::ip::address>> system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read before another call can change
    // it.
    if (status == EAI_SYSTEM) return Error{std::strerror(errno)};
    return Error{gai_strerror(status)};
  }
  const std::unique_ptr<addrinfo, AddrinfoDeleter> owned(list);
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
      addresses.push_back(address_of(*entry));
    }
  }
  return addresses;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookup_host_in_background(
    HostLookup lookup, std::string host, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // The timer ends the wait either way: it expires at the limit, or the answer cancels it.
  const auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  const auto pending = std::make_shared<PendingLookup>();
  // The callback holds the timer weakly, so a cancel still queued after the coroutine has ended
  // finds nothing to do.
  const WaiterRegistration registration(
      *pending, [executor, weak_timer = std::weak_ptr<asio::steady_timer>(timer)] {
        // Posted, not called directly: the callback runs on the lookup thread, and a timer must
        // not be used from two threads at once.
        asio::post(executor, [weak_timer] {
          if (const auto timer = weak_timer.lock()) timer->cancel();
        });
      });
  try {
    // The thread owns its share of pending and its own lookup and host, because it may outlive
    // this coroutine's frame.
    std::thread([pending, lookup = std::move(lookup), host]() noexcept {
      auto answer = guarded(lookup, host);
      std::lock_guard lock(pending->mutex);
      pending->answer.emplace(std::move(answer));
      if (pending->tell_waiter) pending->tell_waiter();
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error{std::string("cannot start the lookup: ") + e.what()};
  }

  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Declared after the registration and so released before it; the registration's destructor takes
  // the same mutex and would otherwise deadlock.
  std::lock_guard lock(pending->mutex);
  // The answer decides, not the way the timer ended: one stored just as the limit passed is still
  // returned.
  if (pending->answer) co_return std::move(*pending->answer);
  co_return Error{"no answer within " + std::to_string(limit.count()) + " ms"};
}

}  // namespace torvane::transport

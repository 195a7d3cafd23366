#pragma once

// Looking up the addresses a relay's host name stands for, without holding the event loop: the
// system's lookup blocks, for as long as its name servers take, so it runs on a thread of its own
// and the loop waits for its answer only so long.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace torvane::transport {

// The addresses `host` stands for, in the order the system prefers them, or why there are none.
// Blocking; may be called on any thread.
using HostLookup = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// The system's resolver (getaddrinfo, for UDP, IPv4 and IPv6); errors are its own texts, such as
// "Name or service not known".
Result<std::vector<asio::ip::address>> system_host_lookup(const std::string& host);

// Runs `lookup` on a thread of its own and waits for its answer at most `limit`. A lookup still
// running then goes on by itself and its answer is dropped; the loop never waits for it, neither
// here nor when it ends. The error reads "no answer within <n> ms" then.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookup_host_in_background(
    HostLookup lookup, std::string host, std::chrono::milliseconds limit);

}  // namespace torvane::transport

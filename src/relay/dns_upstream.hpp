#pragma once

// The socket to the resolver the relay's DNS forwarder asks (dns_forwarder.hpp): one UDP socket,
// connected to the resolver, so that the kernel hands it datagrams from that address and port
// only. Runs on the relay's Asio executor; every datagram received goes to `on_answer` during the
// call.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace torvane::relay {

class DnsUpstream {
 public:
  using OnAnswer = std::function<void(std::span<const std::uint8_t>)>;

  static Result<std::unique_ptr<DnsUpstream>> open(asio::any_io_executor executor,
                                                   const asio::ip::udp::endpoint& resolver,
                                                   OnAnswer on_answer);
  ~DnsUpstream();
  DnsUpstream(const DnsUpstream&) = delete;
  DnsUpstream& operator=(const DnsUpstream&) = delete;

  // Sends one query; one the socket cannot take now is dropped (the guest asks again).
  // Returns whether it was sent.
  bool send(std::span<const std::uint8_t> query);

 private:
  DnsUpstream(asio::any_io_executor executor, OnAnswer on_answer);
  void receive();

  asio::ip::udp::socket socket_;
  OnAnswer on_answer_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace torvane::relay

#pragma once

// Configures one interface over rtnetlink: its MAC address, MTU and up flag, and the one IPv4
// address torvane-tap keeps on it. The socket belongs to the namespace it was opened in, so the
// interface can be configured from any thread afterwards.

#include <cstdint>
#include <optional>

#include "tap/file_descriptor.hpp"
#include "tap/interface_request.hpp"
#include "util/result.hpp"

namespace torvane::tap {

class InterfaceControl {
 public:
  // Opens an rtnetlink socket in the calling thread's namespace for the interface at `index`.
  static Result<InterfaceControl> open(int index);

  // Sets the MAC address and the MTU when given, and brings the interface up.
  Result<void> bring_up(const std::optional<MacAddress>& mac, std::optional<std::uint32_t> mtu);

  // Puts `address`/`prefix_length` on the interface in place of the one set before, if any.
  Result<void> set_address(const Ipv4Address& address, unsigned prefix_length);

 private:
  InterfaceControl(FileDescriptor socket, int index) : socket_(std::move(socket)), index_(index) {}

  // Sends one request and waits (bounded) for its acknowledgement.
  Result<void> request(const Bytes& message, std::uint32_t sequence);

  FileDescriptor socket_;
  int index_;
  std::uint32_t next_sequence_ = 1;
  struct Configured {
    Ipv4Address address;
    unsigned prefix_length;
  };
  std::optional<Configured> configured_;
};

}  // namespace torvane::tap

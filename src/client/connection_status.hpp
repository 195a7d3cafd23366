#pragma once

// The client's connection state as JavaScript reads it. Derived from the two shared flags at the
// moment of the call; there is no status cell.

#include <cstdint>

#include "session/client_shared.hpp"

namespace torvane::client {

enum class ConnectionStatus : std::int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Error = 3,  // part of the enumeration JavaScript sees, never reported by status()
};

// `registered` wins over `connected`: an address assignment means the relay knows us even if the
// connection flag has just dropped. `connected` is read only when `registered` is not set.
inline ConnectionStatus read_status(const session::ClientShared& shared) {
  if (shared.registered.load()) return ConnectionStatus::Connected;
  return shared.connected.load() ? ConnectionStatus::Connecting : ConnectionStatus::Disconnected;
}

}  // namespace torvane::client

#pragma once

// Keeps the address pool's leases in the state folder, so that a relay started again gives every
// MAC the address it had.
//
// How long a lease lasts: while its MAC's session is open, and one hour after it ends. The file
// holds absolute expiry times: a lease in use is written as expiring one hour after the save,
// and saves are renewed every ten minutes while any lease is in use, so after a crash the
// relay's leases still hold for at least fifty minutes. A lease that has expired is left out of
// the file, and left out when a file is loaded; while the relay runs the pool still remembers
// the MAC's address as it does without a state folder (it goes to another MAC only once no
// never-used address is left).
//
// When it writes: at most once per save_if_due() (the relay calls it every second), and only
// when the pool changed or a renewal is due; never per frame. A final save() at shutdown.

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay/address_pool.hpp"
#include "relay/lease_file.hpp"
#include "relay/state_dir.hpp"

namespace torvane::relay {

struct LeasePolicy {
  // How long a lease outlives its session.
  std::chrono::seconds after_session = std::chrono::hours(1);
  // How often leases in use are written again with their expiry moved on.
  std::chrono::seconds renew_every = std::chrono::minutes(10);
};

class LeaseKeeper {
 public:
  LeaseKeeper(StateDir dir, spdlog::logger& logger, LeasePolicy policy = {});

  // The leases in the folder that have not expired at `now`, earliest expiry first. A file that
  // does not parse is logged as an error and kept aside under another name, and gives none.
  std::vector<Lease> load(WallClock::time_point now);

  // Writes the pool's leases if the pool changed since the last save or a renewal is due.
  void save_if_due(const AddressPool& pool, WallClock::time_point now);
  // Writes them now.
  void save(const AddressPool& pool, WallClock::time_point now);

  // What would be written at `now`, in no set order.
  std::vector<Lease> leases(const AddressPool& pool, WallClock::time_point now);

  std::uint64_t saves() const { return saves_; }

 private:
  StateDir dir_;
  spdlog::logger& logger_;
  LeasePolicy policy_;
  // When each lease not in use expires: from the file for loaded ones, from the first save
  // after the release for the others.
  std::unordered_map<MacAddress, WallClock::time_point, MacAddressHash> unused_until_;
  std::optional<std::uint64_t> saved_version_;
  WallClock::time_point saved_at_{};
  bool any_in_use_ = false;
  std::uint64_t saves_ = 0;
  bool last_save_failed_ = false;
};

}  // namespace torvane::relay

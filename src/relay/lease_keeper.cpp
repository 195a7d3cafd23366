/*
 * Turns the pool's entries into leases with absolute expiry times and keeps them in a file. load()
 * reads that file once at start and remembers each expiry; save_if_due() decides whether to call
 * save(), which gets its list from leases() and writes it. leases() also rebuilds the expiry map
 * and the in-use flag that later calls rely on, so it changes state even when nothing is written.
 */
#include "relay/lease_keeper.hpp"

#include <algorithm>
#include <utility>

namespace torvane::relay {

LeaseKeeper::LeaseKeeper(StateDir dir, spdlog::logger& logger, LeasePolicy policy)
    : dir_(std::move(dir)), logger_(logger), policy_(policy) {}

std::vector<Lease> LeaseKeeper::load(WallClock::time_point now) {
  const auto path = dir_.path_of(StateFile::leases).string();
  auto text = dir_.read(StateFile::leases);
  if (!text) {
    logger_.error("{}; starting with no leases", text.error().text);
    return {};
  }
  if (!text.value()) return {};  // a first start
  auto decoded = decode_leases(**text);
  if (!decoded) {
    auto aside = dir_.keep_aside(StateFile::leases, now);
    logger_.error("lease file {} does not parse ({}); {}; starting with no leases", path,
                  decoded.error().text,
                  aside ? "kept aside as " + aside.value().string() : aside.error().text);
    return {};
  }
  std::vector<Lease> valid;
  for (const Lease& lease : decoded.value()) {
    // A lease expiring exactly at `now` counts as expired, as it does in leases().
    if (lease.expires > now) valid.push_back(lease);
  }
  std::stable_sort(valid.begin(), valid.end(),
                   [](const Lease& a, const Lease& b) { return a.expires < b.expires; });
  // Seeds the map so that a restart does not lengthen a lease: one loaded with 20 minutes left
  // keeps those 20 minutes while unused. The pool must hold these MACs before the next leases()
  // call, whose rebuild drops the ones it does not find there.
  for (const Lease& lease : valid) unused_until_[lease.mac] = lease.expires;
  logger_.info("{} lease(s) loaded from {}, {} expired", valid.size(), path,
               decoded.value().size() - valid.size());
  return valid;
}

std::vector<Lease> LeaseKeeper::leases(const AddressPool& pool, WallClock::time_point now) {
  std::vector<Lease> out;
  std::unordered_map<MacAddress, WallClock::time_point, MacAddressHash> unused_until;
  bool any_in_use = false;
  pool.for_each([&](const MacAddress& mac, const Ipv4Address& address, bool in_use) {
    if (in_use) {
      any_in_use = true;
      out.push_back(Lease{mac, address, now + policy_.after_session});
      return;
    }
    // Released since the last look: the hour starts now.
    const auto known = unused_until_.find(mac);
    const auto until = known != unused_until_.end() ? known->second : now + policy_.after_session;
    // Recorded even when already past. Without the entry the next call would take the MAC for
    // newly released and give it another full period.
    unused_until.emplace(mac, until);
    if (until > now) out.push_back(Lease{mac, address, until});
  });
  // MACs the pool has forgotten (their address went to another) leave with the rebuild.
  unused_until_ = std::move(unused_until);
  any_in_use_ = any_in_use;
  return out;
}

void LeaseKeeper::save_if_due(const AddressPool& pool, WallClock::time_point now) {
  // saved_version_ starts empty, which differs from any version, so the first call saves.
  const bool changed = saved_version_ != pool.version();
  // any_in_use_ dates from the last leases() call. With the default policy, a save at 12:00 is
  // renewed at the first call from 12:10 on.
  const bool renewal_due = any_in_use_ && now - saved_at_ >= policy_.renew_every;
  // A failed save is tried again at the next call.
  if (changed || renewal_due || last_save_failed_) save(pool, now);
}

void LeaseKeeper::save(const AddressPool& pool, WallClock::time_point now) {
  std::vector<Lease> current = leases(pool, now);
  // Ordered by address, then MAC, so the file's order does not depend on how the pool iterates.
  std::sort(current.begin(), current.end(), [](const Lease& a, const Lease& b) {
    return std::make_pair(a.address, a.mac) < std::make_pair(b.address, b.mac);
  });
  // Set before the write, whatever its outcome: after a failure, last_save_failed_ alone brings
  // the retry.
  saved_version_ = pool.version();
  saved_at_ = now;
  if (auto written = dir_.write(StateFile::leases, encode_leases(current)); !written) {
    // Once per run of failures, not once a second.
    if (!last_save_failed_) logger_.error("leases not saved: {}", written.error().text);
    last_save_failed_ = true;
    return;
  }
  if (last_save_failed_) logger_.info("leases saved again");
  last_save_failed_ = false;
  ++saves_;
  logger_.debug("{} lease(s) saved", current.size());
}

}  // namespace torvane::relay

#pragma once

// The LAN's leases in a JetStream key-value bucket (layout in lease_record.hpp), worked on by a
// thread of its own: a key-value call takes a round trip at best and several seconds while the
// cluster elects a new leader, and the relay's loop must not wait for either. Answers are posted
// to the loop's executor.
//
// Taking an address is a create-only write of its key; keeping one, an update on the revision
// last read, so two relays racing for an address or a MAC cannot both win. A failure that says
// nothing was written (no leader, a time-out, no connection) is tried again with backoff for up
// to claim_deadline; past it the claim is answered Unavailable and nothing was assigned.
//
// While a MAC's session lives its record is written again every renew_every when the session
// was heard from since, and every refresh_every regardless, so that the others can tell a live
// session from one whose relay has gone (a record not renewed for the policy's stale_after); a
// renewal that finds the record taken by another relay reports the MAC taken elsewhere.

#include <nats/nats.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "relay/cluster/lease_record.hpp"
#include "relay/cluster_port.hpp"
#include "relay/ethernet.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay::cluster {

class NatsConnection;

struct LeaseStoreSettings {
  std::string bucket;
  int replicas = 1;
  std::string relay_id;
  Subnet subnet;
  // Addresses of the subnet never handed out (the gateway's DNS forwarder).
  std::vector<std::uint32_t> reserved;
  OwnershipPolicy policy;
  // How long a released lease keeps its address for its MAC.
  std::chrono::milliseconds after_session{std::chrono::hours(1)};
  std::chrono::milliseconds renew_every{std::chrono::seconds(2)};
  std::chrono::milliseconds refresh_every{std::chrono::seconds(5)};
  std::chrono::milliseconds claim_deadline{std::chrono::seconds(10)};
  // Each key-value call waits at most this long for its answer.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(2)};
};

struct LeaseStoreCounts {
  std::uint64_t claims = 0;
  std::uint64_t retries = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t renewals = 0;
};

struct LeaseStoreEvents {
  std::function<void(SessionId, const MacAddress&, const ClaimResult&)> claimed;
  std::function<void(const MacAddress&)> taken_elsewhere;
  // The bucket could not be reached (once per outage, with why), or could again.
  std::function<void(bool reachable, const std::string& why)> reachability;
};

class LeaseStore {
 public:
  LeaseStore(const NatsConnection& connection, LeaseStoreSettings settings,
             asio::any_io_executor executor, LeaseStoreEvents events);
  ~LeaseStore();
  LeaseStore(const LeaseStore&) = delete;
  LeaseStore& operator=(const LeaseStore&) = delete;

  void claim(SessionId session, const MacAddress& mac, const std::string& source);
  void release(const MacAddress& mac);
  // The MAC's session was last heard from then (wall clock): for its renewals.
  void heard(const MacAddress& mac, std::int64_t heard_ms);
  // Another relay says it has the MAC: checks whether it took it from this one.
  void verify(const MacAddress& mac);

  LeaseStoreCounts counts() const;

 private:
  enum class JobKind { Claim, Release, Verify };
  struct Job {
    JobKind kind;
    SessionId session = 0;
    MacAddress mac{};
    std::string source;
    std::chrono::steady_clock::time_point queued;
  };
  struct Held {
    std::uint64_t revision = 0;
    LeaseRecord record;
    std::chrono::steady_clock::time_point written;
  };
  enum class Status { Ok, Conflict, NotFound, Transient };
  struct Entry {
    Status status = Status::Transient;
    std::string value;
    std::uint64_t revision = 0;
  };

  void run();
  bool open_bucket();
  void handle(const Job& job);
  // Empty: a transient failure, to be tried again.
  std::optional<ClaimResult> try_claim(const Job& job);
  std::optional<std::optional<Ipv4Address>> allocate(const MacAddress& mac, bool& created);
  std::optional<bool> keep_address(const MacAddress& mac, const Ipv4Address& address);
  bool list_bound();
  bool try_release(const MacAddress& mac);
  bool try_verify(const MacAddress& mac);
  void renew_due();
  bool reserved(std::uint32_t address) const;
  bool wait_for(std::chrono::milliseconds delay);  // false when stopping
  void note_failure(const std::string& why);
  void note_success();

  Entry get(const std::string& key);
  Status create(const std::string& key, const std::string& value, std::uint64_t* revision);
  Status update(const std::string& key, const std::string& value, std::uint64_t last,
                std::uint64_t* revision);
  Status remove(const std::string& key);
  Status classify(natsStatus status);

  const NatsConnection& connection_;
  LeaseStoreSettings settings_;
  asio::any_io_executor executor_;
  LeaseStoreEvents events_;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::unordered_map<MacAddress, std::int64_t, MacAddressHash> heard_;  // under mutex_
  bool stopping_ = false;

  // The worker's own.
  std::unordered_map<MacAddress, Held, MacAddressHash> held_;
  bool unreachable_ = false;
  std::set<std::uint32_t> bound_;  // addresses whose ip. key exists, as far as this relay knows
  bool bound_listed_ = false;
  std::string last_failure_;

  std::atomic<std::uint64_t> claims_{0}, retries_{0}, conflicts_{0}, renewals_{0};
  std::thread thread_;
};

}  // namespace torvane::relay::cluster

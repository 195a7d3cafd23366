/*
 * Runs the shared lease table's network work on one thread of its own, so that callers never wait
 * for NATS. Claims, releases and verifies are queued under the mutex; the thread takes them in
 * order, retries them with backoff until a deadline, and posts the outcome to the executor.
 * Between jobs it renews the leases in held_, the records this relay wrote together with their
 * revisions. Writes to a lease record are create-only or tied to the revision last seen, so a
 * relay that lost a race gets a conflict instead of overwriting the winner.
 */
#include "relay/cluster/lease_store.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <set>
#include <string_view>

#include "relay/cluster/nats_connection.hpp"

namespace torvane::relay::cluster {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Wall time goes into records, which other machines read. Deadlines and renewal intervals inside
// the process use the steady clock, which a clock adjustment does not move.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits between attempts double from the first to the longest: 100, 200, 400, 800, then 1000 ms.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kLongestBackoff{1000};
// With no jobs queued the thread still wakes this often, so that renewals fall due on time.
constexpr milliseconds kIdleWake{250};
// A claim that lost a race re-reads and tries again, a few times.
constexpr int kClaimRounds = 6;
constexpr std::chrono::seconds kReleaseAtStop{2};

std::string as_text(const std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A view into the string, not a copy: the text must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The thread starts during construction and uses the other members at once, so they must be
// declared before thread_: members are initialised in declaration order, not in the order of this
// list.
LeaseStore::LeaseStore(const NatsConnection& connection, LeaseStoreSettings settings,
                       asio::any_io_executor executor, LeaseStoreEvents events)
    : connection_(connection),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      events_(std::move(events)),
      thread_([this] { run(); }) {}

// The flag is set under the mutex so that a thread about to wait cannot miss it. The handles are
// destroyed after the join, since until then the thread may be inside a call that uses them.
LeaseStore::~LeaseStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (kv_) kvStore_Destroy(kv_);
  if (js_) jsCtx_Destroy(js_);
}

// Queues the claim and starts tracking when the MAC was heard, in one locked step. The answer
// comes later through events_.claimed.
void LeaseStore::claim(SessionId session, const MacAddress& mac, const std::string& source) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({JobKind::Claim, session, mac, source, SteadyClock::now()});
    heard_[mac] = wall_ms();
  }
  wake_.notify_one();
}

// Tracking ends at once, while the record is written later by the thread.
void LeaseStore::release(const MacAddress& mac) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({JobKind::Release, 0, mac, {}, SteadyClock::now()});
    heard_.erase(mac);
  }
  wake_.notify_one();
}

void LeaseStore::verify(const MacAddress& mac) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({JobKind::Verify, 0, mac, {}, SteadyClock::now()});
  }
  wake_.notify_one();
}

// Reports may come out of order, so the latest time wins. A MAC not being tracked is ignored, so a
// late report cannot bring back a released one.
void LeaseStore::heard(const MacAddress& mac, std::int64_t heard_ms) {
  std::lock_guard lock(mutex_);
  if (const auto found = heard_.find(mac); found != heard_.end())
    found->second = std::max(found->second, heard_ms);
}

LeaseStoreCounts LeaseStore::counts() const {
  return {claims_.load(), retries_.load(), conflicts_.load(), renewals_.load()};
}

// Sleeps for the delay and returns false if the store is stopping. New jobs also notify wake_, but
// the predicate looks at stopping_ alone, so they do not cut a backoff short.
bool LeaseStore::wait_for(milliseconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

// Each failure is counted and its text kept for claims that time out, but only the change from
// reachable to unreachable is reported.
void LeaseStore::note_failure(const std::string& why) {
  ++retries_;
  last_failure_ = why;
  if (unreachable_) return;
  unreachable_ = true;
  // The callback is copied into the posted function, which therefore does not touch the store and
  // may run after it is gone.
  asio::post(executor_, [report = events_.reachability, why] { report(false, why); });
}

void LeaseStore::note_success() {
  if (!unreachable_) return;
  unreachable_ = false;
  asio::post(executor_, [report = events_.reachability] { report(true, {}); });
}

// Opens the JetStream context and the bucket on first use and keeps both. If the context opens but
// the bucket does not, the next attempt goes on from there.
bool LeaseStore::open_bucket() {
  if (kv_) return true;
  if (!connection_.connected()) {
    note_failure("not connected to NATS");
    return false;
  }
  natsStatus s = NATS_OK;
  if (!js_) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = settings_.call_timeout.count();
    s = natsConnection_JetStream(&js_, connection_.handle(), &options);
    if (s != NATS_OK) {
      js_ = nullptr;
      note_failure("JetStream: " + nats_error_text(s));
      return false;
    }
  }
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = settings_.bucket.c_str();
  config.History = 1;
  config.Replicas = settings_.replicas;
  config.StorageType = js_FileStorage;
  s = js_CreateKeyValue(&kv_, js_, &config);
  // Another relay made it with other settings: use it as it is.
  if (s != NATS_OK) s = js_KeyValue(&kv_, js_, settings_.bucket.c_str());
  if (s != NATS_OK) {
    kv_ = nullptr;
    note_failure("key-value bucket " + settings_.bucket + ": " + nats_error_text(s));
    return false;
  }
  return true;
}

// Each round takes at most one job, then looks at renewals, so a long queue does not starve them.
void LeaseStore::run() {
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    std::optional<Job> job;
    std::deque<Job> left;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kIdleWake, [&] { return stopping_ || !jobs_.empty(); });
      stopping = stopping_;
      if (stopping) left.swap(jobs_);
      // A copy: the job stays at the front until it is handled, so it is still queued if the
      // bucket cannot be opened this round.
      if (!jobs_.empty()) job = jobs_.front();
    }
    if (stopping) {
      // Sessions closed by a shutdown give their leases back, once each and briefly: a lease
      // not written goes stale on its own.
      const auto deadline = SteadyClock::now() + kReleaseAtStop;
      // Claims and verifies left at a stop are dropped unanswered. The deadline is checked between
      // releases, so a call under way may run past it.
      for (const Job& release : left) {
        if (!kv_ || SteadyClock::now() >= deadline) break;
        if (release.kind == JobKind::Release) try_release(release.mac);
      }
      return;
    }
    if (!open_bucket()) {
      // Claims waiting past their deadline are answered now; the rest wait for the bucket.
      std::deque<Job> expired;
      {
        std::lock_guard lock(mutex_);
        const auto now = SteadyClock::now();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
          if (now - it->queued >= settings_.claim_deadline) {
            expired.push_back(*it);
            it = jobs_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const Job& gone : expired) {
        // Releases and verifies past the deadline leave the queue without a report.
        if (gone.kind != JobKind::Claim) continue;
        asio::post(executor_, [report = events_.claimed, gone, why = last_failure_] {
          report(gone.session, gone.mac, {ClaimOutcome::Unavailable, {}, false, why});
        });
      }
      if (!wait_for(backoff)) return;
      backoff = std::min(backoff * 2, kLongestBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    if (job) {
      // Handled without the mutex, so callers can go on queueing during network calls. They add at
      // the back and this thread alone removes, so the front is still this job when it is popped.
      handle(*job);
      std::lock_guard lock(mutex_);
      jobs_.pop_front();
    }
    renew_due();
  }
}

// Repeats a job until it succeeds, its deadline passes or the store stops. The deadline runs from
// when the job was queued but is checked after an attempt, so even a job that waited long gets one
// try.
void LeaseStore::handle(const Job& job) {
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    switch (job.kind) {
      case JobKind::Claim:
        if (auto result = try_claim(job)) {
          note_success();
          ++claims_;
          // claim() began tracking the MAC before the outcome was known. A refused claim undoes
          // that, unless this relay already holds the MAC for a session whose heard times are
          // still needed.
          if (result->outcome != ClaimOutcome::Assigned && !held_.contains(job.mac)) {
            std::lock_guard lock(mutex_);
            heard_.erase(job.mac);
          }
          asio::post(executor_, [report = events_.claimed, job, result = *result] {
            report(job.session, job.mac, result);
          });
          return;
        }
        break;
      case JobKind::Release:
        if (try_release(job.mac)) return note_success();
        break;
      case JobKind::Verify:
        if (try_verify(job.mac)) return note_success();
        break;
    }
    if (SteadyClock::now() - job.queued >= settings_.claim_deadline) {
      if (job.kind == JobKind::Claim) {
        asio::post(executor_, [report = events_.claimed, job, why = last_failure_] {
          report(job.session, job.mac, {ClaimOutcome::Unavailable, {}, false, why});
        });
      }
      return;  // a release not written goes stale on its own; a verify comes again
    }
    if (!wait_for(backoff)) return;
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

// Reads the MAC's record, judges the claim, settles the address, then writes the record. Empty
// means the table could not be reached and handle should try again; a conflict starts a new round
// here, since the winner's record may change the verdict.
std::optional<ClaimResult> LeaseStore::try_claim(const Job& job) {
  const std::string key = mac_key(job.mac);
  for (int round = 0; round < kClaimRounds; ++round) {
    const std::int64_t now = wall_ms();
    const Entry current = get(key);
    if (current.status == Status::Transient) return std::nullopt;
    std::optional<LeaseRecord> record;
    // An unreadable record counts as none, so the MAC gets a newly allocated address; its key
    // exists all the same, and is replaced on its revision below.
    if (current.status == Status::Ok) record = decode_lease_record(as_bytes(current.value));
    bool taken_over = false;
    std::optional<Ipv4Address> address;
    bool created_address = false;
    if (record) {
      switch (judge_claim(*record, settings_.relay_id, job.source, now, settings_.policy)) {
        case Ownership::Held:
          return ClaimResult{ClaimOutcome::Held, {}, false, record->relay};
        case Ownership::TakeOver:
          taken_over = true;
          break;
        case Ownership::Own:
        case Ownership::Free:
          break;
      }
      // Three answers: empty is a failed call, true keeps the recorded address, and false means it
      // now belongs to another MAC or lies outside the pool, so a new one is allocated.
      const auto kept = keep_address(job.mac, record->address);
      if (!kept) return std::nullopt;
      if (*kept) address = record->address;
    }
    if (!address) {
      const auto allocated = allocate(job.mac, created_address);
      if (!allocated) return std::nullopt;
      if (!*allocated) return ClaimResult{ClaimOutcome::PoolExhausted, {}, false, {}};
      address = **allocated;
    }
    // The expiry counts from when the record would go stale: with 15 s and one hour it is 3,615 s
    // from now. If this relay dies, the address is still kept for an hour after that.
    LeaseRecord next{
        .address = *address,
        .relay = settings_.relay_id,
        .live = true,
        .source = job.source,
        .heard_ms = now,
        .renewed_ms = now,
        .expires_ms = now + settings_.policy.stale_after.count() + settings_.after_session.count()};
    const std::string value = encode_lease_record(next);
    std::uint64_t revision = 0;
    // Both forms fail if another relay wrote the key since it was read.
    const Status written = current.status == Status::Ok
                               ? update(key, value, current.revision, &revision)
                               : create(key, value, &revision);
    if (written == Status::Ok) {
      // The revision is kept because the next renewal or release must name it.
      held_[job.mac] = {revision, next, SteadyClock::now()};
      return ClaimResult{ClaimOutcome::Assigned, *address, taken_over, {}};
    }
    // Someone wrote the MAC's record meanwhile: give back an address taken for nothing and
    // look again.
    if (created_address) {
      // An address reused from an expired lease has created_address false and keeps its key. That
      // key then names a MAC whose record does not point to it, so allocate may reuse it later.
      remove(address_key(*address));
      bound_.erase(from_octets(*address));
    }
    if (written == Status::Transient) return std::nullopt;
  }
  return ClaimResult{ClaimOutcome::Unavailable, {}, false, "the MAC's lease kept changing"};
}

// Whether the address is (still, or again) the MAC's: its key is rewritten on its revision, so
// that a relay reusing the address at the same moment fails. Empty: try again later.
std::optional<bool> LeaseStore::keep_address(const MacAddress& mac, const Ipv4Address& address) {
  // The record may date from a time when the subnet or the reserved list was different.
  const std::uint32_t value = from_octets(address);
  if (value < settings_.subnet.first_client() || value > settings_.subnet.last_client() ||
      reserved(value))
    return false;
  const std::string key = address_key(address);
  const Entry entry = get(key);
  if (entry.status == Status::Transient) return std::nullopt;
  // The key is gone, so the address is open to all: a conflict here means another relay created it
  // first.
  if (entry.status == Status::NotFound) {
    const Status created = create(key, mac_text(mac), nullptr);
    if (created == Status::Transient) return std::nullopt;
    return created == Status::Ok;
  }
  if (parse_mac_text(entry.value) != mac) return false;
  const Status updated = update(key, entry.value, entry.revision, nullptr);
  if (updated == Status::Transient) return std::nullopt;
  return updated == Status::Ok;
}

// A free address for the MAC, created for it; an empty inner value when the pool is full.
// Empty outer value: try again later.
std::optional<std::optional<Ipv4Address>> LeaseStore::allocate(const MacAddress& mac,
                                                               bool& created) {
  // The addresses known to be bound, from one listing of the keys and what was learned since
  // (creates that won or lost): a claim costs a round trip or two, not a listing. The keys are
  // listed again only when the subnet looks full.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass trusts the cached set; the second lists again, which finds addresses deleted
    // since by other relays.
    if (!bound_listed_ || pass == 1) {
      if (!list_bound()) return std::nullopt;
    }
    // The counter is 64 bits wide so that the loop ends even if the last address is the highest
    // 32-bit value.
    for (std::uint64_t a = settings_.subnet.first_client(); a <= settings_.subnet.last_client();
         ++a) {
      const auto value = static_cast<std::uint32_t>(a);
      if (bound_.contains(value) || reserved(value)) continue;
      const Status made = create(address_key(to_octets(value)), mac_text(mac), nullptr);
      if (made == Status::Transient) return std::nullopt;
      // Recorded on a conflict as well: the address is then bound by someone else, and later
      // claims skip it without a round trip.
      bound_.insert(value);
      if (made == Status::Ok) {
        created = true;
        return std::optional(to_octets(value));
      }
    }
  }
  const std::set<std::uint32_t> taken = bound_;
  // Every address is bound: take one whose MAC's lease has expired, on its key's revision.
  const std::int64_t now = wall_ms();
  for (const std::uint32_t value : taken) {
    const std::string key = address_key(to_octets(value));
    const Entry owner = get(key);
    if (owner.status == Status::Transient) return std::nullopt;
    if (owner.status != Status::Ok) continue;
    const auto owner_mac = parse_mac_text(owner.value);
    if (owner_mac) {
      const Entry lease = get(mac_key(*owner_mac));
      if (lease.status == Status::Transient) return std::nullopt;
      const auto record =
          lease.status == Status::Ok ? decode_lease_record(as_bytes(lease.value)) : std::nullopt;
      // The address stays taken only if its owner's record points back to it and is still kept. A
      // missing or unreadable record, or one naming another address, leaves it open for reuse.
      if (record && record->address == to_octets(value) &&
          address_kept(*record, now, settings_.policy))
        continue;
    }
    // If the owner came back since the read, keep_address has rewritten the key, the revision no
    // longer matches, and the search moves on.
    const Status taken_over = update(key, mac_text(mac), owner.revision, nullptr);
    if (taken_over == Status::Transient) return std::nullopt;
    if (taken_over == Status::Ok) return std::optional(to_octets(value));
  }
  return std::optional<Ipv4Address>{};
}

// An empty bucket answers NATS_NOT_FOUND, which is a valid empty list. On other errors the old set
// is left as it was.
bool LeaseStore::list_bound() {
  kvKeysList list{};
  const natsStatus s = kvStore_Keys(&list, kv_, nullptr);
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    note_failure("listing leases: " + nats_error_text(s));
    return false;
  }
  bound_.clear();
  for (int i = 0; i < list.Count; ++i) {
    if (const auto address = parse_address_key(list.Keys[i])) bound_.insert(from_octets(*address));
  }
  kvKeysList_Destroy(&list);
  bound_listed_ = true;
  return true;
}

// Writes the record as released, with its address kept for after_session from now. False means try
// again; a MAC not held needs no write and counts as done.
bool LeaseStore::try_release(const MacAddress& mac) {
  const auto found = held_.find(mac);
  if (found == held_.end()) return true;
  const std::int64_t now = wall_ms();
  LeaseRecord next = found->second.record;
  next.live = false;
  next.heard_ms = now;
  next.renewed_ms = now;
  next.expires_ms = now + settings_.after_session.count();
  const Status written =
      update(mac_key(mac), encode_lease_record(next), found->second.revision, nullptr);
  if (written == Status::Transient) return false;
  // Conflict: another relay has it now, and the record is its to write.
  held_.erase(found);
  return true;
}

// Compares the table with what this relay believes it holds. An unchanged revision settles it with
// one read.
bool LeaseStore::try_verify(const MacAddress& mac) {
  const auto found = held_.find(mac);
  if (found == held_.end()) return true;
  const Entry entry = get(mac_key(mac));
  if (entry.status == Status::Transient) return false;
  if (entry.revision == found->second.revision) return true;
  const auto record =
      entry.status == Status::Ok ? decode_lease_record(as_bytes(entry.value)) : std::nullopt;
  // The record is still this relay's at a newer revision, for instance after a write whose reply
  // was lost. Adopting that revision lets later updates succeed.
  if (record && record->relay == settings_.relay_id) {
    found->second.revision = entry.revision;
    found->second.record = *record;
    return true;
  }
  held_.erase(found);
  asio::post(executor_, [report = events_.taken_elsewhere, mac] { report(mac); });
  return true;
}

// A lease is written when its session was heard again and renew_every has passed, or after
// refresh_every in any case. Without news heard_ms stays as it was, so the record remains live
// while its silence grows, which is what judge_claim measures for a takeover.
void LeaseStore::renew_due() {
  if (!connection_.connected()) return;
  const auto now = SteadyClock::now();
  std::unordered_map<MacAddress, std::int64_t, MacAddressHash> heard;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the mutex is not held during the network calls below.
    heard = heard_;
  }
  for (auto it = held_.begin(); it != held_.end();) {
    Held& held = it->second;
    // A copy, because try_verify may erase the entry this key lives in.
    const MacAddress mac = it->first;
    const auto latest = heard.find(mac);
    const bool newer = latest != heard.end() && latest->second > held.record.heard_ms;
    const auto since = now - held.written;
    if (!(newer && since >= settings_.renew_every) && since < settings_.refresh_every) {
      ++it;
      continue;
    }
    LeaseRecord next = held.record;
    if (newer) next.heard_ms = latest->second;
    next.renewed_ms = wall_ms();
    next.expires_ms =
        next.renewed_ms + settings_.policy.stale_after.count() + settings_.after_session.count();
    std::uint64_t revision = 0;
    const Status written =
        update(mac_key(mac), encode_lease_record(next), held.revision, &revision);
    if (written == Status::Ok) {
      held.revision = revision;
      held.record = next;
      held.written = now;
      ++renewals_;
      note_success();
      ++it;
      continue;
    }
    if (written == Status::Transient) {
      // The table cannot be reached: the rest wait for the next round too, rather than each
      // waiting out its own time-out while claims queue behind them.
      return;
    }
    // Lost the record: either another relay took the MAC, or it was rewritten by us through a
    // claim since; try_verify tells which.
    ++it;
    // The iterator has moved on already: erasing from an unordered_map invalidates iterators to
    // the erased entry alone.
    try_verify(mac);
  }
}

bool LeaseStore::reserved(std::uint32_t address) const {
  return std::find(settings_.reserved.begin(), settings_.reserved.end(), address) !=
         settings_.reserved.end();
}

// Conflict and NotFound are answers from a working table, so they leave the reachability state
// alone; whatever counts as Transient goes through note_failure.
LeaseStore::Status LeaseStore::classify(natsStatus status) {
  switch (status) {
    case NATS_OK:
      return Status::Ok;
    case NATS_NOT_FOUND:
      return Status::NotFound;
    case NATS_ERR: {
      // A create or compare-and-set refused says so only in its text.
      const std::string text = nats_error_text(status);
      if (text.find("wrong last sequence") != std::string::npos) {
        ++conflicts_;
        return Status::Conflict;
      }
      note_failure(text);
      return Status::Transient;
    }
    default:
      note_failure(nats_error_text(status));
      return Status::Transient;
  }
}

LeaseStore::Entry LeaseStore::get(const std::string& key) {
  kvEntry* entry = nullptr;
  const natsStatus s = kvStore_Get(&entry, kv_, key.c_str());
  Entry out;
  out.status = classify(s);
  if (out.status == Status::Ok && entry) {
    // The value belongs to the entry, so it is copied before the entry is destroyed.
    out.value = as_text({static_cast<const std::uint8_t*>(kvEntry_Value(entry)),
                         static_cast<std::size_t>(kvEntry_ValueLen(entry))});
    out.revision = kvEntry_Revision(entry);
  }
  if (entry) kvEntry_Destroy(entry);
  return out;
}

// Succeeds only if the key does not exist or was deleted, so an address given back with remove can
// be created again.
LeaseStore::Status LeaseStore::create(const std::string& key, const std::string& value,
                                      std::uint64_t* revision) {
  std::uint64_t made = 0;
  const Status s = classify(
      kvStore_Create(&made, kv_, key.c_str(), value.data(), static_cast<int>(value.size())));
  if (revision) *revision = made;
  return s;
}

// Succeeds only while last is still the key's current revision.
LeaseStore::Status LeaseStore::update(const std::string& key, const std::string& value,
                                      std::uint64_t last, std::uint64_t* revision) {
  std::uint64_t made = 0;
  const Status s = classify(
      kvStore_Update(&made, kv_, key.c_str(), value.data(), static_cast<int>(value.size()), last));
  if (revision) *revision = made;
  return s;
}

LeaseStore::Status LeaseStore::remove(const std::string& key) {
  return classify(kvStore_Delete(kv_, key.c_str()));
}

}  // namespace torvane::relay::cluster

/*
 * Joins this relay to the others of its LAN over NATS: it publishes frames and announcements,
 * passes received frames to the events object, and keeps track of which MACs are local and which
 * are owned by another relay. NATS callbacks post their work to the executor, where the node's
 * tables are read and changed; alive_ tells such late work whether the node still exists. start()
 * builds the parts in the order they depend on each other, and a timer then repeats announcements,
 * expiry and lease upkeep. Leases are left to the lease store, whose results come back as events.
 */
#include "relay/cluster/cluster_node.hpp"

#include <asio/post.hpp>
#include <vector>

#include "relay/cluster/lease_record.hpp"

namespace torvane::relay::cluster {
namespace {

// Converts through the reading's age, as the two clocks have unrelated starting points: something
// heard 5 s ago, with the wall clock at 1,000,000 ms, gives 995,000.
std::int64_t wall_ms_of(Clock::time_point steady) {
  const auto ago = Clock::now() - steady;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() - ago).time_since_epoch())
      .count();
}

}  // namespace

// What a NATS subscription delivers into: copied on the library's thread, handled on the loop.
struct ClusterNode::Subscription {
  asio::any_io_executor executor;
  // Expires when the node goes, which turns messages still waiting on the loop into no-ops.
  std::weak_ptr<bool> alive;
  std::function<void(std::vector<std::uint8_t>)> handler;
  natsSubscription* handle = nullptr;

  // Runs on the library's thread, so it touches none of the node's tables. It owns the message and
  // must destroy it, hence the copy of the data first.
  static void deliver(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto* self = static_cast<Subscription*>(closure);
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message));
    std::vector<std::uint8_t> copy(data, data + natsMsg_GetDataLength(message));
    natsMsg_Destroy(message);
    // The handler is passed by pointer and lives in the Subscription, so the task may use it just
    // after finding the node alive. That holds as long as the node is destroyed on the loop too.
    asio::post(self->executor,
               [alive = self->alive, handler = &self->handler, copy = std::move(copy)]() mutable {
                 if (!alive.expired()) (*handler)(std::move(copy));
               });
  }
};

// The id comes first, then the names made from it, then the shared subject strings made from the
// names; members are initialised in declaration order, so the class must declare them in this
// order. The remote table is built with three announcement periods: 15 s when announce_every is 5
// s.
ClusterNode::ClusterNode(asio::any_io_executor executor, ClusterSettings settings,
                         ClusterEvents& events, spdlog::logger& logger)
    : executor_(executor),
      settings_(std::move(settings)),
      events_(events),
      logger_(logger),
      relay_id_(random_relay_id()),
      names_(ClusterNames::of(settings_.lan, relay_id_)),
      flood_subject_(std::make_shared<const std::string>(names_.flood_subject)),
      announce_subject_(std::make_shared<const std::string>(names_.announce_subject)),
      remote_(3 * settings_.announce_every),
      timer_(executor) {}

// Returning an error at any step destroys the half-built node, and the destructor copes with a
// publisher or lease store that was not made yet. The callbacks keep a raw pointer to the node,
// which stays valid because handing over the unique_ptr does not move the object.
Result<std::unique_ptr<ClusterNode>> ClusterNode::start(asio::any_io_executor executor,
                                                        ClusterSettings settings,
                                                        ClusterEvents& events,
                                                        spdlog::logger& logger) {
  std::unique_ptr<ClusterNode> node(new ClusterNode(executor, std::move(settings), events, logger));
  ClusterNode* self = node.get();
  const std::weak_ptr<bool> alive = node->alive_;
  // Wraps work for a callback from another thread: the outer function posts, and the inner one
  // checks on the loop that the node is still there before it runs.
  const auto on_loop = [executor, alive](auto work) {
    return [executor, alive, work] {
      asio::post(executor, [alive, work] {
        if (!alive.expired()) work();
      });
    };
  };
  // The slow-consumer callback skips the loop: it adds to an atomic counter that it co-owns, so it
  // needs neither the node nor an alive check.
  NatsEvents nats_events{
      .disconnected = on_loop([self] { self->on_disconnected(); }),
      .reconnected = on_loop([self] { self->on_reconnected(); }),
      .error =
          [executor, alive, self](std::string what) {
            asio::post(executor, [alive, self, what] {
              if (!alive.expired()) self->logger_.warn("cluster: NATS: {}", what);
            });
          },
      .slow_consumer = [drops = node->slow_consumer_drops_] { drops->fetch_add(1); },
  };
  // Must be set before connect(), which is given these settings.
  node->settings_.nats.name = "torvane-relay " + node->relay_id_;
  auto connected = NatsConnection::connect(node->settings_.nats, std::move(nats_events));
  if (!connected) return connected.error();
  node->connection_ = std::move(connected).value();

  const auto frames_here = [self](std::vector<std::uint8_t> frame) {
    ++self->counters_.frames_received;
    self->events_.on_cluster_frame(frame, false);
  };
  const auto floods = [self](std::vector<std::uint8_t> frame) {
    ++self->counters_.frames_received;
    self->events_.on_cluster_frame(frame, true);
  };
  const auto announcements = [self](std::vector<std::uint8_t> message) {
    self->on_announcement(message);
  };
  // The lambdas have different types, so each is wrapped in the same std::function type to fit one
  // list.
  for (auto [subject, handler] :
       {std::pair{node->names_.relay_subject,
                  std::function<void(std::vector<std::uint8_t>)>(frames_here)},
        std::pair{node->names_.flood_subject,
                  std::function<void(std::vector<std::uint8_t>)>(floods)},
        std::pair{node->names_.announce_subject,
                  std::function<void(std::vector<std::uint8_t>)>(announcements)}}) {
    if (auto subscribed = node->subscribe(subject, handler); !subscribed) return subscribed.error();
  }
  // The publisher and the lease store must both exist before every_period() runs below, since it
  // uses them.
  node->publisher_ = std::make_unique<MessagePublisher>(*node->connection_);

  LeaseStoreSettings lease_settings{
      .bucket = node->names_.bucket,
      .replicas = node->settings_.lease_replicas,
      .relay_id = node->relay_id_,
      .subnet = node->settings_.subnet,
      .reserved = node->settings_.reserved,
      .policy = node->settings_.policy,
      .after_session = node->settings_.after_session,
  };
  // These handlers check alive but do not post, unlike the NATS ones: they run wherever the lease
  // store calls them.
  LeaseStoreEvents lease_events{
      .claimed =
          [self, alive](SessionId session, const MacAddress& mac, const ClaimResult& result) {
            if (!alive.expired()) self->events_.on_claim_result(session, mac, result);
          },
      .taken_elsewhere =
          [self, alive](const MacAddress& mac) {
            if (!alive.expired()) self->events_.on_mac_taken_elsewhere(mac);
          },
      .reachability =
          [self, alive](bool reachable, const std::string& why) {
            if (alive.expired()) return;
            if (reachable) {
              self->logger_.info("cluster: the LAN's lease table {} is reachable again",
                                 self->names_.bucket);
            } else {
              self->logger_.warn(
                  "cluster: the LAN's lease table {} cannot be reached ({}); registrations wait "
                  "and are tried again, nothing is assigned meanwhile",
                  self->names_.bucket, why);
            }
          },
  };
  node->leases_ = std::make_unique<LeaseStore>(*node->connection_, std::move(lease_settings),
                                               executor, std::move(lease_events));
  if (!node->connection_->connected()) {
    // Marks the outage as already reported, so a disconnect event adds no second warning, and the
    // first connection is logged and counted as a reconnection.
    node->disconnected_logged_ = true;
    logger.warn(
        "cluster: no NATS server answers yet; switching among this relay's own sessions "
        "until one does");
  }
  logger.info("cluster: relay {} on LAN {} ({}), subjects {}, {}, {}, lease bucket {}",
              node->relay_id_, node->settings_.lan,
              node->connection_->connected() ? node->connection_->server() : "connecting",
              node->names_.relay_subject, node->names_.flood_subject, node->names_.announce_subject,
              node->names_.bucket);
  // The first round runs at once, inside start(), so the events object must already be able to
  // list its registered MACs. It also sets the timer for the next round.
  node->every_period();
  return node;
}

// The order matters. Clearing alive_ first disarms work already posted; the lease store and
// publisher go before the connection they were built on; the Subscription objects go last, because
// the library holds raw pointers to them as closures.
ClusterNode::~ClusterNode() {
  alive_.reset();
  timer_.cancel();
  leases_.reset();
  publisher_.reset();
  for (const auto& subscription : subscriptions_) {
    natsSubscription_Unsubscribe(subscription->handle);
    natsSubscription_Destroy(subscription->handle);
  }
  connection_.reset();
  subscriptions_.clear();
}

// Everything deliver() reads must be set before the subscribe call, as a message may arrive on the
// library's thread before that call returns.
Result<void> ClusterNode::subscribe(const std::string& subject,
                                    std::function<void(std::vector<std::uint8_t>)> handler) {
  auto subscription = std::make_unique<Subscription>();
  subscription->executor = executor_;
  subscription->alive = alive_;
  subscription->handler = std::move(handler);
  const natsStatus s =
      natsConnection_Subscribe(&subscription->handle, connection_->handle(), subject.c_str(),
                               &Subscription::deliver, subscription.get());
  if (s != NATS_OK) {
    // A connection closed already says why (a server refused the credentials or TLS).
    const char* why = nullptr;
    const natsStatus last = natsConnection_GetLastError(connection_->handle(), &why);
    return Error{"NATS subscription to " + subject + ": " + nats_error_text(s) +
                 (last != NATS_OK && why && *why ? std::string(" (") + why + ")" : std::string())};
  }
  // Moving the unique_ptr leaves the object where it is, so the closure pointer given to the
  // library stays valid.
  subscriptions_.push_back(std::move(subscription));
  return {};
}

// Formats a relay's subject at first use and keeps it, so later frames for that relay share one
// string.
MessagePublisher::Subject ClusterNode::subject_of(const std::string& relay) {
  auto found = relay_subjects_.find(relay);
  if (found == relay_subjects_.end()) {
    found = relay_subjects_
                .emplace(relay, std::make_shared<const std::string>(
                                    cluster::relay_subject(settings_.lan, relay)))
                .first;
  }
  return found->second;
}

// False means no owner is known and nothing was sent, so the caller must choose another way. True
// means the frame went to the publisher, not that it arrived: it may still be dropped and counted
// there.
bool ClusterNode::send_to_owner(const MacAddress& destination,
                                std::span<const std::uint8_t> frame) {
  const auto owner = remote_.owner(destination, Clock::now());
  if (!owner) return false;
  publisher_->publish(subject_of(*owner), frame);
  return true;
}

void ClusterNode::flood(std::span<const std::uint8_t> frame) {
  publisher_->publish(flood_subject_, frame);
}

// The outcome does not come back from this call but through on_claim_result().
void ClusterNode::claim(SessionId session, const MacAddress& mac, const std::string& source) {
  leases_->claim(session, mac, source);
}

// The remote entry is dropped first, so that send_to_owner() no longer sends this MAC's frames to
// its former relay.
void ClusterNode::registered(const MacAddress& mac) {
  remote_.forget(mac);
  local_.insert(mac);
  const MacAddress one[] = {mac};
  announce(AnnouncementKind::Here, one);
}

// Gone is announced just for a MAC that was registered here, but the lease store is told in either
// case, which covers a MAC that was claimed and did not get as far as registered().
void ClusterNode::released(const MacAddress& mac) {
  if (local_.erase(mac) > 0) {
    const MacAddress one[] = {mac};
    announce(AnnouncementKind::Gone, one);
  }
  leases_->release(mac);
}

// Call this before destroying the node: the destructor announces nothing.
void ClusterNode::say_goodbye() { announce(AnnouncementKind::Bye, {}); }

void ClusterNode::announce(AnnouncementKind kind, std::span<const MacAddress> macs) {
  for (const auto& message : encode_announcements(kind, relay_id_, macs))
    publisher_->publish(announce_subject_, message);
}

void ClusterNode::announce_all() {
  const std::vector<MacAddress> macs(local_.begin(), local_.end());
  if (!macs.empty()) announce(AnnouncementKind::Here, macs);
}

void ClusterNode::on_announcement(std::span<const std::uint8_t> message) {
  ++counters_.announcements_received;
  const auto announcement = decode_announcement(message);
  if (!announcement) {
    ++counters_.bad_announcements;
    return;
  }
  // This relay subscribes to the subject it announces on, so its own messages can come back.
  // Applying them would list its own MACs as remote.
  if (announcement->relay_id == relay_id_) return;
  if (announcement->kind == AnnouncementKind::Here) {
    // Another relay says it has a MAC registered here: the lease table says whether it took it.
    for (const MacAddress& mac : announcement->macs)
      if (local_.contains(mac)) leases_->verify(mac);
  }
  // What apply() returns is added to the running count; it is not an error here.
  counters_.remote_macs_over_bound += remote_.apply(*announcement, Clock::now());
}

// Wakes at least once a second but announces at its own pace: with announce_every at 5 s, about
// every fifth round announces, while expiry and lease upkeep run in each. With 200 ms, the timer
// follows the shorter period.
void ClusterNode::every_period() {
  const auto now = Clock::now();
  remote_.expire(now);
  if (now - last_announced_ >= settings_.announce_every) {
    announce_all();
    last_announced_ = now;
  }
  events_.for_each_registered([this](const MacAddress& mac, Clock::time_point heard) {
    leases_->heard(mac, wall_ms_of(heard));
  });
  timer_.expires_after(
      std::min<Clock::duration>(settings_.announce_every, std::chrono::seconds(1)));
  // Cancelling gives an error code, but a wait that had already completed can still run its
  // handler without one; the alive check catches that case before this is used.
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    every_period();
  });
}

// Every event is counted, but one warning is logged per outage, until on_reconnected() clears the
// flag.
void ClusterNode::on_disconnected() {
  ++counters_.disconnects;
  if (disconnected_logged_) return;
  disconnected_logged_ = true;
  logger_.warn(
      "cluster: NATS connection lost; switching among this relay's own sessions, frames for "
      "other relays are dropped until it is back");
}

void ClusterNode::on_reconnected() {
  if (disconnected_logged_) {
    ++counters_.reconnects;
    logger_.info("cluster: NATS connected again ({}); announcing this relay's {} MAC(s)",
                 connection_->server(), local_.size());
  }
  disconnected_logged_ = false;
  // Announces even if no outage was logged, so the others need not wait for the next period.
  announce_all();
}

// Merges the node's own counts with those kept by the publisher, lease store and remote table. It
// needs the publisher and lease store, so it may be called once start() has succeeded.
ClusterCounters ClusterNode::counters() const {
  ClusterCounters out = counters_;
  const PublisherCounts sent = publisher_->counts();
  out.messages_published = sent.published;
  out.bytes_published = sent.bytes;
  out.dropped_queue_full = sent.queue_full;
  out.dropped_disconnected = sent.disconnected;
  out.dropped_publish_failed = sent.failed;
  out.dropped_slow_consumer = slow_consumer_drops_->load();
  const LeaseStoreCounts leases = leases_->counts();
  out.claims = leases.claims;
  out.lease_write_retries = leases.retries;
  out.lease_conflicts = leases.conflicts;
  out.lease_renewals = leases.renewals;
  out.remote_macs = remote_.size();
  return out;
}

}  // namespace torvane::relay::cluster

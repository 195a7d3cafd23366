#pragma once

// A relay's place in its LAN's cluster: the NATS connection, the frames to and from the other
// relays, the announcements that keep the table of remote MACs, and the shared lease table. It
// is the relay's ClusterPort, and tells the relay what comes from the others through
// ClusterEvents, always on the relay's own thread.
//
// What NATS sends is delivered on the library's threads; it is copied and posted to the relay's
// executor, and checked there like any input from the network. What the relay sends goes out
// through the publisher's bounded queue. A relay never sends on what it received from NATS, so
// frames cannot loop between relays.

#include <nats/nats.h>
#include <spdlog/logger.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "relay/cluster/cluster_names.hpp"
#include "relay/cluster/lease_store.hpp"
#include "relay/cluster/message_publisher.hpp"
#include "relay/cluster/nats_connection.hpp"
#include "relay/cluster/remote_macs.hpp"
#include "relay/cluster_port.hpp"
#include "relay/log_limiter.hpp"
#include "relay/relay_counters.hpp"
#include "util/result.hpp"

namespace torvane::relay::cluster {

struct ClusterSettings {
  NatsSettings nats;
  std::string lan;
  int lease_replicas = 1;
  Subnet subnet;
  std::vector<std::uint32_t> reserved;
  OwnershipPolicy policy;
  std::chrono::milliseconds after_session{std::chrono::hours(1)};
  // All local MACs are announced again this often; remote entries live for three periods.
  std::chrono::milliseconds announce_every{std::chrono::seconds(5)};
};

class ClusterNode final : public ClusterPort {
 public:
  static Result<std::unique_ptr<ClusterNode>> start(asio::any_io_executor executor,
                                                    ClusterSettings settings, ClusterEvents& events,
                                                    spdlog::logger& logger);
  ~ClusterNode() override;

  bool send_to_owner(const MacAddress& destination, std::span<const std::uint8_t> frame) override;
  void flood(std::span<const std::uint8_t> frame) override;
  void claim(SessionId session, const MacAddress& mac, const std::string& source) override;
  void registered(const MacAddress& mac) override;
  void released(const MacAddress& mac) override;

  // Tells the others this relay is leaving, so they forget its MACs at once.
  void say_goodbye();

  const std::string& relay_id() const { return relay_id_; }
  ClusterCounters counters() const;

 private:
  struct Subscription;

  ClusterNode(asio::any_io_executor executor, ClusterSettings settings, ClusterEvents& events,
              spdlog::logger& logger);
  Result<void> subscribe(const std::string& subject,
                         std::function<void(std::vector<std::uint8_t>)> handler);
  void on_announcement(std::span<const std::uint8_t> message);
  void announce(AnnouncementKind kind, std::span<const MacAddress> macs);
  void announce_all();
  void every_period();
  void on_disconnected();
  void on_reconnected();
  MessagePublisher::Subject subject_of(const std::string& relay);

  asio::any_io_executor executor_;
  ClusterSettings settings_;
  ClusterEvents& events_;
  spdlog::logger& logger_;
  std::string relay_id_;
  ClusterNames names_;
  MessagePublisher::Subject flood_subject_;
  MessagePublisher::Subject announce_subject_;
  std::map<std::string, MessagePublisher::Subject> relay_subjects_;
  RemoteMacs remote_;
  std::unordered_set<MacAddress, MacAddressHash> local_;
  ClusterCounters counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> slow_consumer_drops_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  bool disconnected_logged_ = false;
  asio::steady_timer timer_;
  Clock::time_point last_announced_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::unique_ptr<NatsConnection> connection_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  std::unique_ptr<MessagePublisher> publisher_;
  std::unique_ptr<LeaseStore> leases_;
};

}  // namespace torvane::relay::cluster

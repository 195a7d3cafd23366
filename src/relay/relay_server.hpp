#pragma once

// Joins the relay core to the WebTransport server: session events and datagrams go to the
// Relay, the Relay's answers go out through the server, and sessions the Relay finds silent are
// closed. Logs the life of every session, and each rule the relay enforces at most once a second
// per cause.
//
// Runs on the server's executor thread only, like the server and the Relay.

#include <spdlog/logger.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "relay/access_policy.hpp"
#include "relay/fair_inbox.hpp"
#include "relay/forward_holds.hpp"
#include "relay/lease_keeper.hpp"
#include "relay/log_limiter.hpp"
#include "relay/relay.hpp"
#include "transport/webtransport_server.hpp"

namespace torvane::relay {

// Close codes the relay sends in the session close capsule.
inline constexpr std::uint32_t kCloseTimedOut = 1;
inline constexpr std::uint32_t kCloseShuttingDown = 2;
inline constexpr std::uint32_t kCloseNotRegistered = 3;
inline constexpr std::uint32_t kCloseTakenOver = 4;

// The fair inbox: a session may have this many bytes of datagrams waiting (several times what
// one read of the socket brings, 32 packets of tiny datagrams included, so that a burst is never
// cut while the relay keeps up), all sessions together this many.
inline constexpr std::size_t kInboxPerSessionBytes = 512 * 1024;
inline constexpr std::size_t kInboxTotalBytes = 16 * 1024 * 1024;

class RelayServer final : public transport::ServerSessionHandler, public ClusterEvents {
 public:
  using Now = std::function<Clock::time_point()>;

  // sessions_per_connection: the server's bound, for the log line of a refused session.
  RelayServer(RelayConfig config, spdlog::logger& logger, Now now = &Clock::now,
              std::size_t sessions_per_connection = 4);

  // The server whose events this handler receives; set before the server's executor runs. It
  // must stay alive while sessions are open, and may be detached (null) before it is destroyed.
  void attach(transport::WebTransportServer* server) { server_ = server; }

  // From now on received datagrams wait in a fair inbox and are handled in turns, per session,
  // in drains posted on this executor (the server's), so that one flooding session cannot take
  // the loop. Without it each datagram is handled at once, as it arrives.
  void serve_in_turns(asio::any_io_executor executor);

  // Who may open sessions; set before the server's executor runs. Without it, anybody may.
  void set_access_rules(AccessRules rules) { access_ = AccessPolicy(std::move(rules)); }

  std::optional<int> admit_session(transport::SessionId id,
                                   const transport::SessionRequest& request) override;
  void on_request_refused(const asio::ip::udp::endpoint& peer, int status,
                          std::string_view why) override;
  void on_session_open(transport::SessionId id, const asio::ip::udp::endpoint& peer) override;
  void on_session_datagram(transport::SessionId id, std::span<const std::uint8_t> payload) override;
  void on_session_closed(transport::SessionId id, const Error& reason) override;
  void on_session_refused(const asio::ip::udp::endpoint& peer,
                          transport::SessionRefusal cause) override;
  void on_session_datagram_room(transport::SessionId id) override;

  // Leases kept from an earlier run, before any session opens; those the pool cannot take (an
  // address outside the subnet, a MAC or address twice) are logged and skipped.
  void restore_leases(const std::vector<Lease>& leases);
  // Saves the leases through this keeper from now on (at each tick); null stops it. It must
  // stay alive while attached.
  void keep_leases(LeaseKeeper* keeper) { leases_ = keeper; }

  // Closes the sessions that have been silent too long or not registered in time, and saves the
  // leases when they changed; call about once a second.
  void tick();

  // Tells clients the relay is going away and closes every session.
  void shut_down();

  std::size_t open_sessions() const { return peers_.size(); }
  const Relay& relay() const { return relay_; }
  // The NAT gateway's port on the relay's switch, and the frames it sends (Relay's own).
  void attach_gateway(FramePort* port) { relay_.attach_gateway(port); }
  void on_gateway_frame(std::span<const std::uint8_t> frame) { relay_.on_gateway_frame(frame); }
  // A datagram from the resolver the gateway's DNS address asks (Relay's own).
  void on_dns_answer(std::span<const std::uint8_t> datagram) { relay_.on_dns_answer(datagram); }
  const AdmissionCounters& admission_counters() const { return admission_; }
  const ForwardHolds& forward_holds() const { return holds_; }

  // The other relays of the LAN (--cluster); attach before the server's executor runs.
  void attach_cluster(ClusterPort* port) { relay_.attach_cluster(port); }
  void on_claim_result(SessionId session, const MacAddress& mac,
                       const ClaimResult& result) override;
  void on_cluster_frame(std::span<const std::uint8_t> frame, bool flooded) override {
    relay_.on_cluster_frame(frame, flooded);
  }
  void on_mac_taken_elsewhere(const MacAddress& mac) override;
  void for_each_registered(
      const std::function<void(const MacAddress&, Clock::time_point)>& visit) const override;

 private:
  void send(transport::SessionId id, std::span<const std::uint8_t> datagram);
  void forward(transport::SessionId id, const ForwardedDatagram& datagram);
  // `now`: a drain's datagrams share one reading of the clock, taken when it starts.
  void handle(transport::SessionId id, std::span<const std::uint8_t> payload,
              Clock::time_point now);
  // Back-pressure after a unicast datagram went to `receiver` (see ForwardHolds).
  void hold_if_full(transport::SessionId receiver);
  void release(const std::vector<SessionId>& senders);
  // Holds or releases reading the session's packets: held while its frames wait for a full
  // receiver or its inbox queue is deep, so that it slows down instead of losing datagrams.
  void update_receiving(SessionId session);
  void arm_hold_expiry();
  void schedule_drain();
  void drain();
  void log_refusal(const RefusalReport& report);
  void close(const std::vector<SessionClose>& closes);
  void log_admission_refusal(const transport::SessionRequest& request, AccessRefusal refusal);

  // What admission knows of an open session, to give its places back when it ends.
  struct Admitted {
    std::string address;
    std::optional<std::size_t> token;
  };

  spdlog::logger& logger_;
  Now now_;
  Clock::duration session_timeout_;
  Clock::duration register_grace_;
  std::size_t max_learned_macs_;
  double flood_rate_;
  Clock::duration reassembly_idle_;
  std::size_t reassembly_bytes_;
  std::size_t reassembly_entries_;
  std::size_t sessions_per_connection_;
  LogLimiter limiter_;
  Relay relay_;
  transport::WebTransportServer* server_ = nullptr;
  LeaseKeeper* leases_ = nullptr;
  // The peer of every open session, for the logs.
  std::map<transport::SessionId, asio::ip::udp::endpoint> peers_;
  FairInbox inbox_{kInboxPerSessionBytes, kInboxTotalBytes};
  std::optional<asio::any_io_executor> executor_;
  bool drain_posted_ = false;
  // The datagram being handled: its session, whose frames are being forwarded, and its time.
  struct Handling {
    transport::SessionId session;
    Clock::time_point at;
  };
  std::optional<Handling> handling_;
  ForwardHolds holds_{ForwardHolds::Config{}};
  std::set<SessionId> deep_inboxes_;  // over the high mark, not yet drained to the low
  bool hold_expiry_armed_ = false;
  // Expires with this object: a drain still posted checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  AccessPolicy access_{AccessRules{}};
  AdmissionCounters admission_;
  // Admitted, and its on_session_open follows at once.
  std::optional<std::pair<transport::SessionId, Admitted>> pending_;
  std::map<transport::SessionId, Admitted> admitted_;
};

}  // namespace torvane::relay

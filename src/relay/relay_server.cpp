/*
 * Sits between the transport server, which owns the connections, and the Relay, which switches
 * frames, and turns the events of one into calls on the other. A session is admitted, opened and
 * closed here, and its address and token are counted from open to close. Its datagrams go straight
 * to the Relay, or, once serve_in_turns has been called, through an inbox drained in small batches
 * on the executor. What the Relay sends comes back through callbacks made while a datagram is
 * being handled; a unicast to a receiver that is full can put its sender on hold. Closes the Relay
 * decides on are collected after the call that caused them, then passed to the server. Nothing
 * here takes a lock, so the calls and the executor's handlers must not run at the same time.
 */
#include "relay/relay_server.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "transport/quic/client_address.hpp"

namespace torvane::relay {
namespace {

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::string format_peer(const asio::ip::udp::endpoint& peer) {
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                         : fmt::format("{}:{}", address.to_string(), peer.port());
}

// Rounds toward zero: 1,999 ms gives 1.
long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::size_t kibibytes(std::size_t bytes) { return bytes / 1024; }

long long milliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The limiter's causes: each refusal, then each kind of close, then each refused request.
constexpr std::size_t kCauseNotRegistered = 100;
// The Relay's refusals are limited under their own enum values, so those must stay below 100. Two
// causes sharing a number would share one allowance of log lines and hide each other.
constexpr std::size_t kCauseTakenOver = 101;
constexpr std::size_t kCauseTooManySessions = 102;
constexpr std::size_t kCauseInboxFull = 103;

// A drain handles this many datagrams before the socket is read again. While the relay keeps
// up, the socket runs dry and drains follow one another until the inbox is empty; under a flood
// reading keeps its share, so that the kernel's buffer does not overflow (which would drop every
// session's packets alike) and the flooder's excess is dropped from its own queue instead.
constexpr int kDatagramsPerDrain = 64;
// A session whose queue in the inbox is this deep has its reading held until the queue is down
// to the low mark: a sender faster than the relay then slows down rather than loses datagrams.
// Above the high mark there is room left for the rest of the packet that crossed it.
constexpr std::size_t kInboxHighMark = kInboxPerSessionBytes / 2;
// The gap between the marks keeps reading from being switched at each datagram. With a bound of
// 800 KiB, reading would stop above 400 KiB and resume at 100 KiB or less.
constexpr std::size_t kInboxLowMark = kInboxPerSessionBytes / 8;
constexpr std::size_t kCauseAdmission = 200;  // + the AccessRefusal
// The HTTP status is added to this: 404 is limited as cause 704. Admission refusals must therefore
// stay under 100 values, or they would run into this range.
constexpr std::size_t kCauseRequestRefused = 300;

// The same grouping as the QUIC layer's bounds per address.
std::string address_of(const asio::ip::udp::endpoint& peer) {
  return transport::quic::client_address_key(peer.address());
}

// What a client sent, shown in a log line: printable, and short whatever it sent.
std::string shown(std::string_view text) {
  // Counted in bytes. A text of 121 bytes comes out as its first 120 and three dots; one of
  // exactly 120 is shown whole.
  constexpr std::size_t kShownAtMost = 120;
  std::string out;
  for (const char c : text.substr(0, kShownAtMost)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
    // '?', losing UTF-8 text. A newline does become '?', so the text stays within one log line.
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  if (text.size() > kShownAtMost) out.append("...");
  return out;
}

// Empty for zero, so callers can append it without a test of their own; 3 gives " (3 more since
// the last such line)".
std::string left_out_note(std::uint64_t left_out) {
  return left_out == 0 ? std::string{}
                       : fmt::format(" ({} more since the last such line)", left_out);
}

}  // namespace

// The limits are copied out of config because relay_'s initialiser moves from it. Members are
// initialised in the order of their declaration, not of this list, so relay_ must stay declared
// after those that read config.
RelayServer::RelayServer(RelayConfig config, spdlog::logger& logger, Now now,
                         std::size_t sessions_per_connection)
    : logger_(logger),
      now_(std::move(now)),
      session_timeout_(config.session_timeout),
      register_grace_(config.register_grace),
      max_learned_macs_(config.max_learned_macs),
      flood_rate_(config.flood_rate),
      reassembly_idle_(config.reassembly.max_idle),
      reassembly_bytes_(config.reassembly.max_bytes),
      reassembly_entries_(config.reassembly.max_entries),
      sessions_per_connection_(sessions_per_connection),
      relay_([&] {
        // Replaces whatever callback the caller had put in config. It holds the logger by
        // reference, so the logger must outlive the Relay.
        config.on_assigned = [&logger](SessionId id, const MacAddress& mac, const Ipv4Address& ip) {
          logger.info("session {}: assigned {} -> {}", id, format_mac(mac), format_ipv4(ip));
        };
        // Captures this, so the RelayServer must stay at one address for as long as relay_ can
        // call back.
        config.on_refused = [this](const RefusalReport& report) { log_refusal(report); };
        return std::move(config);
      }()) {}

// Asks the limiter before formatting, so a suppressed report costs little. No value means no line;
// a value is the number of lines left out since the last one. The limit goes by cause alone, so
// one session's refusals can use up the line another's would have had. Which fields of the report
// are read depends on the cause.
void RelayServer::log_refusal(const RefusalReport& report) {
  const auto left_out = limiter_.admit(static_cast<std::size_t>(report.cause), now_());
  if (!left_out) return;
  const std::string note = left_out_note(*left_out);
  const std::string mac = format_mac(report.mac);
  switch (report.cause) {
    case Refusal::RegisterNotUnicast:
      logger_.warn("session {}: Register for {} refused: not a unicast MAC{}", report.session, mac,
                   note);
      return;
    case Refusal::RegisterMacHeld:
      logger_.warn(
          "session {}: Register for {} refused: held by session {}, heard from {} ms ago{}{}",
          report.session, mac, report.holder, milliseconds(report.holder_silent),
          report.same_source ? "" : ", from another address", note);
      return;
    case Refusal::FrameUnregistered:
      logger_.warn("session {}: frame dropped: not registered{}", report.session, note);
      return;
    case Refusal::RelayMac:
      logger_.warn("session {}: {} refused: {} is the relay's own MAC{}", report.session,
                   report.detail, mac, note);
      return;
    case Refusal::SourceNotUnicast:
      logger_.warn("session {}: frame dropped: source {} is not a unicast MAC{}", report.session,
                   mac, note);
      return;
    case Refusal::SourceHeldElsewhere:
      logger_.warn("session {}: frame dropped: source {} belongs to session {}{}", report.session,
                   mac, report.holder, note);
      return;
    case Refusal::SourceOverLimit:
      logger_.warn(
          "session {}: frame dropped: source {} is not its own and it may learn {} MAC(s){}",
          report.session, mac, max_learned_macs_, note);
      return;
    case Refusal::FloodOverRate:
      logger_.warn(
          "session {}: flooded frame dropped: over its storm-control rate of {} broadcast, "
          "multicast or unknown-unicast frames a second{}",
          report.session, flood_rate_, note);
      return;
    case Refusal::ReassemblyExpired:
      logger_.warn("session {}: {} partial frame(s) dropped: untouched for {} ms{}", report.session,
                   report.count, milliseconds(reassembly_idle_), note);
      return;
    case Refusal::ReassemblySessionBound:
      logger_.warn(
          "session {}: {} partial frame(s) dropped: over its own reassembly bounds of {} KiB and "
          "{} frames{}",
          report.session, report.count, kibibytes(reassembly_bytes_), reassembly_entries_, note);
      return;
    // The session named here is the one that lost the partial frame, which need not be the one
    // whose datagram filled the budget.
    case Refusal::ReassemblyOverBudget:
      logger_.warn(
          "session {}: partial frame dropped: the relay's reassembly budget of {} KiB is full and "
          "the session held most, {} KiB, over its share of {} KiB{}",
          report.session, kibibytes(relay_.reassembly_budget()), kibibytes(report.held_bytes),
          kibibytes(report.share_bytes), note);
      return;
    case Refusal::DhcpForeignClient:
      logger_.warn("session {}: DHCP request dropped: {} is not its registered MAC{}",
                   report.session, mac, note);
      return;
    case Refusal::DhcpMalformed:
      logger_.warn("session {}: DHCP request dropped: malformed, {}{}", report.session,
                   report.detail, note);
      return;
    case Refusal::DhcpOversize:
      logger_.warn("session {}: DHCP request dropped: {}{}", report.session, report.detail, note);
      return;
    case Refusal::DhcpUnsupported:
      logger_.warn("session {}: DHCP message not answered: {}{}", report.session, report.detail,
                   note);
      return;
    case Refusal::RegisterMacHeldRemote:
      logger_.warn("session {}: Register for {} refused: held by a live session on relay {}{}",
                   report.session, mac, report.detail, note);
      return;
    case Refusal::RegisterClusterUnavailable:
      logger_.warn(
          "session {}: Register for {} not answered: the LAN's lease table cannot be reached "
          "({}); its next Register tries again{}",
          report.session, mac, report.detail, note);
      return;
  }
}

// Returns nothing to let the session open, or the HTTP status to refuse it with. No session is
// counted yet: that happens in on_session_open, so a request that is admitted but does not open
// takes no place.
std::optional<int> RelayServer::admit_session(transport::SessionId id,
                                              const transport::SessionRequest& request) {
  const std::string address = address_of(request.peer);
  const AccessVerdict verdict = access_.check(request.path, request.origin, address);
  if (verdict.refusal) {
    log_admission_refusal(request, *verdict.refusal);
    return http_status(*verdict.refusal);
  }
  // on_session_open is not given the path, so the token's verdict waits here for it. There is one
  // slot, and a new admission overwrites the last: a session must open before the next request is
  // admitted, or it is counted without its token.
  pending_.emplace(id, Admitted{address, verdict.token});
  return std::nullopt;
}

// Never the token itself, nor the path that carries it.
void RelayServer::log_admission_refusal(const transport::SessionRequest& request,
                                        AccessRefusal refusal) {
  const AccessRules& rules = access_.rules();
  std::string why;
  // The counters go up before the limiter is asked, so they stay exact when the log line is
  // suppressed.
  switch (refusal) {
    case AccessRefusal::kNoToken:
      ++admission_.no_token;
      why = "no token";
      break;
    case AccessRefusal::kWrongToken:
      ++admission_.wrong_token;
      why = "unknown token";
      break;
    case AccessRefusal::kOriginNotAllowed:
      ++admission_.origin_not_allowed;
      // The origin is the client's own text, hence shown().
      why = fmt::format("origin {} not allowed", shown(request.origin.value_or("")));
      break;
    case AccessRefusal::kAddressFull:
      ++admission_.address_full;
      why = fmt::format("the address holds {} sessions, as many as one may",
                        rules.max_sessions_per_address);
      break;
    case AccessRefusal::kTokenFull:
      ++admission_.token_full;
      why = fmt::format("its token holds {} sessions, as many as one may",
                        rules.max_sessions_per_token);
      break;
  }
  const auto left_out = limiter_.admit(kCauseAdmission + static_cast<std::size_t>(refusal), now_());
  if (!left_out) return;
  logger_.warn("session request from {} refused with {}: {}{}", format_peer(request.peer),
               http_status(refusal), why, left_out_note(*left_out));
}

// Covers requests turned down before admit_session had a say. Each status is limited on its own,
// so a run of 404s does not hide a 400.
void RelayServer::on_request_refused(const asio::ip::udp::endpoint& peer, int status,
                                     std::string_view why) {
  if (status == 431) {
    ++admission_.headers_too_large;
  } else {
    ++admission_.other_refusals;
  }
  const auto left_out =
      limiter_.admit(kCauseRequestRefused + static_cast<std::size_t>(status), now_());
  if (!left_out) return;
  logger_.warn("request from {} refused with {}: {}{}", format_peer(peer), status, shown(why),
               left_out_note(*left_out));
}

void RelayServer::on_session_open(transport::SessionId id, const asio::ip::udp::endpoint& peer) {
  // Used as it stands when no admission waits under this id: the session then counts toward its
  // address, with no token.
  Admitted admitted{address_of(peer), std::nullopt};
  if (pending_ && pending_->first == id) admitted = std::move(pending_->second);
  pending_.reset();
  // Must come before the move in the next statement, which empties admitted.
  access_.opened(admitted.address, admitted.token);
  // Kept so that the close gives back exactly the address and token counted here, without working
  // them out again.
  admitted_[id] = std::move(admitted);
  peers_[id] = peer;
  logger_.info("session {} opened from {}", id, format_peer(peer));
  // The Relay answers through these two callbacks: the first for a datagram in one piece, the
  // second for a forwarded frame, which can also put its sender on hold.
  relay_.on_session_open(
      id, [this, id](std::span<const std::uint8_t> datagram) { send(id, datagram); }, now_(),
      peer.address().to_string(),
      [this, id](const ForwardedDatagram& datagram) { forward(id, datagram); });
}

// Until this is called, datagrams are handled inside on_session_datagram, and neither the inbox
// nor the holds come into play.
void RelayServer::serve_in_turns(asio::any_io_executor executor) {
  executor_.emplace(std::move(executor));
}

void RelayServer::on_session_datagram(transport::SessionId id,
                                      std::span<const std::uint8_t> payload) {
  if (!executor_) return handle(id, payload, now_());
  // A refused push drops this datagram alone; those already waiting keep their place. The drop is
  // counted each time but logged only as the limiter allows.
  if (!inbox_.push(id, payload)) {
    relay_.count_inbox_full();
    if (const auto left_out = limiter_.admit(kCauseInboxFull, now_())) {
      logger_.warn(
          "session {}: datagram dropped: {} of its datagrams wait already ({} of all sessions, "
          "{} KiB), it sends faster than the relay serves it{}",
          id, inbox_.waiting_for(id), inbox_.waiting(), kibibytes(inbox_.bytes()),
          left_out_note(*left_out));
    }
    return;
  }
  // insert() reports true just when the session was not yet marked, so the server is told at the
  // crossing and not for each datagram above the mark.
  if (inbox_.bytes_for(id) > kInboxHighMark && deep_inboxes_.insert(id).second) {
    update_receiving(id);
  }
  schedule_drain();
}

void RelayServer::handle(transport::SessionId id, std::span<const std::uint8_t> payload,
                         Clock::time_point now) {
  // The Relay calls forward() from inside on_datagram, without saying who sent the frame.
  // hold_if_full reads the sender and the time from here.
  handling_ = Handling{id, now};
  relay_.on_datagram(id, payload, now);
  // Cleared so that a frame sent later from a tick or a claim result is not blamed on this
  // session.
  handling_.reset();
  // Done after on_datagram has returned, since closing a session may call straight back into
  // on_session_closed and from there into the Relay.
  close(relay_.take_closes());
}

void RelayServer::schedule_drain() {
  // At most one drain is posted at a time, however many datagrams arrive before it runs.
  if (drain_posted_) return;
  drain_posted_ = true;
  // The handler can still be queued when this object is destroyed. The weak pointer tells it so
  // before it touches any member.
  asio::post(*executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    drain();
  });
}

// A few datagrams, in turns, then back to the executor: the socket is read between drains, so
// every session's next datagrams get into the inbox while a flood waits its turn.
void RelayServer::drain() {
  // Cleared first, so that a release during this drain can post the next one; schedule_drain at
  // the end then finds it posted and does nothing.
  drain_posted_ = false;
  // A drain takes some tens of microseconds: nothing the relay times (silence, storm control,
  // reassembly, holds) is that fine, and the clock would be read several times per datagram.
  const Clock::time_point now = now_();
  for (int handled = 0; handled < kDatagramsPerDrain; ++handled) {
    auto item = inbox_.pop();
    // Nothing can be served now, so no new drain is posted. The next push, or the release of a
    // held sender, posts one.
    if (!item) return;
    handle(item->session, item->datagram, now);
    // The Relay was given a view into this buffer, so it can go back for reuse only after handle()
    // has returned.
    inbox_.recycle(std::move(item->datagram));
    // The cheap test comes first, as usually no session is marked. erase() is true just when the
    // session was marked, so reading is updated once on the way down.
    if (!deep_inboxes_.empty() && inbox_.bytes_for(item->session) <= kInboxLowMark &&
        deep_inboxes_.erase(item->session)) {
      update_receiving(item->session);
    }
  }
  // The batch ran out before the inbox did: post again rather than loop on, so that the socket
  // gets read in between.
  if (inbox_.ready()) schedule_drain();
}

// Undoes what on_session_open and the datagram path set up for the session. This, not close(), is
// where its state goes, whether the relay or the client ended it.
void RelayServer::on_session_closed(transport::SessionId id, const Error& reason) {
  const auto found = peers_.find(id);
  // Formatted before the entry is erased, for the log line below.
  const std::string peer = found == peers_.end() ? "?" : format_peer(found->second);
  if (found != peers_.end()) peers_.erase(found);
  inbox_.forget(id);
  deep_inboxes_.erase(id);
  // Senders held because of this receiver would otherwise wait for room that can no longer come.
  release(holds_.forget(id));
  if (const auto admitted = admitted_.find(id); admitted != admitted_.end()) {
    // Reached once per open, because the entry is erased right after; a second call would take
    // another session's place off the count.
    access_.closed(admitted->second.address, admitted->second.token);
    admitted_.erase(admitted);
  }
  logger_.info("session {} from {} closed: {}", id, peer,
               reason.text.empty() ? "no reason given" : reason.text);
  relay_.on_session_closed(id);
}

void RelayServer::on_session_refused(const asio::ip::udp::endpoint& peer,
                                     transport::SessionRefusal cause) {
  switch (cause) {
    case transport::SessionRefusal::TooManyOnConnection:
      relay_.count_session_refused();
      if (const auto left_out = limiter_.admit(kCauseTooManySessions, now_())) {
        logger_.warn("session from {} refused: its connection holds {} session(s) already{}",
                     format_peer(peer), sessions_per_connection_, left_out_note(*left_out));
      }
      return;
  }
}

// A lease that does not fit is logged and skipped, and the rest are still restored.
void RelayServer::restore_leases(const std::vector<Lease>& leases) {
  for (const Lease& lease : leases) {
    if (!relay_.restore_lease(lease.mac, lease.address)) {
      logger_.warn("lease {} -> {} not restored: outside subnet {}, or a MAC or address twice",
                   format_mac(lease.mac), format_ipv4(lease.address), relay_.subnet().to_string());
    }
  }
}

// Has to be called regularly: the time-outs for silent and unregistered sessions and the saving of
// leases are driven from here. Lease saving goes by the wall clock, the rest by now_.
void RelayServer::tick() {
  close(relay_.tick(now_()));
  if (leases_) leases_->save_if_due(relay_.address_pool(), WallClock::now());
}

// Logs and asks the server to close; the session's entries stay until on_session_closed. The
// limiter guards just the log line, so a close goes ahead even when its line is suppressed.
// Time-outs for silence are logged without a limit.
void RelayServer::close(const std::vector<SessionClose>& closes) {
  for (const SessionClose& due : closes) {
    switch (due.cause) {
      case CloseCause::Silent:
        logger_.warn("session {} timed out: no datagram for {} s", due.session,
                     whole_seconds(session_timeout_));
        if (server_)
          server_->close_session(due.session, kCloseTimedOut, "no datagram received in time");
        break;
      case CloseCause::NotRegistered:
        if (const auto left_out = limiter_.admit(kCauseNotRegistered, now_())) {
          logger_.warn("session {} closed: not registered within {} s{}", due.session,
                       whole_seconds(register_grace_), left_out_note(*left_out));
        }
        if (server_)
          server_->close_session(due.session, kCloseNotRegistered, "not registered in time");
        break;
      case CloseCause::TakenOver:
        if (const auto left_out = limiter_.admit(kCauseTakenOver, now_())) {
          // A successor of 0 means that the MAC went to a session on another relay, which has no
          // session number here.
          logger_.warn("session {} closed: {} taken over by {} after {} ms of silence{}",
                       due.session, format_mac(due.mac),
                       due.successor ? fmt::format("session {}", due.successor)
                                     : std::string("a session on another relay"),
                       milliseconds(due.silent_for), left_out_note(*left_out));
        }
        if (server_) {
          server_->close_session(due.session, kCloseTakenOver, "MAC registered by a newer session");
        }
        break;
    }
  }
}

// The lease table's answer arrives outside any datagram, so closes it causes, such as a takeover,
// are collected here rather than left for the next datagram.
void RelayServer::on_claim_result(SessionId session, const MacAddress& mac,
                                  const ClaimResult& result) {
  relay_.on_claim_result(session, mac, result, now_());
  close(relay_.take_closes());
}

void RelayServer::on_mac_taken_elsewhere(const MacAddress& mac) {
  relay_.on_mac_taken_elsewhere(mac, now_());
  close(relay_.take_closes());
}

void RelayServer::for_each_registered(
    const std::function<void(const MacAddress&, Clock::time_point)>& visit) const {
  relay_.for_each_registered([&](const MacAddress& mac, Clock::time_point heard,
                                 const std::string&) { visit(mac, heard); });
}

// Leaves peers_ to on_session_closed, which erases each session as its close is reported. Without
// a server there is nothing to close.
void RelayServer::shut_down() {
  if (!server_) return;
  server_->go_away();
  std::vector<transport::SessionId> open;
  for (const auto& [id, peer] : peers_) open.push_back(id);
  // close_session may report the close at once, which edits peers_: walk a copy.
  for (const auto id : open) server_->close_session(id, kCloseShuttingDown, "relay shutting down");
}

// A datagram that cannot be sent is dropped, not retried. It is logged at debug level, since a
// full receiver could otherwise fill the log.
void RelayServer::send(transport::SessionId id, std::span<const std::uint8_t> datagram) {
  if (!server_) return;
  if (auto sent = server_->send_datagram(id, datagram); !sent) {
    logger_.debug("session {}: datagram of {} bytes not sent: {}", id, datagram.size(),
                  sent.error().text);
  }
}

void RelayServer::forward(transport::SessionId id, const ForwardedDatagram& datagram) {
  if (!server_) return;
  if (auto sent = server_->send_shared_datagram(id, datagram.head, datagram.frame, datagram.body);
      !sent) {
    logger_.debug("session {}: datagram of {} bytes not sent: {}", id,
                  datagram.head.size() + datagram.body.size(), sent.error().text);
  }
  // Checked even when the send failed, as a full receiver is the very case a hold is for. Flooded
  // copies are left out: one slow receiver would slow the sender's traffic to the others.
  if (datagram.unicast) hold_if_full(id);
}

// Only where the inbox serves in turns: a held sender's datagrams must be able to wait.
void RelayServer::hold_if_full(transport::SessionId receiver) {
  // handling_ is empty when the frame did not come from a local session's datagram, and then there
  // is no sender to hold. server_ was checked by forward().
  if (!executor_ || !handling_) return;
  const transport::SessionId sender = handling_->session;
  const auto decision = holds_.after_unicast(sender, receiver, server_->datagram_room(receiver),
                                             server_->datagram_room(sender), handling_->at);
  // The receiver may itself be a held sender; its hold ends before the new one begins.
  if (decision.release_receiver) release({receiver});
  if (!decision.hold_sender) return;
  // Two steps: the inbox stops serving what the sender has queued, and the server stops reading
  // more from it. The timer then bounds how long both can last.
  inbox_.hold(sender);
  update_receiving(sender);
  arm_hold_expiry();
}

// Expects senders that holds_ has already let go, so that update_receiving sees the new state.
void RelayServer::release(const std::vector<SessionId>& senders) {
  for (const SessionId sender : senders) {
    inbox_.release(sender);
    update_receiving(sender);
  }
  // A drain stops when just held queues are left, and a released sender may send nothing new, so
  // its waiting datagrams need a drain posted here.
  if (!senders.empty() && executor_ && inbox_.ready()) schedule_drain();
}

// Two independent reasons stop reading: a hold and a deep inbox. Reading resumes when neither is
// left: a sender released with its queue still above the low mark stays stopped until drain()
// brings it down.
void RelayServer::update_receiving(SessionId session) {
  if (!server_) return;
  // The server's hold is idempotent: telling it again what it knows costs a lookup.
  server_->hold_receiving(session, holds_.is_held(session) || deep_inboxes_.contains(session));
}

// The receiver has room again, so the senders waiting on it go on without waiting for the timer.
void RelayServer::on_session_datagram_room(transport::SessionId id) { release(holds_.on_room(id)); }

// Holds end after ForwardHolds' max_hold even when their receiver never drains; the timer runs
// only while a hold lasts. It belongs to its own wait, so that it never outlives its loop.
void RelayServer::arm_hold_expiry() {
  if (hold_expiry_armed_ || !executor_) return;
  hold_expiry_armed_ = true;
  // Looks four times per max_hold: with a max_hold of 100 ms, a hold would end at about 125 ms at
  // the latest, if the timer runs on time.
  auto timer =
      std::make_shared<asio::steady_timer>(*executor_, ForwardHolds::Config{}.max_hold / 4);
  timer->async_wait(
      [this, timer, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
        // alive is tested before any member is used, as the wait can finish after this object is
        // gone.
        if (error || alive.expired()) return;
        // Must come before the call to arm_hold_expiry below, which would otherwise return at once
        // and leave the remaining holds without a timer.
        hold_expiry_armed_ = false;
        release(holds_.expire(now_()));
        if (holds_.held_count() > 0) arm_hold_expiry();
      });
}

}  // namespace torvane::relay

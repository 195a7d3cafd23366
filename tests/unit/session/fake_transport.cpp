/*
 * An in-memory transport whose outcomes the test scripts and whose traffic it can read back.
 * FakeNetwork hands out scripted results for endpoint creation and connects, and a successful
 * connect yields a FakeConnection that forwards to a FakeLink the test holds as well. The link is
 * the meeting point: the test may use it from any thread, while the session side runs on the event
 * loop, so link and network each guard their state with a mutex. Waiting coroutines are woken
 * through handlers posted to the loop. Waiting test threads are woken through the process-wide
 * changes(), which is notified only after the state mutex has been released.
 */
#include "fake_transport.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::session::fake {

void Changes::notify() {
  // Taking the lock orders this notice after any waiter's look at the condition.
  { std::lock_guard lock(mutex_); }
  // Waiters may be waiting for different conditions, so all of them are woken and each looks
  // again.
  changed_.notify_all();
}

// Returns the condition's last value, so false means it still didn't hold at the timeout. The
// condition runs with mutex_ held: it may read links and networks but must not call anything that
// notifies, such as take_received(), or it would lock the same mutex twice.
bool Changes::wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, condition);
}

// One instance serves all links and networks. Call notify() only after releasing their own mutex:
// a waiter's condition takes that mutex while holding the one in Changes, and the opposite order
// here could deadlock.
Changes& changes() {
  // Never destroyed: a worker thread may announce its last change while the test process exits.
  static Changes* const instance = std::make_unique<Changes>().release();
  return *instance;
}

// ---- FakeLink

void FakeLink::deliver(Datagram datagram) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(datagram));
    wake_locked();
  }
  changes().notify();
}

// The error doesn't overtake datagrams already queued: take_received() hands those out first and
// then returns the error on each further call.
void FakeLink::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
    wake_locked();
  }
  changes().notify();
}

// Applies to each later send, except that a matching refuse_once() entry takes precedence with its
// own text.
void FakeLink::refuse_sends(std::string text) {
  std::lock_guard lock(mutex_);
  refuse_all_ = std::move(text);
}

// Matches on the entire payload, without headroom. Each entry is used up by one send, so refusing
// the same bytes twice takes two entries.
void FakeLink::refuse_once(Datagram payload, std::string text) {
  std::lock_guard lock(mutex_);
  refuse_once_.emplace_back(std::move(payload), std::move(text));
}

std::vector<Datagram> FakeLink::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t FakeLink::sent_count() const {
  std::lock_guard lock(mutex_);
  return sent_.size();
}

std::vector<Clock::time_point> FakeLink::send_times() const {
  std::lock_guard lock(mutex_);
  return send_times_;
}

std::vector<Datagram> FakeLink::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t FakeLink::pending() const {
  std::lock_guard lock(mutex_);
  return incoming_.size();
}

bool FakeLink::released() const {
  std::lock_guard lock(mutex_);
  return released_at_.has_value();
}

std::optional<Clock::time_point> FakeLink::released_at() const {
  std::lock_guard lock(mutex_);
  return released_at_;
}

// The link may outlive the connection, so it holds the timers weakly. Datagrams delivered before
// this call wake nobody but stay queued, where has_received() finds them.
void FakeLink::attach(asio::any_io_executor executor,
                      std::weak_ptr<asio::steady_timer> received_wake,
                      std::weak_ptr<asio::steady_timer> room_wake) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
  wake_ = std::move(received_wake);
  room_wake_ = std::move(room_wake);
}

// Sets the room instead of adding to it, and wakes no waiter. Use grant_room() to end a wait for
// room.
void FakeLink::limit_room(std::size_t room) {
  std::lock_guard lock(mutex_);
  room_ = room;
}

void FakeLink::grant_room(std::size_t more) {
  {
    std::lock_guard lock(mutex_);
    // A link without a limit counts as 0 here, so granting 1 leaves it limited to one send. After
    // limit_room(0), granting 1 also gives 1.
    room_ = room_.value_or(0) + more;
    wake_locked();
  }
  changes().notify();
}

std::size_t FakeLink::dropped_beyond_room() const {
  std::lock_guard lock(mutex_);
  return dropped_beyond_room_;
}

std::size_t FakeLink::room() const {
  std::lock_guard lock(mutex_);
  // No limit is reported as the largest size_t, so a wait for room ends at once.
  return room_.value_or(std::numeric_limits<std::size_t>::max());
}

// Called from the connection's destructor. With the executor gone, later deliveries still queue up
// but post nothing to an event loop that may already have ended.
void FakeLink::detach() {
  {
    std::lock_guard lock(mutex_);
    executor_.reset();
    wake_.reset();
    room_wake_.reset();
    bell_ = nullptr;
    released_at_ = Clock::now();
  }
  changes().notify();
}

// Posting under the lock keeps the executor alive: detach() runs on the event loop before it goes.
void FakeLink::wake_locked() {
  // The caller must hold mutex_, which guards the four members read here.
  if (!executor_) return;
  // The timers aren't safe to use from several threads, so they are cancelled on the event loop
  // and not in the calling thread. The handler works on copies because it runs later without the
  // lock, and a connection destroyed by then simply fails the weak lock. Both timers are cancelled
  // whatever changed, since each wait checks its own condition again.
  asio::post(*executor_, [wake = wake_, room_wake = room_wake_, bell = bell_] {
    if (auto timer = wake.lock()) timer->cancel();
    if (auto timer = room_wake.lock()) timer->cancel();
    if (bell) bell();
  });
}

// Decides in a fixed order: a one-time refusal, the standing refusal, lack of room, then
// acceptance. A refused payload uses up no room. One beyond the room is only counted, and the
// caller still gets success. With limit_room(1) and two sends, the first is recorded, the second
// raises dropped_beyond_room_ to 1, and both return success.
Result<void> FakeLink::accept_send(std::span<const std::uint8_t> payload) {
  std::optional<std::string> refusal;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after it is released, so the hook may itself call methods
    // of this link.
    hook = after_each_send_;
    const Datagram bytes(payload.begin(), payload.end());
    const auto once = std::find_if(refuse_once_.begin(), refuse_once_.end(),
                                   [&](const auto& entry) { return entry.first == bytes; });
    if (once != refuse_once_.end()) {
      refusal = once->second;
      refuse_once_.erase(once);
    } else if (refuse_all_) {
      refusal = refuse_all_;
    }
    if (refusal) {
      refused_.push_back(bytes);
    } else if (room_ && *room_ == 0) {
      ++dropped_beyond_room_;
    } else {
      if (room_) --*room_;
      sent_.push_back(bytes);
      send_times_.push_back(Clock::now());
    }
  }
  changes().notify();
  // Returning here means the hook runs for recorded and silently dropped payloads, but not for
  // refused ones.
  if (refusal) return Error{*refusal};
  if (hook) hook();
  return {};
}

Result<void> FakeLink::accept_send(const Datagram& buffer, std::size_t headroom) {
  {
    std::lock_guard lock(mutex_);
    // The shape is recorded before the payload is judged, so refused and dropped sends appear here
    // as well.
    buffer_shapes_.push_back({headroom, buffer.capacity(), buffer.size()});
  }
  // subspan() past the end is undefined, hence the clamp. A 5-byte buffer with headroom 2 passes
  // on its last 3 bytes; with headroom 8 it passes on an empty payload.
  return accept_send(std::span(buffer).subspan(std::min(headroom, buffer.size())));
}

std::vector<FakeLink::BufferShape> FakeLink::buffer_shapes() const {
  std::lock_guard lock(mutex_);
  return buffer_shapes_;
}

void FakeLink::after_each_send(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  after_each_send_ = std::move(hook);
}

// Replaces the previous bell without ringing the new one, so whoever installs it must check for
// itself what has already arrived.
void FakeLink::set_bell(std::function<void()> bell) {
  std::lock_guard lock(mutex_);
  bell_ = std::move(bell);
}

bool FakeLink::has_received() const {
  std::lock_guard lock(mutex_);
  // A failure counts as something received. Otherwise a coroutine in wait_received() would go back
  // to sleep after fail().
  return !incoming_.empty() || error_.has_value();
}

Result<Datagram> FakeLink::take_received() {
  Result<Datagram> result = Error{"nothing received"};
  {
    std::lock_guard lock(mutex_);
    if (!incoming_.empty()) {
      result = std::move(incoming_.front());
      incoming_.pop_front();
    } else if (error_) {
      // Copied, not moved, so that the error remains for the next call.
      result = Error{*error_};
    }
  }
  // Taking a datagram lowers pending(), which a test may be waiting on.
  changes().notify();
  return result;
}

// ---- Connection, endpoint and factory the task sees

namespace {

// Ties one link to the event loop for as long as the connection lives. The timers serve only as
// wake-up points and are owned here, while the link sees them through weak pointers.
class FakeConnection final : public transport::Connection {
 public:
  FakeConnection(asio::any_io_executor executor, std::shared_ptr<FakeLink> link)
      : wake_(std::make_shared<asio::steady_timer>(executor)),
        room_wake_(std::make_shared<asio::steady_timer>(executor)),
        link_(std::move(link)) {
    // The executor is moved only now, after both timers have been built from it, and the link is
    // reached through the member because the parameter has been moved from.
    link_->attach(std::move(executor), wake_, room_wake_);
  }
  ~FakeConnection() override { link_->detach(); }

  Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    return link_->accept_send(payload);
  }
  Result<void> send_datagram(Datagram buffer, std::size_t headroom) override {
    return link_->accept_send(buffer, headroom);
  }
  void set_change_bell(std::function<void()> bell) override { link_->set_bell(std::move(bell)); }
  bool has_received() const override { return link_->has_received(); }
  Result<Datagram> take_received() override { return link_->take_received(); }
  std::size_t datagram_room() const override { return link_->room(); }

  // Like wait_received, on a timer of its own: two waits re-arming one timer would cancel each
  // other without end.
  asio::awaitable<void> wait_datagram_room() override {
    while (link_->room() == 0) {
      // With the latest possible expiry, only a cancel ends the wait in practice. Its error code
      // goes into `ignored` instead of being thrown, and the loop then looks again, because a wake
      // for a delivery lands here too.
      room_wake_->expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await room_wake_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // A delivery cancels the wake timer. When the wait is abandoned, the timer wait is cancelled
  // too and the next suspension throws, which ends this coroutine at once.
  asio::awaitable<void> wait_received() override {
    // Nothing is lost between this check and the suspension while one thread runs the event loop:
    // the posted cancel can't run before the coroutine has suspended.
    while (!link_->has_received()) {
      wake_->expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  std::shared_ptr<asio::steady_timer> wake_;
  std::shared_ptr<asio::steady_timer> room_wake_;
  std::shared_ptr<FakeLink> link_;
};

// Keeps the network alive through a shared pointer and lowers its count of living endpoints on
// destruction, which lets tests see whether an old endpoint was gone before the next was created.
class FakeEndpoint final : public transport::Endpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakeNetwork> network, asio::any_io_executor executor)
      : network_(std::move(network)), executor_(std::move(executor)) {}
  ~FakeEndpoint() override { network_->endpoint_released(); }

  asio::awaitable<Result<std::unique_ptr<transport::Connection>>> connect(
      std::string url) override {
    auto next = network_->next_connect(url);
    // The scripted outcome is either an error text or a link. The string alternative means that
    // the connect fails.
    if (auto* text = std::get_if<std::string>(&next)) co_return Error{*text};
    co_return std::unique_ptr<transport::Connection>(std::make_unique<FakeConnection>(
        executor_, std::get<std::shared_ptr<FakeLink>>(std::move(next))));
  }

 private:
  std::shared_ptr<FakeNetwork> network_;
  asio::any_io_executor executor_;
};

// Reports its own destruction to the network. The network pointer is a member, so it is still
// valid while the destructor body runs.
class FakeFactory final : public transport::EndpointFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeNetwork> network) : network_(std::move(network)) {}
  ~FakeFactory() override { network_->mark_factory_released(); }

  Result<std::unique_ptr<transport::Endpoint>> create_endpoint(
      asio::any_io_executor executor, const transport::ClientConfig& config) override {
    return network_->create_endpoint(std::move(executor), config);
  }

 private:
  std::shared_ptr<FakeNetwork> network_;
};

}  // namespace

// ---- FakeNetwork

std::shared_ptr<FakeNetwork> FakeNetwork::create() {
  // The network must be owned by a shared_ptr from the start, because factory() and
  // create_endpoint() call shared_from_this(), which throws without such an owner.
  return std::shared_ptr<FakeNetwork>(new FakeNetwork());
}

std::shared_ptr<transport::EndpointFactory> FakeNetwork::factory() {
  // Each call makes a new factory, and the destruction of any one of them sets factory_released_.
  return std::make_shared<FakeFactory>(shared_from_this());
}

void FakeNetwork::refuse_next_endpoint(std::string text) {
  std::lock_guard lock(mutex_);
  endpoint_failures_.push_back(std::move(text));
}

void FakeNetwork::fail_next_connect(std::string text) {
  std::lock_guard lock(mutex_);
  // Failures and accepted links share one queue, so connects get their outcomes in the order the
  // test scripted them.
  connect_script_.emplace_back(std::move(text));
}

// The link exists before the connect happens, so a test can queue datagrams or limit the room in
// advance.
std::shared_ptr<FakeLink> FakeNetwork::accept_next_connect() {
  auto link = std::make_shared<FakeLink>();
  std::lock_guard lock(mutex_);
  connect_script_.emplace_back(link);
  return link;
}

std::size_t FakeNetwork::endpoint_count() const {
  std::lock_guard lock(mutex_);
  return endpoint_times_.size();
}

std::vector<Clock::time_point> FakeNetwork::endpoint_times() const {
  std::lock_guard lock(mutex_);
  return endpoint_times_;
}

std::vector<std::size_t> FakeNetwork::endpoints_alive_at_create() const {
  std::lock_guard lock(mutex_);
  return alive_at_create_;
}

std::vector<transport::ClientConfig> FakeNetwork::configs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

std::size_t FakeNetwork::connect_count() const {
  std::lock_guard lock(mutex_);
  return connect_urls_.size();
}

std::vector<std::string> FakeNetwork::connect_urls() const {
  std::lock_guard lock(mutex_);
  return connect_urls_;
}

std::vector<Clock::time_point> FakeNetwork::connect_times() const {
  std::lock_guard lock(mutex_);
  return connect_times_;
}

bool FakeNetwork::factory_released() const {
  std::lock_guard lock(mutex_);
  return factory_released_;
}

Result<std::unique_ptr<transport::Endpoint>> FakeNetwork::create_endpoint(
    asio::any_io_executor executor, const transport::ClientConfig& config) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    endpoint_times_.push_back(Clock::now());
    // Taken before the new endpoint is counted: 0 means that no other was alive, 1 that one still
    // was. Attempts that fail are recorded too.
    alive_at_create_.push_back(endpoints_alive_);
    configs_.push_back(config);
    if (!endpoint_failures_.empty()) {
      failure = std::move(endpoint_failures_.front());
      endpoint_failures_.pop_front();
    } else {
      // Counted only on success, to match the single decrement in the destructor of FakeEndpoint.
      ++endpoints_alive_;
    }
  }
  changes().notify();
  if (failure) return Error{*failure};
  return std::unique_ptr<transport::Endpoint>(
      std::make_unique<FakeEndpoint>(shared_from_this(), std::move(executor)));
}

std::variant<std::string, std::shared_ptr<FakeLink>> FakeNetwork::next_connect(
    const std::string& url) {
  // The answer when the script has run out: an unplanned connect fails with this text instead of
  // blocking.
  std::variant<std::string, std::shared_ptr<FakeLink>> next{std::string(kUnscriptedConnectError)};
  {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is known, so failed and unscripted connects appear in the
    // counts, URLs and times as well.
    connect_urls_.push_back(url);
    connect_times_.push_back(Clock::now());
    if (!connect_script_.empty()) {
      next = std::move(connect_script_.front());
      connect_script_.pop_front();
    }
  }
  changes().notify();
  return next;
}

void FakeNetwork::endpoint_released() {
  {
    std::lock_guard lock(mutex_);
    --endpoints_alive_;
  }
  changes().notify();
}

void FakeNetwork::mark_factory_released() {
  {
    std::lock_guard lock(mutex_);
    factory_released_ = true;
  }
  changes().notify();
}

}  // namespace torvane::session::fake

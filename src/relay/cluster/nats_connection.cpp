#include "relay/cluster/nats_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace torvane::relay::cluster {
namespace {

// Frames are worthless once stale: a small reconnect buffer, and the publisher drops frames
// while the connection is down anyway.
constexpr int kReconnectBufferBytes = 256 * 1024;
constexpr std::int64_t kConnectTimeoutMs = 2000;
// A dead server is noticed by its pings going unanswered within about 2 x 5 s.
constexpr std::int64_t kPingIntervalMs = 5000;
constexpr int kMaxPingsOut = 2;
constexpr std::chrono::seconds kCloseWait{2};

}  // namespace

std::string nats_error_text(natsStatus status) {
  const char* name = natsStatus_GetText(status);
  // The library keeps its last error text after later calls; only a general error is sure to
  // have set its own.
  if (status != NATS_ERR) return name;
  const char* detail = nats_GetLastError(nullptr);
  if (detail && *detail && std::string_view(detail) != name)
    return fmt::format("{}: {}", name, detail);
  return name;
}

Result<std::unique_ptr<NatsConnection>> NatsConnection::connect(const NatsSettings& settings,
                                                                NatsEvents events) {
  std::unique_ptr<NatsConnection> link(new NatsConnection());
  link->events_ = std::move(events);
  natsStatus s = natsOptions_Create(&link->options_);
  std::vector<const char*> urls;
  for (const std::string& url : settings.urls) urls.push_back(url.c_str());
  const bool secure = std::any_of(settings.urls.begin(), settings.urls.end(),
                                  [](const std::string& url) { return url.starts_with("tls://"); });
  natsOptions* o = link->options_;
  if (s == NATS_OK) s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(o, settings.name.c_str());
  // A relay never wants its own frames and announcements back.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(o, true);
  // Each frame goes out at once: the default batching adds most of a millisecond.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  // One delivery thread for all of the relay's subscriptions: what another relay sent on its
  // flood subject and on this relay's own subject then arrives in the order it was sent, as on
  // one switch (a thread per subscription would reorder a broadcast and the unicast after it).
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, settings.reconnect_wait.count());
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, true, &on_connected, link.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, &on_disconnected, link.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, &on_reconnected, link.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, &on_error, link.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, &on_closed, link.get());
  const NatsCredentials& c = settings.credentials;
  if (s == NATS_OK && c.user)
    s = natsOptions_SetUserInfo(o, c.user->c_str(), c.password ? c.password->c_str() : "");
  if (s == NATS_OK && c.token) s = natsOptions_SetToken(o, c.token->c_str());
  if (s == NATS_OK && c.creds_file)
    s = natsOptions_SetUserCredentialsFromFiles(o, c.creds_file->c_str(), nullptr);
  if (s == NATS_OK && secure) s = natsOptions_SetSecure(o, true);
  if (s == NATS_OK && secure && settings.ca_file)
    s = natsOptions_LoadCATrustedCertificates(o, settings.ca_file->c_str());
  if (s != NATS_OK) return Error{"NATS options: " + nats_error_text(s)};

  s = natsConnection_Connect(&link->connection_, o);
  if (s == NATS_OK) {
    link->connected_ = true;
  } else if (s != NATS_NOT_YET_CONNECTED) {
    return Error{"NATS connection: " + nats_error_text(s)};
  }
  return link;
}

NatsConnection::~NatsConnection() {
  closing_ = true;
  if (connection_) {
    // Closing fires the disconnected and then the closed callback on the library's thread, after
    // Close has returned: this object must outlive them, so it waits for the last one.
    natsConnection_Close(connection_);
    std::unique_lock lock(closed_mutex_);
    closed_signal_.wait_for(lock, kCloseWait, [&] { return closed_; });
    lock.unlock();
    natsConnection_Destroy(connection_);
  }
  if (options_) natsOptions_Destroy(options_);
}

std::string NatsConnection::server() const {
  std::array<char, 256> url{};
  if (!connected() ||
      natsConnection_GetConnectedUrl(connection_, url.data(), url.size()) != NATS_OK)
    return {};
  return url.data();
}

void NatsConnection::on_connected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsConnection*>(closure);
  self->connected_ = true;
  if (self->events_.reconnected) self->events_.reconnected();
}

void NatsConnection::on_disconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsConnection*>(closure);
  const bool was = self->connected_.exchange(false);
  if (was && self->events_.disconnected) self->events_.disconnected();
}

void NatsConnection::on_reconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsConnection*>(closure);
  self->connected_ = true;
  if (self->events_.reconnected) self->events_.reconnected();
}

// Closed before it was destroyed: the library gave up, as it does when a server refuses the
// credentials again and again.
void NatsConnection::on_closed(natsConnection* connection, void* closure) {
  auto* self = static_cast<NatsConnection*>(closure);
  self->connected_ = false;
  if (self->closing_) {
    // The last callback of a close asked for: the destructor may go on (after this returns,
    // the library touches nothing of ours).
    std::lock_guard lock(self->closed_mutex_);
    self->closed_ = true;
    self->closed_signal_.notify_all();
    return;
  }
  {
    std::lock_guard lock(self->closed_mutex_);
    self->closed_ = true;
  }
  if (!self->events_.error) return;
  const char* text = nullptr;
  const natsStatus status = natsConnection_GetLastError(connection, &text);
  self->events_.error(fmt::format("the connection is closed for good ({}{}{}); restart the relay",
                                  natsStatus_GetText(status), text && *text ? ": " : "",
                                  text ? text : ""));
}

void NatsConnection::on_error(natsConnection*, natsSubscription*, natsStatus status,
                              void* closure) {
  auto* self = static_cast<NatsConnection*>(closure);
  if (status == NATS_SLOW_CONSUMER) {
    if (self->events_.slow_consumer) self->events_.slow_consumer();
    return;
  }
  if (self->events_.error) self->events_.error(natsStatus_GetText(status));
}

}  // namespace torvane::relay::cluster

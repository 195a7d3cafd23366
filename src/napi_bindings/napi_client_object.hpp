#pragma once

// What a JavaScript WebTransportClient wraps: the plain client handle and the Node-API parts
// that belong to it. The notification goes first, while the handle it watches still exists.

#include <memory>
#include <utility>

#include "client/client_handle.hpp"
#include "napi_bindings/napi_frame_notification.hpp"

namespace torvane::napi {

struct ClientObject {
  explicit ClientObject(std::unique_ptr<client::WebTransportClient> handle)
      : client(std::move(handle)), frames(*client) {}

  std::unique_ptr<client::WebTransportClient> client;
  FrameNotification frames;
};

}  // namespace torvane::napi

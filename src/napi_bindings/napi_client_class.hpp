#pragma once

// The JavaScript class WebTransportClient: its constructor and twelve methods over the native
// client handle, then onFrames, the notification that frames are waiting.

#include <node_api.h>

namespace torvane::napi {

// Defines the class; its status is napi_ok or the failing step's.
napi_status define_client_class(napi_env env, napi_value* result);

}  // namespace torvane::napi

#pragma once

// Throwing JavaScript errors whose `code` names the Node-API status behind them.

#include <node_api.h>

#include <string_view>

namespace torvane::napi {

// "InvalidArg" for napi_invalid_arg and so on up to napi_no_external_buffers_allowed;
// "Unknown" for anything else.
const char* status_code_name(napi_status status);

// Throws an Error with `message` and the status as its code. An exception already pending is
// thrown again instead, and napi_pending_exception throws nothing new: the first failure is the
// one the caller should see.
void throw_error(napi_env env, napi_status status, std::string_view message);

}  // namespace torvane::napi

/*
 * Turns a Node-API status into a JavaScript Error that carries the status's name as its `code`.
 * throw_error() gets that name from status_code_name(), a bounds-checked lookup in a table ordered
 * like the enumeration, and builds the Error only when no exception is pending already.
 */
#include "napi_bindings/napi_errors.hpp"

#include <array>
#include <string>

namespace torvane::napi {

namespace {
// Indexed by the status value; the enumeration is dense from napi_ok.
constexpr std::array<const char*, napi_no_external_buffers_allowed + 1> kStatusNames{
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArraybufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
// Ties the table to the enumeration at three places: "InvalidArg" is entry 1, "GenericFailure"
// entry 9 and "WouldDeadlock" entry 21.
static_assert(napi_invalid_arg == 1 && napi_generic_failure == 9 && napi_would_deadlock == 21);
}  // namespace

const char* status_code_name(napi_status status) {
  // Unsigned, so a negative status becomes a huge index and fails the same bounds check as one
  // past the end.
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

void throw_error(napi_env env, napi_status status, std::string_view message) {
  if (status == napi_pending_exception) return;
  bool pending = false;
  // Checked before any value is created, since creating the error calls into JavaScript objects
  // that a pending exception can make fail.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    // Clearing hands over the exception object itself, so the rethrow keeps its original message,
    // code and stack.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  const std::string code_text = status_code_name(status);
  napi_value code;
  napi_value text;
  napi_value error;
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, code, text, &error) != napi_ok) {
    // Creating the error itself failed: fall back on the host's own error construction.
    napi_throw_error(env, code_text.c_str(), std::string(message).c_str());
    return;
  }
  napi_throw(env, error);
}

}  // namespace torvane::napi

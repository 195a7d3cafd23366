/*
 * Turns a numeric HTTP/3 error code into a readable name for messages and logs, falling back to
 * hexadecimal for values it does not list.
 */
#include "transport/h3/error.hpp"

#include <fmt/format.h>

namespace torvane::transport::h3 {

std::string h3_error_name(std::uint64_t code) {
  // The switch is over a plain integer, not an enum, so a constant added to error_code without a
  // case here still builds and is shown as a number.
  switch (code) {
    case error_code::kNoError:
      return "H3_NO_ERROR";
    case error_code::kGeneralProtocolError:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case error_code::kInternalError:
      return "H3_INTERNAL_ERROR";
    case error_code::kStreamCreationError:
      return "H3_STREAM_CREATION_ERROR";
    case error_code::kClosedCriticalStream:
      return "H3_CLOSED_CRITICAL_STREAM";
    case error_code::kFrameUnexpected:
      return "H3_FRAME_UNEXPECTED";
    case error_code::kFrameError:
      return "H3_FRAME_ERROR";
    case error_code::kExcessiveLoad:
      return "H3_EXCESSIVE_LOAD";
    case error_code::kIdError:
      return "H3_ID_ERROR";
    case error_code::kSettingsError:
      return "H3_SETTINGS_ERROR";
    case error_code::kMissingSettings:
      return "H3_MISSING_SETTINGS";
    case error_code::kRequestRejected:
      return "H3_REQUEST_REJECTED";
    case error_code::kRequestCancelled:
      return "H3_REQUEST_CANCELLED";
    case error_code::kRequestIncomplete:
      return "H3_REQUEST_INCOMPLETE";
    case error_code::kMessageError:
      return "H3_MESSAGE_ERROR";
    case error_code::kConnectError:
      return "H3_CONNECT_ERROR";
    // This name and WT_SESSION_GONE carry no H3_ prefix, so callers cannot rely on one.
    case error_code::kQpackDecompressionFailed:
      return "QPACK_DECOMPRESSION_FAILED";
    case error_code::kDatagramError:
      return "H3_DATAGRAM_ERROR";
    case error_code::kWebTransportSessionGone:
      return "WT_SESSION_GONE";
    // Peers may send any code, so an unlisted one still gives usable text: 0x21 becomes "H3 error
    // 0x21".
    default:
      return fmt::format("H3 error {:#x}", code);
  }
}

}  // namespace torvane::transport::h3

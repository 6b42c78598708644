// Message codes and message types: the code words of every response the gateway sends.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::models::constants {

using MessageCode = std::string;
using MessageType = std::string;
using TransferDirection = std::string;

inline constexpr std::string_view OK = "OK";
inline constexpr std::string_view ERR = "ERR";
inline constexpr std::string_view INFO = "INFO";

inline constexpr std::string_view TRANSFER_SPEC_SUCCESS = "TRANSFER_SPEC_SUCCESS";
inline constexpr std::string_view TRANSFER_COMPLETE = "TRANSFER_COMPLETE";
inline constexpr std::string_view TRANSFER_FILE_SUCCESS = "TRANSFER_FILE_SUCCESS";
inline constexpr std::string_view TRANSFER_ERR = "TRANSFER_ERR";
inline constexpr std::string_view TRANSFER_FILE_ERR = "TRANSFER_FILE_ERR";
inline constexpr std::string_view TRANSFER_STATS = "TRANSFER_STATS";
inline constexpr std::string_view TRANSFER_POLICY = "TRANSFER_POLICY";
inline constexpr std::string_view TRANSFER_SPEC_ERR = "TRANSFER_SPEC_ERR";
inline constexpr std::string_view INTERNAL_ERROR = "INTERNAL_ERROR";
// A start-stream request on a gateway whose streaming is disabled.
inline constexpr std::string_view STREAM_DISABLED = "STREAM_DISABLED";
// The shared transfer spec store (Redis) could not be reached.
inline constexpr std::string_view STORE_UNAVAILABLE = "STORE_UNAVAILABLE";
// A slice whose data is not valid base64.
inline constexpr std::string_view STRING_TO_BYTES = "String to Bytes";

inline constexpr std::string_view UPLOAD = "upload";
inline constexpr std::string_view DOWNLOAD = "download";

}  // namespace tolvane::models::constants

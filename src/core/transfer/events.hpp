// Translation of the transfer client's management reports into the progress, completion and error
// responses that the gateway's clients see (header-protocol uploads) or that the gateway logs
// (downloads), and the records such a response carries as its message.
//
// Each record is written as a JSON object with its keys in a fixed order and every field present,
// empty or not; clients compare the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/transfer/counters.hpp"
#include "core/zorv/message/message.hpp"
#include "models/api_response.hpp"
#include "platform/json/any_value.hpp"
#include "platform/json/writer.hpp"

namespace tolvane::core::transfer {

using Fields = std::unordered_map<std::string, std::string>;

// The description of the session response.
inline constexpr std::string_view SessionDescription =
    "Transfer parameters have been negotiated and a transfer session has been initiated.";
// The description of the completion response: its own text, so that a log reader does not have
// to look at the type to tell the end of a transfer from its start.
inline constexpr std::string_view CompletionDescription = "Transfer completed successfully.";
// The description of a per-file success.
inline constexpr std::string_view FileSuccessDescription = "File transferred successfully";

// {"transfer_id","session_id","description"}
struct TransferInfo {
  std::string TransferID;
  std::string SessionID;
  std::string Description;

  void writeTo(json::Writer& w) const;
  std::string toJson() const;
  std::string toText() const;  // {id session description}
};

// {"transfer_id","file_name","description"}
struct FileTransferInfo {
  std::string TransferID;
  std::string FileName;
  std::string Description;

  void writeTo(json::Writer& w) const;
  std::string toJson() const;
  std::string toText() const;
};

// {"transfer_id","policy_type","priority","min_rate","target_rate"}
struct TransferPolicy {
  std::string TransferID;
  std::string PolicyType;
  std::string Priority;
  std::int64_t MinRate = 0;
  std::int64_t TargetRate = 0;

  void writeTo(json::Writer& w) const;
  std::string toJson() const;
  std::string toText() const;
};

// {"files_read","current_file_bytes_read"}: the gateway's side (TransferCounters).
struct GatewayStat {
  std::int64_t FilesRead = 0;
  std::int64_t CurrentFileBytesRead = 0;

  void writeTo(json::Writer& w) const;
  std::string toText() const;
};

// {"current_file_name","current_file_bytes_sent","files_sent","total_bytes_sent"}
struct ZorvStats {
  std::string CurrentFileName;
  std::int64_t CurrentFileBytesSent = 0;
  std::int64_t FilesSent = 0;
  std::int64_t TotalBytesSent = 0;

  void writeTo(json::Writer& w) const;
  std::string toText() const;
};

// {"transfer_id","gateway_stats","zorv_stats"}
struct TransferStats {
  std::string TransferID;
  GatewayStat GatewayStats;
  transfer::ZorvStats ZorvStats;

  void writeTo(json::Writer& w) const;
  std::string toJson() const;
  std::string toText() const;
};

// A record as a response's message: its JSON and its text form.
template <class Record>
json::AnyValue AsMessage(const Record& record) {
  return json::AnyValue{record.toJson(), record.toText()};
}

// The response for one management message of transfer `transferID`, and whether the message
// produces one. The type is compared exactly:
//   SESSION       OK   TRANSFER_SPEC_SUCCESS  TransferInfo {T, SessionId, SessionDescription}
//   NOTIFICATION  INFO TRANSFER_POLICY        TransferPolicy (getNotificationMessage)
//   STATS         INFO TRANSFER_STATS         TransferStats or null (getStatsMessage)
//   STOP          OK   TRANSFER_FILE_SUCCESS  FileTransferInfo {T, File, FileSuccessDescription}
//   FILEERROR     ERR  TRANSFER_FILE_ERR      FileTransferInfo {T, File, "Code: C. Message: D"}
//   ERROR         ERR  TRANSFER_ERR           TransferInfo {T, "", "Code: C. Message: D"}
//   DONE          OK   TRANSFER_COMPLETE      TransferInfo {T, SessionId, CompletionDescription}
// Any other type (INIT, the empty type) gives an empty response and false. A missing field reads
// as the empty text; the description of the response itself is always empty.
// `counters`: see getStatsMessage.
std::pair<models::TransferResponse, bool> GetTransferResponse(
    const std::string& transferID, const zorv::message::Message& message,
    std::shared_ptr<const TransferCounters> counters = nullptr);

// The session id a management report carries ("SessionId"), or the empty text: what a
// TRANSFER_SPEC_SUCCESS response's session is recorded as.
std::string SessionIDOf(const zorv::message::Message& report);

// The statistics response. Null message when `transferID` is not in the transfer controller
// registry; otherwise a TransferStats whose client figures are Written (current_file_bytes_sent)
// and FileBytes (total_bytes_sent), read with GetInt46, and whose other four values come from
// `counters` or, when it is null, from the counters of the controller registered under the id.
// Header-protocol uploads all register under the empty id, so they pass their own counters.
models::TransferResponse getStatsMessage(
    const std::string& transferID, const std::string& messageType, const Fields& fields,
    std::shared_ptr<const TransferCounters> counters = nullptr);

// The policy response: Adaptive, Priority, MinRate and Rate (the last two read with GetInt46,
// -1 when missing or not a number).
models::TransferResponse getNotificationMessage(const std::string& transferID,
                                                const std::string& messageType,
                                                const Fields& fields);

// The response's default text form for log lines: {code type message description}.
std::string ResponseText(const models::TransferResponse& response);

}  // namespace tolvane::core::transfer

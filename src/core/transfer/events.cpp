/*
 * Turns one management report of the transfer client into the response that describes it.
 * GetTransferResponse picks a branch by the report's type, fills a record from the report's string
 * fields and wraps it through AsMessage, which puts the record's JSON and its plain text side by
 * side. Statistics are the one case that looks beyond the report, to the transfer registry and the
 * session's counters. Nothing is remembered between calls, so each report is translated on its
 * own.
 */
#include "core/transfer/events.hpp"

#include "core/transfer/int_field.hpp"
#include "core/transfer/manager.hpp"
#include "models/message_codes.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::core::transfer {

namespace {

// Works for any record with a writeTo. The writer fills out by reference, so out is declared first
// and outlives it.
template <class Record>
std::string encode(const Record& record) {
  std::string out;
  json::Writer w(out);
  record.writeTo(w);
  return out;
}

// Returns a reference either into the map or to the static empty text, so a missing key is neither
// inserted nor an error. A reference into the map is good only while the map lives and keeps that
// entry.
const std::string& field(const Fields& fields, const std::string& key) {
  static const std::string empty;
  auto it = fields.find(key);
  return it == fields.end() ? empty : it->second;
}

// Code 13 with Description "disk full" gives "Code: 13. Message: disk full"; a missing field
// leaves its label with nothing after it.
std::string errorDescription(const Fields& fields) {
  return "Code: " + field(fields, "Code") + ". Message: " + field(fields, "Description");
}

// The last initialiser leaves the response's own description empty; the descriptive text travels
// inside the message record instead.
models::TransferResponse response(std::string_view code, std::string_view type,
                                  json::AnyValue message) {
  return models::TransferResponse{std::string(code), std::string(type), std::move(message), {}};
}

}  // namespace

void TransferInfo::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("transfer_id").string(TransferID);
  w.key("session_id").string(SessionID);
  w.key("description").string(Description);
  w.endObject();
}
std::string TransferInfo::toJson() const {
  return encode(*this);
}
std::string TransferInfo::toText() const {
  return text::record({TransferID, SessionID, Description});
}

void FileTransferInfo::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("transfer_id").string(TransferID);
  w.key("file_name").string(FileName);
  w.key("description").string(Description);
  w.endObject();
}
std::string FileTransferInfo::toJson() const {
  return encode(*this);
}
std::string FileTransferInfo::toText() const {
  return text::record({TransferID, FileName, Description});
}

void TransferPolicy::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("transfer_id").string(TransferID);
  w.key("policy_type").string(PolicyType);
  w.key("priority").string(Priority);
  w.key("min_rate").integer(MinRate);
  w.key("target_rate").integer(TargetRate);
  w.endObject();
}
std::string TransferPolicy::toJson() const {
  return encode(*this);
}
std::string TransferPolicy::toText() const {
  return text::record(
      {TransferID, PolicyType, Priority, std::to_string(MinRate), std::to_string(TargetRate)});
}

void GatewayStat::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("files_read").integer(FilesRead);
  w.key("current_file_bytes_read").integer(CurrentFileBytesRead);
  w.endObject();
}
std::string GatewayStat::toText() const {
  return text::record({std::to_string(FilesRead), std::to_string(CurrentFileBytesRead)});
}

void ZorvStats::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("current_file_name").string(CurrentFileName);
  w.key("current_file_bytes_sent").integer(CurrentFileBytesSent);
  w.key("files_sent").integer(FilesSent);
  w.key("total_bytes_sent").integer(TotalBytesSent);
  w.endObject();
}
std::string ZorvStats::toText() const {
  return text::record({CurrentFileName, std::to_string(CurrentFileBytesSent),
                       std::to_string(FilesSent), std::to_string(TotalBytesSent)});
}

void TransferStats::writeTo(json::Writer& w) const {
  w.beginObject();
  w.key("transfer_id").string(TransferID);
  // The key goes out without a value, and the nested writeTo right after it supplies the object.
  // Each key and its writeTo must stay together, in this order.
  w.key("gateway_stats");
  GatewayStats.writeTo(w);
  w.key("zorv_stats");
  ZorvStats.writeTo(w);
  w.endObject();
}
std::string TransferStats::toJson() const {
  return encode(*this);
}
std::string TransferStats::toText() const {
  // Each nested record is rendered first and goes in as one field, so the outer record has three
  // fields, not seven.
  return text::record({TransferID, GatewayStats.toText(), ZorvStats.toText()});
}

// A report without fields is checked for before the dereference. The result is a copy, so it may
// be kept after the report is gone.
std::string SessionIDOf(const zorv::message::Message& report) {
  return report.Fields ? field(*report.Fields, "SessionId") : std::string();
}

std::pair<models::TransferResponse, bool> GetTransferResponse(
    const std::string& transferID, const zorv::message::Message& message,
    std::shared_ptr<const TransferCounters> counters) {
  // Static, so that for a report without fields the reference below binds to an empty map and
  // every lookup yields the empty text.
  static const Fields noFields;
  const Fields& fields = message.Fields ? *message.Fields : noFields;
  const std::string& type = message.Type;

  if (type == "SESSION") {
    TransferInfo info{transferID, field(fields, "SessionId"), std::string(SessionDescription)};
    return {
        response(models::constants::OK, models::constants::TRANSFER_SPEC_SUCCESS, AsMessage(info)),
        true};
  }
  if (type == "NOTIFICATION") return {getNotificationMessage(transferID, type, fields), true};
  // The only branch that uses the caller's counters; they are moved on because nothing after this
  // needs them.
  if (type == "STATS") {
    return {getStatsMessage(transferID, type, fields, std::move(counters)), true};
  }
  if (type == "STOP") {
    FileTransferInfo info{transferID, field(fields, "File"), std::string(FileSuccessDescription)};
    return {
        response(models::constants::OK, models::constants::TRANSFER_FILE_SUCCESS, AsMessage(info)),
        true};
  }
  if (type == "FILEERROR") {
    FileTransferInfo info{transferID, field(fields, "File"), errorDescription(fields)};
    return {response(models::constants::ERR, models::constants::TRANSFER_FILE_ERR, AsMessage(info)),
            true};
  }
  if (type == "ERROR") {
    // The session id stays empty here even when the report carries one.
    TransferInfo info{transferID, {}, errorDescription(fields)};
    return {response(models::constants::ERR, models::constants::TRANSFER_ERR, AsMessage(info)),
            true};
  }
  if (type == "DONE") {
    TransferInfo info{transferID, field(fields, "SessionId"), std::string(CompletionDescription)};
    return {response(models::constants::OK, models::constants::TRANSFER_COMPLETE, AsMessage(info)),
            true};
  }
  // The false tells the caller that the empty response stands for no response at all and is not to
  // be passed on.
  return {models::TransferResponse{}, false};
}

models::TransferResponse getStatsMessage(const std::string& transferID,
                                         const std::string& /*messageType*/, const Fields& fields,
                                         std::shared_ptr<const TransferCounters> counters) {
  // The registration is required even when the caller brings its own counters: without it the
  // message is JSON null, and the report's figures are not read.
  auto registered = GetTransferController(transferID);
  if (!registered) {
    return response(models::constants::INFO, models::constants::TRANSFER_STATS,
                    json::AnyValue{{}, "<nil>"});
  }
  // The caller's counters win. The registered controller's are a fallback, since under a shared id
  // the lookup may find another session's controller.
  if (!counters) counters = registered.controller->Counters();

  TransferStats stats;
  stats.TransferID = transferID;
  // Written "4096" gives 4096; a missing field gives -1 and a logged warning, so -1 in the output
  // means unknown, not a byte count.
  stats.ZorvStats.CurrentFileBytesSent = GetInt46(field(fields, "Written"));
  stats.ZorvStats.TotalBytesSent = GetInt46(field(fields, "FileBytes"));
  // With no counters from either source the record keeps its defaults: zeros and an empty file
  // name.
  if (counters) {
    stats.GatewayStats.FilesRead = counters->FilesRead();
    stats.GatewayStats.CurrentFileBytesRead = counters->CurrentFileBytesRead();
    stats.ZorvStats.FilesSent = counters->FilesSent();
    stats.ZorvStats.CurrentFileName = counters->CurrentFileName();
  }
  return response(models::constants::INFO, models::constants::TRANSFER_STATS, AsMessage(stats));
}

models::TransferResponse getNotificationMessage(const std::string& transferID,
                                                const std::string& /*messageType*/,
                                                const Fields& fields) {
  // The initialisers follow the member order of TransferPolicy, and swapping the two rates would
  // still compile. MinRate "100" with no Rate gives a minimum of 100 and a target of -1.
  TransferPolicy policy{transferID, field(fields, "Adaptive"), field(fields, "Priority"),
                        GetInt46(field(fields, "MinRate")), GetInt46(field(fields, "Rate"))};
  return response(models::constants::INFO, models::constants::TRANSFER_POLICY, AsMessage(policy));
}

std::string ResponseText(const models::TransferResponse& response) {
  // Uses the message's text form, not its JSON, so log lines read differently from what clients
  // receive.
  return text::record(
      {response.MessageCode, response.MessageType, response.Message.text, response.Description});
}

}  // namespace tolvane::core::transfer

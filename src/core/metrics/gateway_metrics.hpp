// The gateway's metrics: requests by operation and status, transfers by kind and outcome, file
// bytes moved, the first-byte time of downloads, open connections, child processes and the
// process figures, rendered in the Prometheus text format.
//
// Recording is off until Enable() (called at start-up when a metrics address is configured), so
// a gateway without metrics pays one predictable branch per event. Every update is a relaxed
// atomic addition; nothing on the data path takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {
struct ConnectionGauges;
}

namespace tolvane::core::metrics {

enum class TransferKind : std::uint8_t { Download, Zip, UploadV1, UploadV2, Stream };
enum class TransferOutcome : std::uint8_t { Completed, Failed, Cancelled };

// Start-up only, before the first request.
void Enable();
bool Enabled();

// The operation ids that requests are counted under, besides "none"; start-up only.
void RegisterOperations(const std::vector<std::string>& operationIDs);

// One request answered: operation is a registered id, or empty for answers of the router and
// the middleware ("none").
void CountRequest(std::string_view operation, int status);

// One transfer: counted as started (and running) when made, and as completed, failed or
// cancelled once, when it ends. One that is dropped unfinished counts as failed.
class TransferRecord {
 public:
  TransferRecord() = default;  // records nothing
  static TransferRecord Start(TransferKind kind);
  ~TransferRecord();
  TransferRecord(TransferRecord&& other) noexcept;
  TransferRecord& operator=(TransferRecord&& other) noexcept;
  TransferRecord(const TransferRecord&) = delete;
  TransferRecord& operator=(const TransferRecord&) = delete;

  // The first call counts; later ones do nothing.
  void Finish(TransferOutcome outcome);
  bool Running() const { return running_; }

 private:
  explicit TransferRecord(TransferKind kind) : kind_(kind), running_(true) {}
  TransferKind kind_ = TransferKind::Download;
  bool running_ = false;
};

// The gateway has begun to stop: transfers that its drain cuts off from their clients from now
// on count as failed, not as cancelled by their clients.
void NoteStopping();

// File data passed to clients (downloads) and taken from clients (uploads).
void AddBytesSent(std::uint64_t bytes);
void AddBytesReceived(std::uint64_t bytes);

// From the download request to its first file byte on the way to the client.
void ObserveDownloadFirstByte(std::chrono::nanoseconds elapsed);

// The gauges the API listeners count their connections in.
http::ConnectionGauges& Connections();

// Every metric, in the text exposition format (version 0.0.4).
std::string Render();

}  // namespace tolvane::core::metrics

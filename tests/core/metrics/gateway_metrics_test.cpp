/*
 * Drives the process-wide metrics registry through its recording calls and checks the text that
 * Render produces. A TransferRecord counts a start and then one outcome: the one it is finished
 * with, or a failure if it is dropped or replaced while running. Requests, bytes, connections and
 * first-byte times are recorded by separate calls. Enable has to come first, as transfers,
 * requests and bytes reported before it leave no trace.
 */
#include "core/metrics/gateway_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/server.hpp"

namespace tolvane::core::metrics {
namespace {

// The newlines on both sides force a whole-line match, so a sample ending in 1 is not found in one
// ending in 10.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Every test runs in a process of its own, so the registry starts empty.
TEST(GatewayMetrics, NothingIsRecordedBeforeEnable) {
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Completed);
  AddBytesSent(10);
  CountRequest("", 404);
  const std::string text = Render();
  EXPECT_TRUE(has(text, "kestil_tolvane_transfers_started_total{kind=\"download\"} 0")) << text;
  EXPECT_TRUE(has(text, "kestil_tolvane_bytes_sent_total 0")) << text;
  // The open brace matches samples and not the metric's description lines. Request counts have no
  // sample before the first request, whereas the transfer and byte counters show 0 from the start.
  EXPECT_EQ(text.find("kestil_tolvane_http_requests_total{"), std::string::npos) << text;
}

TEST(GatewayMetrics, TransfersRequestsAndBytesAfterAKnownMix) {
  Enable();
  // These names may appear as the operation label; others are counted under none, so unknown names
  // cannot add new series.
  RegisterOperations({"getFileDownloadUsingTransferSpecID", "wsFileUpload"});
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Completed);
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Cancelled);
  { auto dropped = TransferRecord::Start(TransferKind::Zip); }  // ends unfinished: failed
  auto twice = TransferRecord::Start(TransferKind::UploadV1);
  twice.Finish(TransferOutcome::Completed);
  twice.Finish(TransferOutcome::Failed);  // only the first outcome counts
  auto moved = TransferRecord::Start(TransferKind::UploadV2);
  // Moving hands the transfer over without a new start, so upload_v2 shows 1 started and 1 running
  // while this record lives.
  TransferRecord running = std::move(moved);  // one transfer, still running
  auto stream = TransferRecord::Start(TransferKind::Stream);
  stream = TransferRecord();  // replaced while running: failed

  CountRequest("getFileDownloadUsingTransferSpecID", 200);
  CountRequest("getFileDownloadUsingTransferSpecID", 200);
  CountRequest("getFileDownloadUsingTransferSpecID", 404);
  CountRequest("wsFileUpload", 101);
  CountRequest("", 404);
  CountRequest("notRegistered", 405);  // an unknown name counts as none
  CountRequest("", 42);                // not a status: ignored
  AddBytesSent(100);
  AddBytesSent(23);
  AddBytesReceived(7);

  const std::string text = Render();
  // Downloads show how the counts add up: 2 started, 1 completed, 1 cancelled, 0 running. For
  // upload_v1 the second outcome is dropped, so failed stays at 0. The two 200 replies share one
  // series, the 404 has its own, and the bytes sent are 100 + 23 = 123.
  const char* expected[] = {
      "kestil_tolvane_http_requests_total{operation=\"none\",code=\"404\"} 1",
      "kestil_tolvane_http_requests_total{operation=\"none\",code=\"405\"} 1",
      "kestil_tolvane_http_requests_total{operation=\"getFileDownloadUsingTransferSpecID\","
      "code=\"200\"} 2",
      "kestil_tolvane_http_requests_total{operation=\"getFileDownloadUsingTransferSpecID\","
      "code=\"404\"} 1",
      "kestil_tolvane_http_requests_total{operation=\"wsFileUpload\",code=\"101\"} 1",
      "kestil_tolvane_transfers_started_total{kind=\"download\"} 2",
      "kestil_tolvane_transfers_started_total{kind=\"zip\"} 1",
      "kestil_tolvane_transfers_started_total{kind=\"upload_v1\"} 1",
      "kestil_tolvane_transfers_started_total{kind=\"upload_v2\"} 1",
      "kestil_tolvane_transfers_started_total{kind=\"stream\"} 1",
      "kestil_tolvane_transfers_completed_total{kind=\"download\"} 1",
      "kestil_tolvane_transfers_completed_total{kind=\"upload_v1\"} 1",
      "kestil_tolvane_transfers_cancelled_total{kind=\"download\"} 1",
      "kestil_tolvane_transfers_failed_total{kind=\"zip\"} 1",
      "kestil_tolvane_transfers_failed_total{kind=\"upload_v1\"} 0",
      "kestil_tolvane_transfers_failed_total{kind=\"stream\"} 1",
      "kestil_tolvane_transfers_running{kind=\"download\"} 0",
      "kestil_tolvane_transfers_running{kind=\"upload_v2\"} 1",
      "kestil_tolvane_bytes_sent_total 123",
      "kestil_tolvane_bytes_received_total 7",
  };
  for (const char* line : expected) EXPECT_TRUE(has(text, line)) << line << "\nin\n" << text;
  // Searched without the operation, so the code must be absent under every label.
  EXPECT_EQ(text.find("code=\"42\""), std::string::npos);
  EXPECT_TRUE(running.Running());
}

TEST(GatewayMetrics, TransfersCutByTheDrainCountAsFailed) {
  Enable();
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Cancelled);
  // From here on a cancelled transfer counts as failed, while a completed one is still completed.
  // One cancellation on each side of the call gives 1 cancelled and 1 failed.
  NoteStopping();
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Cancelled);
  TransferRecord::Start(TransferKind::Download).Finish(TransferOutcome::Completed);
  const std::string text = Render();
  for (const char* line : {
           "kestil_tolvane_transfers_cancelled_total{kind=\"download\"} 1",
           "kestil_tolvane_transfers_failed_total{kind=\"download\"} 1",
           "kestil_tolvane_transfers_completed_total{kind=\"download\"} 1",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "\nin\n" << text;
  }
}

TEST(GatewayMetrics, ShowsConnectionsAndFirstByteTimes) {
  Enable();
  Connections().http2.fetch_add(2);
  Connections().websocket.fetch_add(1);
  // 20 ms is 0.02 s: above the 0.01 bound and within 0.025. Buckets are cumulative, so it is
  // counted in 0.025 and in the larger ones.
  ObserveDownloadFirstByte(std::chrono::milliseconds(20));
  const std::string text = Render();
  for (const char* line : {
           "kestil_tolvane_connections_open{protocol=\"http1\"} 0",
           "kestil_tolvane_connections_open{protocol=\"http2\"} 2",
           "kestil_tolvane_connections_open{protocol=\"websocket\"} 1",
           "kestil_tolvane_download_first_byte_seconds_bucket{le=\"0.01\"} 0",
           "kestil_tolvane_download_first_byte_seconds_bucket{le=\"0.025\"} 1",
           "kestil_tolvane_download_first_byte_seconds_count 1",
           "kestil_tolvane_child_processes 0",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "\nin\n" << text;
  }
  // The value differs from run to run, so just the name is checked; the newline before it and the
  // space after it keep the description lines from matching.
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::metrics

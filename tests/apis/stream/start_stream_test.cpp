/*
 * Starts a stream while the process can open no further descriptor, so that the directory watcher
 * cannot be made, and expects a 500 answer, one logged error and no child process. The event loop
 * is built before the limit drops, and the limit is lifted again before the checks. Configuration,
 * store and directory are put back at the end, since they outlive the test.
 */
#include "apis/stream/start_stream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>

#include "core/config/config.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"
#include "support/run_until_done.hpp"

namespace tolvane::apis::stream {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Lowers the descriptor limit to the lowest free descriptor, so that no new one can be opened,
// until destroyed.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, and the limit is exclusive. With 0 to 6 open it gives 7,
    // and a limit of 7 leaves no number for a new descriptor, while those already open keep
    // working.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(StartStream, WatcherThatCannotBeMadeFailsAtOnceAndStartsNothing) {
  LogCapture capture;
  // A copy, whereas stream below is a reference, so its assignments change the live configuration.
  const auto saved = core::config::GatewayConfiguration;
  const fs::path dir = fs::temp_directory_path() / ("start-stream-" + std::to_string(::getpid()));
  auto& stream = core::config::GatewayConfiguration.StreamConfig;
  stream.StreamEnabled = true;
  stream.FileDir = dir.string();
  core::config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes = {"*"};

  models::DownloadTransferSpec model;
  model.RemoteHost = "127.0.0.1";
  http::Request request = testing::makeRequest("POST", "/kestil/tolvane/v1/start-stream", "{}");
  boost::asio::io_context ioc;  // its own descriptors are made before the limit
  testing::ResponseRecorder w;
  {
    // Covers writing the answer as well as starting the stream, so the error path too must manage
    // without a new descriptor.
    NoNewDescriptors limit;
    auto responder = testing::runUntilDone(ioc, startStream(request, model));
    testing::runUntilDone(ioc, responder->WriteResponse(w));
  }
  EXPECT_EQ(w.status(), 500);
  const auto body = boost::json::parse(w.body()).as_object();
  EXPECT_EQ(body.at("description"),
            "An error occured in service request. Operation : Stream could not start: the gateway "
            "cannot watch the stream directory, Error Type : TRANSFER_ERR");
  EXPECT_FALSE(testing::hasChildren());
  EXPECT_EQ(testing::logged(capture, "error", "msg=\"Error in initializing watcher inotify_init1: ")
                .size(),
            1u)
      << capture.text();

  core::config::GatewayConfiguration = saved;
  core::service::Store().Clear();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::apis::stream

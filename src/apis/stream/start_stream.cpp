/*
 * Starts a stream and holds the request open until its playlist appears. startStream wraps run and
 * turns whatever it throws into an error answer. run checks the spec, stores it, creates the
 * directory, watches it, starts the stream task and then waits in watchm3u8. The watcher is the
 * signal they share: a create event for the playlist ends the wait with true, while closing it
 * ends the wait with false, which the task's end, the client's departure and the deadline all do.
 * The task runs detached, so it outlives a successful answer.
 */
#include "apis/stream/start_stream.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <exception>

#include "apis/stream/stream_task.hpp"
#include "apis/util/error_responses.hpp"
#include "core/config/config.hpp"
#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/files/file_ops.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "fmt/format.h"
#include "models/message_codes.hpp"
#include "models/transfer_spec_json.hpp"
#include "platform/log/logger.hpp"
#include "platform/path/path.hpp"

namespace tolvane::apis::stream {

namespace asio = boost::asio;
namespace ops = restapi::operations::stream;
namespace errors = core::errors;
using boost::system::error_code;

namespace {

const std::string kSpecErr(models::constants::TRANSFER_SPEC_ERR);
const std::string kTransferErr(models::constants::TRANSFER_ERR);

constexpr std::string_view kStreamPath = "/kestil/tolvane/v1/stream/";

// Builds the error and leaves the throw to the caller; the operation is what tells a failed write
// of the model from a failed read.
errors::ServiceError conversionError(std::string_view operation, const std::string& reason,
                                     const models::DownloadTransferSpec& model) {
  return errors::ServiceError(fmt::format("Error in building trenk command from transfer spec, "
                                          "Error in initiaing reader, Error {}",
                                          reason),
                              std::string(operation), kSpecErr)
      .Parameters("downloadTransferSpec", model.toText());
}

// Logs what the watcher reports about itself until it is closed.
asio::awaitable<void> logWatchErrors(std::shared_ptr<fswatch::Watcher> watcher,
                                     std::string transferID) {
  // Runs detached and can outlast the request, so it shares ownership of the watcher. A receive
  // error, as after closing, ends the loop.
  for (;;) {
    auto [ec, failure] =
        co_await watcher->errors().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    log::with({{"transferID", transferID}}).error("error:{}", failure);
  }
}

// Accepts "a.b-1" but refuses "a/b", so an id cannot add a path level. ".." would pass the
// character test and is refused by name. The cast is needed because isalnum is undefined for
// negative char values.
bool isSafeStreamID(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// How the wait for the playlist ended, besides the playlist itself.
struct WaitBounds {
  // Tells a missed deadline from the other reasons for a closed watcher, since watchm3u8 returns
  // false for each of them.
  std::atomic<bool> timedOut{false};
};

// The three factories give the same error body the answer type for 400, 404 or 500. The transferID
// is empty when the failure came before an id was accepted.
std::unique_ptr<restapi::Responder> errorResponder(const std::string& transferID,
                                                   std::exception_ptr failure) {
  const errors::ErrorAnswer answer = errors::HandleAPIResponse(transferID, failure);
  return util::GetResponder(
      answer.status, answer.messageCode, answer.messageType, answer.message,
      [](models::ErrorResponse p) {
        return std::make_unique<ops::StartStreamBadRequest>(std::move(p));
      },
      [](models::ErrorResponse p) {
        return std::make_unique<ops::StartStreamNotFound>(std::move(p));
      },
      [](models::ErrorResponse p) {
        return std::make_unique<ops::StartStreamInternalServerError>(std::move(p));
      });
}

// The request's side of a stream, from the stored spec to the answer. Throws the gateway's
// errors; `id` is set once the spec is stored.
asio::awaitable<std::unique_ptr<restapi::Responder>> run(http::Request& request,
                                                         const models::DownloadTransferSpec& model,
                                                         std::string& id) {
  const auto& config = core::config::GatewayConfiguration;
  // Tested first, so a disabled gateway neither stores a spec nor creates a directory.
  if (!config.StreamConfig.StreamEnabled) {
    throw errors::ServiceError(
        "Streaming is disabled on this gateway (streamconfig.stream_enabled is false)",
        "Streaming is disabled on this gateway", std::string(models::constants::STREAM_DISABLED));
  }
  models::TransferSpec spec = getTransferSpec(model);
  // The remote host must be authorised before the spec is stored or a transfer starts.
  if (!core::service::AuthorizedOLVONodes(spec)) {
    throw errors::ValidationError("Invalid remote host specified in the transfer spec",
                                  "Invalid Transfer Spec received - invalid remote host", kSpecErr)
        .Parameters("downloadTransferSpec", model.toText());
  }
  const std::string chosen = core::service::GetTransferSpecID(spec);
  // The identifier names the stream's directory and files, and a client may choose it (the
  // transfer tags): only a plain file name may reach the file system.
  if (!isSafeStreamID(chosen)) {
    throw errors::ValidationError(
        fmt::format("The transfer id ({}) cannot name a stream directory: only letters, digits, "
                    "'.', '_' and '-' are allowed, up to 200 of them, and not '.' or '..' alone",
                    chosen),
        "Invalid Transfer Spec received - invalid transfer id for a stream", kSpecErr)
        .Parameters("downloadTransferSpec", model.toText());
  }
  // Assigned before the store call, so a failure there or later is reported under this id; the
  // caller sees it through the reference.
  id = chosen;
  spec.ID = id;
  // The stored copy also serves one download of the same files.
  co_await core::service::AddTransferSpec(id, spec);

  // With FileDir "/media" and id "abc" the playlist is "/media/abc/abc.m3u8".
  const std::string directory = config.StreamConfig.FileDir + "/" + id;
  const std::string playlist = directory + "/" + id + ".m3u8";
  if (auto reason = core::files::CreateDir(directory)) {
    throw errors::ServiceError(fmt::format("Error in creating directory provided in gateway "
                                           "configuration. Directory {}. Error Message {}",
                                           directory, *reason),
                               "Create stream directory", kTransferErr);
  }

  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<fswatch::Watcher> watcher;
  try {
    watcher = fswatch::Watcher::create(executor);
  } catch (const std::exception& e) {
    log::with({{"transferID", id}}).error("Error in initializing watcher {}", e.what());
    throw errors::ServiceError(
        fmt::format("Error in initializing watcher {}", e.what()),
        "Stream could not start: the gateway cannot watch the stream directory", kTransferErr);
  }
  // Closed on every way out; closing again (the stream task does too) is harmless.
  struct CloseWatcher {
    // The reference stays valid because the shared pointer is declared earlier and so destroyed
    // later.
    fswatch::Watcher& w;
    ~CloseWatcher() { w.close(); }
  } closeWatcher{*watcher};
  asio::co_spawn(executor, logWatchErrors(watcher, id), asio::detached);
  try {
    // Must come before the task starts: a playlist created while the directory is not yet watched
    // would give no event, and the wait would miss it.
    watcher->add(directory);
  } catch (const std::exception& e) {
    // The wait then ends only when the stream task closes the watcher.
    log::with({{"transferID", id}})
        .error("Error in initializing watcher with folder {}, error message {}", directory,
               e.what());
  }

  auto task = StreamTask::start(executor, spec, watcher);

  // A client that went away needs no answer, and the stream goes on without it.
  request.clientGone->onGone([watcher] { watcher->close(); });
  // Removes the callback on every way out, so a client leaving after the request has ended no
  // longer reaches this watcher.
  struct ForgetClient {
    http::ClientGone& gone;
    ~ForgetClient() { gone.clear(); }
  } forgetClient{*request.clientGone};

  // Shared with the timer's handler, which may still run after this coroutine's locals are gone;
  // for the same reason it captures the watcher and the task by value.
  auto bounds = std::make_shared<WaitBounds>();
  asio::steady_timer deadline(executor);
  const std::int64_t limit = config.StreamConfig.PlaylistWaitTimeout;
  // Zero or a negative limit sets no deadline, and the wait then lasts until the playlist appears
  // or the watcher is closed.
  if (limit > 0) {
    deadline.expires_after(std::chrono::seconds(limit));
    deadline.async_wait([bounds, watcher, task](error_code ec) {
      // A stream that ended on its own just before has answered the wait already.
      if (ec || task->finished()) return;
      // Set before closing, because the close wakes the waiting request, which then reads this
      // flag.
      bounds->timedOut = true;
      watcher->close();
    });
  }
  const bool created = co_await watchm3u8(*watcher, playlist, id);
  deadline.cancel();
  // Both conditions matter: a playlist seen just as the deadline fires still counts as success,
  // and a watcher closed by the task or by a departed client is not reported as a timeout.
  if (!created && bounds->timedOut) {
    // stop kills running children or keeps them from starting, and ended resumes once they have
    // been stopped and the task is over, so the error goes out with nothing left running.
    task->stop();
    co_await task->ended();
    throw errors::ServiceError(
        fmt::format("The playlist {} was not created within {} seconds "
                    "(streamconfig.playlist_wait_timeout); the stream was stopped",
                    playlist, limit),
        "Stream playlist was not created in time", kTransferErr);
  }

  const auto logged = log::with({{"transferID", id}});
  logged.info("Stream ready for download {}", id);
  // The scheme comes from the configuration but the host from the request. For id "abc" the path
  // part is "/kestil/tolvane/v1/stream/abc/abc.m3u8"; the id needs no escaping, as isSafeStreamID
  // has limited its characters.
  std::string url = config.ServerConfig.Scheme;
  url += "://";
  url += request.host;
  url += kStreamPath;
  url += id;
  url += "/";
  url += id;
  url += ".m3u8";
  logged.info("---------- URL -------- {}", url);
  auto ok = std::make_unique<ops::StartStreamOK>();
  ok->WithPayload(models::TransferSpecDownloadResponse{id, std::move(url)});
  co_return ok;
}

}  // namespace

// The two steps have separate try blocks so that each failure carries its own operation. The
// second converts JsonReadError alone; other exceptions pass through unchanged.
models::TransferSpec getTransferSpec(const models::DownloadTransferSpec& model) {
  std::string json;
  try {
    json = model.MarshalJSON();
  } catch (const std::exception& e) {
    throw conversionError("Marshalling Stream Transfer Spec", e.what(), model);
  }
  try {
    return models::readTransferSpec(json);
  } catch (const models::JsonReadError& e) {
    throw conversionError("Unmarshalling Stream Transfer Spec", e.what(), model);
  }
}

asio::awaitable<bool> watchm3u8(fswatch::Watcher& watcher, const std::string& playlist,
                                const std::string& transferID) {
  const auto logged = log::with({{"transferID", transferID}});
  logged.info("Watching file {} ", playlist);
  // Event names are compared as exact text, so the path is brought into its cleaned form first.
  const std::string wanted = path::clean(playlist);
  for (;;) {
    auto [ec, event] = co_await watcher.events().async_receive(asio::as_tuple(asio::use_awaitable));
    // A closed watcher arrives here as a receive error, which is how the deadline or the task ends
    // the wait.
    if (ec) co_return false;
    if (event.Name == wanted && event.is(fswatch::Op::Create)) {
      logged.info("m3u8 file created {}", event.Name);
      co_return true;
    }
  }
}

asio::awaitable<std::unique_ptr<restapi::Responder>> startStream(
    http::Request& request, const models::DownloadTransferSpec& model) {
  std::string id;
  std::exception_ptr failure;
  try {
    co_return co_await run(request, model, id);
  } catch (...) {
    // The exception is kept and answered after the handler; id then holds whatever run had
    // assigned by that point.
    failure = std::current_exception();
  }
  co_return errorResponder(id, failure);
}

ops::StartStreamHandlerFunc PostStartStreamHandler() {
  return
      [](ops::StartStreamParams& params) -> asio::awaitable<std::unique_ptr<restapi::Responder>> {
        // startStream takes the request and the spec by reference, so params must stay alive until
        // this await finishes.
        co_return co_await startStream(*params.HTTPRequest, params.TransferSpec);
      };
}

}  // namespace tolvane::apis::stream

#include "apis/stream/stream_task.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "core/errors/gateway_error.hpp"
#include "core/ffmpeg/processor/stream_processor.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::apis::stream {

namespace asio = boost::asio;
namespace ffmpeg = core::ffmpeg;
using boost::system::error_code;

struct StreamTask::State {
  explicit State(const asio::any_io_executor& executor) : done(executor, 1) {}

  std::mutex mutex;  // guards the two fields below between the task and stop()
  bool stopped = false;
  std::atomic<bool> finished{false};  // set as the task ends, before it closes the watcher
  std::optional<ffmpeg::StreamProcessor> processor;  // once its children are started

  // Holds one message once the task has ended; every waiter puts it back for the next.
  asio::experimental::concurrent_channel<void(error_code)> done;
};

namespace {

std::string fullText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::errors::GatewayError& e) {
    return e.Error();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Builds, starts and feeds both children, and always stops and reaps what was started.
asio::awaitable<void> runChildren(StreamTask::State& s,
                                  std::shared_ptr<const models::TransferSpec> spec) {
  const auto executor = co_await asio::this_coro::executor;
  ffmpeg::StreamProcessor processor = ffmpeg::NewStreamProcessor(std::move(spec), executor);
  core::metrics::TransferRecord record;
  std::exception_ptr failure;
  try {
    bool started = false;
    {
      // Started under the lock, so that a stop() either comes first and nothing starts, or
      // finds the children running and kills them.
      std::lock_guard lock(s.mutex);
      if (!s.stopped) {
        s.processor = processor;
        record = core::metrics::TransferRecord::Start(core::metrics::TransferKind::Stream);
        ffmpeg::Start(processor);
        started = true;
      }
    }
    if (started) co_await ffmpeg::Stream(processor);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ffmpeg::StopAndKill(processor);
  // A stream stopped by the gateway (its playlist came too late) did not complete either.
  bool stopped = false;
  {
    std::lock_guard lock(s.mutex);
    stopped = s.stopped;
  }
  record.Finish(failure || stopped ? core::metrics::TransferOutcome::Failed
                                   : core::metrics::TransferOutcome::Completed);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> run(std::shared_ptr<StreamTask::State> s,
                          std::shared_ptr<const models::TransferSpec> spec,
                          std::shared_ptr<fswatch::Watcher> watcher) {
  const std::string transferID = spec->ID;
  std::exception_ptr failure;
  try {
    co_await runChildren(*s, std::move(spec));
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing cannot fail here; a wait for the playlist still running in the request ends now.
  s->finished = true;
  watcher->close();
  if (failure) {
    log::with({{"transferID", transferID}})
        .error("An error occured in streaming. Error message {}", fullText(failure));
  }
  {
    std::lock_guard lock(s->mutex);
    s->processor.reset();
  }
  s->done.try_send(error_code{});
}

}  // namespace

std::shared_ptr<StreamTask> StreamTask::start(const asio::any_io_executor& executor,
                                              models::TransferSpec spec,
                                              std::shared_ptr<fswatch::Watcher> watcher) {
  auto state = std::make_shared<State>(executor);
  asio::co_spawn(
      executor,
      run(state, std::make_shared<const models::TransferSpec>(std::move(spec)), std::move(watcher)),
      asio::detached);
  return std::make_shared<StreamTask>(std::move(state));
}

bool StreamTask::finished() const {
  return state_->finished;
}

void StreamTask::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  if (state_->processor) ffmpeg::Terminate(*state_->processor);
}

asio::awaitable<void> StreamTask::ended() {
  co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  state_->done.try_send(error_code{});
}

}  // namespace tolvane::apis::stream

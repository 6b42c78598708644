/*
 * Compresses Deflate blocks on a thread pool and resumes the coroutine waiting for each result.
 * submit() queues a task, a worker runs it, and wait() either finds it done or leaves its handler
 * in the task for run() to post back. The task's mutex guards that handover, so the two may arrive
 * in either order.
 */
#include "platform/zip/deflate_pool.hpp"

#include <sched.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace tolvane::zip {

namespace asio = boost::asio;

namespace {

std::size_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void DeflateTask::run() {
  std::exception_ptr failure;
  try {
    block_.compress(last_);
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock lock(mutex_);
  done_ = true;
  failure_ = failure;
  if (!waiter_) return;
  auto waiter = std::move(*waiter_);
  waiter_.reset();
  Work work = std::move(*work_);
  work_.reset();
  lock.unlock();
  // Resumes the coroutine on its own executor; the work count ends once that is queued.
  asio::post(work.get_executor(), std::move(waiter));
}

bool DeflateTask::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

asio::awaitable<void> DeflateTask::wait() {
  if (!done()) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::unique_lock lock(mutex_);
          // run() may have finished between the done() check above and this lock; a handler stored
          // now would never be posted.
          if (done_) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          work_.emplace(asio::any_io_executor(executor));
          waiter_.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

DeflatePool::DeflatePool(std::size_t threads) : threads_(threads), pool_(threads) {}

DeflatePool::~DeflatePool() {
  // Without the join, the thread_pool destructor would stop the pool and drop queued blocks,
  // leaving their waiters suspended.
  pool_.join();
}

namespace {

// Lets finishShared() find the pool without calling shared(), which could create it.
std::atomic<DeflatePool*> sharedPool{nullptr};

}  // namespace

DeflatePool* DeflatePool::shared() {
  // Never destroyed: the process may end while a worker still holds a block.
  static DeflatePool* const pool = [] {
    std::size_t n = processorCount();
    DeflatePool* made = n > 1 ? new DeflatePool(n) : nullptr;
    sharedPool = made;
    return made;
  }();
  return pool;
}

void DeflatePool::finishShared() {
  if (DeflatePool* pool = sharedPool.load()) pool->pool_.join();
}

void DeflatePool::submit(std::shared_ptr<DeflateTask> task) {
  // The captured pointer keeps the task alive while the worker uses it, even if the writer has let
  // go.
  asio::post(pool_, [this, task = std::move(task)] {
    task->run();
    ++compressed_;
  });
}

}  // namespace tolvane::zip

// A few worker threads that compress Deflate blocks away from the I/O threads, one per processor,
// shared by every zip being written.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/zip/deflate_block.hpp"

namespace tolvane::zip {

// A block on its way through a worker. The writer keeps it until it has taken the output.
class DeflateTask {
 public:
  DeflateTask(DeflateBlock block, bool last) : block_(std::move(block)), last_(last) {}
  DeflateTask(const DeflateTask&) = delete;
  DeflateTask& operator=(const DeflateTask&) = delete;

  // Compresses on the calling thread; the task is then done.
  void run();
  // Whether the block is compressed (or failed), without waiting.
  bool done() const;
  // Waits for the block and resumes on the caller's executor; rethrows a compression failure.
  // The block is the caller's again afterwards.
  boost::asio::awaitable<void> wait();

  DeflateBlock& block() { return block_; }

 private:
  using Work = boost::asio::executor_work_guard<boost::asio::any_io_executor>;

  DeflateBlock block_;
  const bool last_;
  mutable std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr failure_;
  // A waiting coroutine, and work counted on its executor so that it runs until this resumes it.
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  std::optional<Work> work_;
};

class DeflatePool {
 public:
  explicit DeflatePool(std::size_t threads);
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // The pool of the process, with a thread for each processor this process may run on; none
  // (nullptr) on a single processor, where a worker would only take turns with the I/O thread.
  static DeflatePool* shared();

  std::size_t threads() const { return threads_; }
  void submit(std::shared_ptr<DeflateTask> task);

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

}  // namespace tolvane::zip

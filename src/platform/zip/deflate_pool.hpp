// A few worker threads that compress Deflate blocks away from the I/O threads, one per processor,
// shared by every zip being written.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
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
  // Waits for the block (resuming on the caller's executor), unless it is done already;
  // rethrows a compression failure. The block is the caller's again afterwards.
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
  // At the end of the process, before its io_context goes: waits until the shared pool (if it
  // was ever made) has finished every block, so that no worker resumes a coroutine on an
  // io_context that is gone.
  static void finishShared();

  std::size_t threads() const { return threads_; }
  void submit(std::shared_ptr<DeflateTask> task);
  // Blocks compressed by the workers so far.
  std::uint64_t blocksCompressed() const { return compressed_; }

 private:
  std::size_t threads_;
  std::atomic<std::uint64_t> compressed_{0};
  boost::asio::thread_pool pool_;
};

}  // namespace tolvane::zip

// The gateway's ends of a child's standard streams: asynchronous, non-blocking descriptors on an
// executor, so that a slow or silent child never holds an I/O thread.
//
// Like other Asio objects a pipe has one reader (or writer) at a time. close() is the exception:
// it may be called from any thread, also while a read, a write or the drain is in flight, which
// then ends with boost::asio::error::operation_aborted. A pipe must not outlive its execution
// context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/io/byte_stream.hpp"

namespace tolvane::process {

// Kernel buffer asked for on the data pipes: one large pipe keeps the child and the gateway
// from waking each other for every 64 KiB. Failure to get it is harmless.
inline constexpr int kDataPipeSize = 1 << 20;

// How much of a child's diagnostics is kept by default; the rest is counted and dropped.
inline constexpr std::size_t kDiagnosticsKeep = 64 * 1024;

// Output collected from a pipe: the first bytes, and how many more arrived and were dropped.
struct PipeOutput {
  std::string text;
  std::uint64_t dropped = 0;

  // The text, followed by "\n[N more bytes not kept]" when bytes were dropped.
  std::string withDroppedNote() &&;
};

class ReadPipe final : public io::ByteSource, public io::SpliceSource {
 public:
  // Takes ownership of fd, the read end of a pipe, and makes it non-blocking.
  ReadPipe(const boost::asio::any_io_executor& executor, int fd);
  ~ReadPipe() override;
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  boost::asio::any_io_executor get_executor() const;

  // 0 at end of input. Throws boost::system::system_error on failure, on a closed pipe
  // (bad_descriptor) and while the drain runs (errc::draining). Reads at once when bytes are
  // waiting, without a round through the event loop.
  boost::asio::awaitable<std::size_t> readSome(std::span<char> buffer) override;

  // splice(2) into a socket; a closed pipe gives bad_descriptor, a draining one errc::draining.
  std::size_t spliceTo(int socket, std::size_t max, boost::system::error_code& ec) override;
  std::size_t available() const override;
  boost::asio::awaitable<void> waitReadable() override;

  // Closes the descriptor; a closed pipe stays closed and closing it again succeeds.
  boost::system::error_code close();
  bool isOpen() const;

  // Reads the pipe continually in the background from now on, keeping the first `keep` bytes
  // and counting the rest, so that a child writing diagnostics never blocks on a full pipe. The
  // drain ends at end of input or on close(), and closes the pipe. Starting it again does nothing.
  void startDrain(std::size_t keep = kDiagnosticsKeep);
  bool draining() const;

  // What is left: with a drain, waits for its end and takes what it kept (a later call gets
  // nothing more); otherwise reads until end of input, keeping the first `keep` bytes. Read
  // failures end the reading quietly; a closed pipe yields nothing.
  boost::asio::awaitable<PipeOutput> readRest(std::size_t keep = kDiagnosticsKeep);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the drain's pending read
};

class WritePipe final : public io::ByteSink {
 public:
  // Takes ownership of fd, the write end of a pipe, and makes it non-blocking. The first pipe
  // made also sets SIGPIPE to be ignored process-wide (unless a handler is installed), so that a
  // child closing its input reports broken_pipe instead of ending the gateway.
  WritePipe(const boost::asio::any_io_executor& executor, int fd);
  ~WritePipe() override;
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;

  boost::asio::any_io_executor get_executor() const;

  // Writes all of data. A child that closed its input gives boost::asio::error::broken_pipe, a
  // closed pipe bad_descriptor, both as boost::system::system_error.
  boost::asio::awaitable<void> write(std::string_view data) override;

  boost::system::error_code close();
  bool isOpen() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Ignores SIGPIPE for the whole process unless someone installed a handler for it; once.
void ignoreBrokenPipeSignal();

}  // namespace tolvane::process

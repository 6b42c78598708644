#include "core/trenk/download_processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <optional>
#include <vector>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/transfer/counters.hpp"
#include "core/trenk/command_builder.hpp"
#include "core/trenk/stdio/stdio_tar.hpp"
#include "core/trenk/trenk_process.hpp"
#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/io/byte_stream.hpp"
#include "platform/log/logger.hpp"
#include "platform/mime/content_type.hpp"
#include "platform/path/path.hpp"
#include "platform/process/error.hpp"
#include "platform/process/pipe.hpp"
#include "platform/text/space.hpp"
#include "platform/text/textform.hpp"
#include "platform/zip/deflate_pool.hpp"
#include "platform/zip/zip_stream_writer.hpp"

namespace tolvane::core::trenk {

namespace asio = boost::asio;

namespace {

// Data moves in pieces of up to this size; a piece is sent as soon as the client delivered any
// of it, never held back to fill it.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kInputBufferSize = 4096;
// Reads of a full pipe and writes to a socket with room complete at once, without a round
// through the event loop; after this many bytes the copy lets the thread's other work run.
constexpr std::int64_t kYieldEvery = 1 << 20;

const std::string kTransferErr(models::constants::TRANSFER_ERR);
const std::string kInternalError(models::constants::INTERNAL_ERROR);

log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

io::BufferedReader& inputOf(DownloadProcessor& p) {
  if (!p.input) {
    p.input = std::make_shared<io::BufferedReader>(*p.trenkCommand.Reader, kInputBufferSize);
  }
  return *p.input;
}

bool isEndOfOutput(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// The response as a byte sink for the zip writer.
class ResponseSink final : public io::ByteSink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  asio::awaitable<void> write(std::string_view data) override { co_await w_.Write(data); }
  asio::awaitable<void> flush() override { co_await w_.Flush(); }

 private:
  http::ResponseWriter& w_;
};

std::string lastElement(std::string_view source) {
  auto slash = source.rfind('/');
  return std::string(slash == std::string_view::npos ? source : source.substr(slash + 1));
}

void writeHeaders(DownloadProcessor& p, http::ResponseWriter& w, std::int64_t firstFileSize) {
  const models::TransferSpec& spec = *p.trenkCommand.TransferSpec;
  http::Headers& h = w.header();
  if (spec.ZipRequired) {
    std::string name = "Download.zip";
    if (!text::isBlank(spec.DownloadName))
      name = std::string(text::trimSpace(spec.DownloadName)) + ".zip";
    h.set("Content-Disposition", attachmentDisposition(name));
    h.set("Content-Type", "application/zip");
  } else {
    const std::string source = spec.Path.empty() ? std::string() : spec.Path.front().Source;
    const std::string element = lastElement(source);
    h.set("Content-Disposition", attachmentDisposition(text::trimSpace(element)));
    h.set("Content-Type", std::string(mime::typeByExtension(element).value_or("")));
    h.set("Content-Length", std::to_string(firstFileSize));
    p.declaredLength = firstFileSize;
  }
  h.set("X-Frame-Options", "ALLOWALL");
  h.set("Accept-Ranges", "none");
  p.ResponseStatusCodeWritten = true;
  w.WriteHeader(200);
}

// Where one file's data goes: straight into the response, or into the current zip entry.
struct Target {
  http::ResponseWriter& w;
  zip::ZipStreamWriter* zip = nullptr;
};

// A failure of the pipe side of a splice, rather than the client's.
bool isSourceFailure(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec.category() == process::category();
}

void logReadFailure(const DownloadProcessor& p, const boost::system::error_code& ec) {
  forTransfer(p.TransferID)
      .error("Error in reading from TRENK stdin process, Message {}", io::errorText(ec));
}

// A client that went away is no failure worth a line.
void logWriteFailure(DownloadProcessor& p, const boost::system::error_code& ec) {
  p.clientWriteFailed = true;
  if (isEndOfOutput(ec)) return;
  forTransfer(p.TransferID)
      .error("Error in writing to HTTP response writer, Message {}, bytes written {}", ec.message(),
             0);
}

// File bytes on their way to the client, and the time to the first of them.
void countSent(DownloadProcessor& p, std::size_t bytes) {
  metrics::AddBytesSent(bytes);
  if (p.firstByteSent) return;
  p.firstByteSent = true;
  metrics::ObserveDownloadFirstByte(std::chrono::steady_clock::now() - p.requestStart);
}

// Whether a file's pieces can move straight from the client's output pipe to the socket.
bool canSplice(const DownloadProcessor& p, const Target& target) {
  return !target.zip && p.trenkCommand.Reader && target.w.canSplice();
}

// Moves one piece of a file straight from the client's output pipe to the socket. 0: the
// output ended inside the file, or a failure (logged) ended the copy.
asio::awaitable<std::size_t> splicePiece(DownloadProcessor& p, Target target, std::size_t ask) {
  try {
    co_return co_await target.w.Splice(*p.trenkCommand.Reader, ask);
  } catch (const boost::system::system_error& e) {
    if (isSourceFailure(e.code())) {
      logReadFailure(p, e.code());
    } else {
      logWriteFailure(p, e.code());
    }
  }
  co_return 0;
}

// Lets the handlers queued on this thread run before the copy goes on.
asio::awaitable<void> yieldThread() {
  const auto executor = co_await asio::this_coro::executor;
  // Deferred: queued behind what waits, without waking another thread for it.
  co_await asio::defer(executor, asio::use_awaitable);
}

// Copies one file of size n; true when all of it was passed on. Short input, read failures and
// write failures end the copy (the latter two with a log line); none of them is raised.
asio::awaitable<bool> copyFile(DownloadProcessor& p, io::BufferedReader& in, Target target,
                               std::int64_t n, std::vector<char>& piece) {
  std::int64_t remaining = n;
  std::int64_t sinceYield = 0;
  const bool splicing = canSplice(p, target);
  do {
    if (sinceYield >= kYieldEvery) {
      sinceYield = 0;
      co_await yieldThread();
    }
    const std::size_t ask = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(piece.size())));
    std::size_t moved = 0;
    // Spliced once nothing of the file waits in the reader's buffer.
    if (splicing && ask > 0 && in.buffered() == 0) {
      moved = co_await splicePiece(p, target, ask);
      if (moved == 0) co_return false;
      p.bodyBytesWritten += static_cast<std::int64_t>(moved);
    } else {
      if (ask > 0) {
        try {
          moved = co_await in.readSome(std::span<char>(piece.data(), ask));
        } catch (const boost::system::system_error& e) {
          logReadFailure(p, e.code());
          co_return false;
        }
        if (moved == 0) co_return false;  // the client's output ended inside the file
      }
      const std::string_view bytes(piece.data(), moved);
      try {
        if (target.zip) {
          // When the client delivered less than asked it is slower than we are: push what the
          // compressor holds so the browser sees the data now.
          co_await target.zip->write(bytes, moved < ask);
        } else {
          if (!bytes.empty()) co_await target.w.Write(bytes);
          p.bodyBytesWritten += static_cast<std::int64_t>(bytes.size());
        }
        co_await target.w.Flush();
      } catch (const boost::system::system_error& e) {
        logWriteFailure(p, e.code());
        co_return false;
      }
    }
    remaining -= static_cast<std::int64_t>(moved);
    sinceYield += static_cast<std::int64_t>(moved);
    if (p.counters) p.counters->AddBytes(static_cast<std::int64_t>(moved));
    if (moved > 0) countSent(p, moved);
  } while (remaining > 0);
  co_return true;
}

}  // namespace

std::string zipEntryName(std::string_view sourceName, std::string_view downloadName) {
  std::string_view rest = sourceName;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.starts_with('\\')) rest.remove_prefix(1);
  if (rest.starts_with(downloadName)) return safeEntryName(std::string(rest));
  std::string name = path::join(downloadName, sourceName);
  if (sourceName.ends_with('/')) name += '/';
  return safeEntryName(std::move(name));
}

std::string safeEntryName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
  std::string out;
  out.reserve(name.size());
  for (std::size_t start = 0;;) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    std::string segment = name.substr(start, slash - start);
    if (segment == "..") {
      segment = "__";
    } else if (start == 0 && segment.size() >= 2 && segment[1] == ':' &&
               std::isalpha(static_cast<unsigned char>(segment[0]))) {
      segment[1] = '_';  // a drive letter
    }
    out += segment;
    if (slash == name.size()) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string headerSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '_';
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  const std::string safe = headerSafe(name);
  for (char c : safe) {
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  value += '"';
  const bool ascii = std::all_of(safe.begin(), safe.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return value;
  // RFC 6266 and 5987: the name again, as UTF-8 with every byte outside attr-char encoded.
  value += "; filename*=UTF-8''";
  constexpr std::string_view kAttrChar = "!#$&+-.^_`|~";
  for (char c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      value += c;
    } else if (kAttrChar.find(c) != std::string_view::npos) {
      value += c;
    } else {
      value += fmt::format("%{:02X}", u);
    }
  }
  return value;
}

DownloadProcessor NewDownloadProcessor(const models::TransferSpec& spec,
                                       const asio::any_io_executor& executor) {
  Command command = newCommand(std::make_shared<const models::TransferSpec>(spec));
  command = BuildDownloadTransferCmdArgs(std::move(command));
  GetCommand(command, executor);
  DownloadProcessor processor;
  processor.TransferID = command.TransferID;
  processor.trenkCommand = std::move(command);
  return processor;
}

void Start(DownloadProcessor& p) {
  Start(p.trenkCommand);
}

asio::awaitable<void> Download(DownloadProcessor& p, http::ResponseWriter& w) {
  const models::TransferSpec& spec = *p.trenkCommand.TransferSpec;
  io::BufferedReader& in = inputOf(p);
  ResponseSink sink(w);
  std::optional<zip::ZipStreamWriter> zipWriter;
  if (spec.ZipRequired) {
    zipWriter.emplace(sink,
                      static_cast<int>(config::GatewayConfiguration.TransferConfig.ZipCompression),
                      zip::DeflatePool::shared());
  }
  std::vector<char> piece(kPieceSize);
  std::int64_t fileCounter = -1;
  boost::system::error_code boundary;
  for (;;) {
    boundary = co_await stdio::boundaryTest(in);
    if (boundary) break;
    const std::string name = co_await stdio::getFileName(in);
    const std::int64_t size = co_await stdio::getFileSize(in);
    co_await stdio::readNewLine(in);
    forTransfer(p.TransferID).info("Downloading databytes from file {} of size {}.", name, size);
    if (!p.ResponseStatusCodeWritten) writeHeaders(p, w, size);
    ++fileCounter;
    if (p.counters) p.counters->BeginFile(name);
    if (zipWriter) {
      std::string sourceName = name;
      if (!spec.SourceRoot.empty()) {
        const std::string key = std::to_string(fileCounter) + "~" + name;
        const auto& lookup = p.trenkCommand.SourceDestinationFileLookup;
        auto found = lookup.find(key);
        sourceName = found == lookup.end() ? std::string() : found->second;
        log::info("SourceDestinationFileLookup {} AND key {} AND destination file name {}",
                  text::map({lookup.begin(), lookup.end()}), key, sourceName);
      }
      const std::string entry = zipEntryName(sourceName, spec.DownloadName);
      log::info("File header written {}", entry);
      try {
        co_await zipWriter->startEntry(entry);
      } catch (const boost::system::system_error& e) {
        throw errors::ServiceError(
            fmt::format("Error in creating zip file writer. Error {}", e.code().message()),
            "Internal error in creating ZIP file.", kInternalError);
      } catch (const std::exception& e) {
        throw errors::ServiceError(
            fmt::format("Error in creating zip file writer. Error {}", e.what()),
            "Internal error in creating ZIP file.", kInternalError);
      }
    }
    const Target target{w, zipWriter ? &*zipWriter : nullptr};
    const bool whole = co_await copyFile(p, in, target, size, piece);
    // A file cut short is not sent, whatever follows it.
    if (whole && p.counters) p.counters->EndFile();
    if (!whole) p.fileCutShort = true;
  }
  if (boundary != asio::error::eof) {
    throw errors::ZorvTransferError(
        fmt::format("Error in creating zip file writer. Error {}", io::errorText(boundary)),
        "Internal error in downloading content.", kTransferErr);
  }
  if (fileCounter < 0) {
    throw errors::ZorvTransferError(
        "Internal Error in downloading content. Possibly due to incorrect transfer spec. Received "
        "EOF error before starting to read bytes",
        "An error in downloading content. Possibly due to incorrect transfer spec.", kTransferErr);
  }
  if (zipWriter) {
    try {
      co_await zipWriter->close();
      co_await w.Flush();
    } catch (const boost::system::system_error&) {
      // The client went away before the central directory; nothing more to tell it.
      p.clientWriteFailed = true;
    }
  }
}

asio::awaitable<void> StopAndKill(DownloadProcessor& p) {
  StopReader(p.trenkCommand);
  co_await Error(p.trenkCommand);
  co_await Wait(p.trenkCommand);
  Kill(p.trenkCommand);
}

void StopDownload(DownloadProcessor& p) {
  StopReader(p.trenkCommand);
}
asio::awaitable<void> DownloadError(DownloadProcessor& p) {
  co_await Error(p.trenkCommand);
}
asio::awaitable<void> Wait(DownloadProcessor& p) {
  co_await Wait(p.trenkCommand);
}
void Kill(DownloadProcessor& p) {
  Kill(p.trenkCommand);
}

asio::awaitable<boost::system::error_code> Validate(DownloadProcessor& p) {
  co_return co_await stdio::boundaryTest(inputOf(p));
}

}  // namespace tolvane::core::trenk

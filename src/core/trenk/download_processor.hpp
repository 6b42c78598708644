// Turns the transfer client's stdio-tar output into the HTTP answer of a download: one file as
// itself, several as a zip archive written while the data streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/trenk/command.hpp"
#include "models/transfer_spec.hpp"
#include "platform/http/response_writer.hpp"

namespace tolvane::core::transfer {
class TransferCounters;
}
namespace tolvane::io {
class BufferedReader;
}

namespace tolvane::core::trenk {

struct DownloadProcessor {
  std::string TransferID;
  // Whether Download has sent the answer's status and headers; once true no error answer can
  // follow.
  bool ResponseStatusCodeWritten = false;
  Command trenkCommand;
  // Files and bytes passed so far, for the transfer's statistics; may be null.
  std::shared_ptr<transfer::TransferCounters> counters;
  // The 4096-byte buffered reader over the client's output, made at first use so that Validate
  // and Download share what it has read ahead.
  std::shared_ptr<io::BufferedReader> input;
  // For a single-file answer: the Content-Length sent and the body bytes written so far, so a
  // client that hangs up after the whole body is known not to have cut the download short.
  std::optional<std::int64_t> declaredLength;
  std::int64_t bodyBytesWritten = 0;

  // When the download was asked for (the start of its first-byte time), and whether a file byte
  // has gone to the client since.
  std::chrono::steady_clock::time_point requestStart = std::chrono::steady_clock::now();
  bool firstByteSent = false;
  // A write to the client failed (it went away); a file ended before its size (the transfer
  // client's output broke off).
  bool clientWriteFailed = false;
  bool fileCutShort = false;

  bool bodyComplete() const { return declaredLength && bodyBytesWritten >= *declaredLength; }
};

// Builds the client's command line and pipes for the spec (errors of the build propagate).
DownloadProcessor NewDownloadProcessor(const models::TransferSpec& spec,
                                       const boost::asio::any_io_executor& executor);

void Start(DownloadProcessor& processor);

// Copies the client's output into the response; called once, after Start.
boost::asio::awaitable<void> Download(DownloadProcessor& processor, http::ResponseWriter& w);

// Closes the client's output, logs its diagnostics, waits for it and kills it when it died by a
// signal; runs on every way out of a download.
boost::asio::awaitable<void> StopAndKill(DownloadProcessor& processor);

void StopDownload(DownloadProcessor& processor);
boost::asio::awaitable<void> DownloadError(DownloadProcessor& processor);
boost::asio::awaitable<void> Wait(DownloadProcessor& processor);
void Kill(DownloadProcessor& processor);

// The failure, if any, of asking for two bytes of the client's output without consuming them.
boost::asio::awaitable<boost::system::error_code> Validate(DownloadProcessor& processor);

// The name of a zip entry for the source name and the spec's download name, made safe
// (safeEntryName).
std::string zipEntryName(std::string_view sourceName, std::string_view downloadName);

// An entry name that no extractor can take outside its folder, whatever the download name or the
// transfer client's file names hold: backslashes become slashes (extractors on some systems read
// them as separators), leading slashes go, every ".." segment becomes "__" and a drive letter at
// the start ("C:") becomes "C_". Other names stay as they are.
std::string safeEntryName(std::string name);

// A header value with the control characters that could end or split a header line replaced.
std::string headerSafe(std::string_view value);

// The Content-Disposition value for a download named `name`: attachment; filename="<name>" with
// control characters replaced (headerSafe) and '"' and '\' escaped as quoted pairs; a name with
// bytes outside ASCII also gets filename*=UTF-8''<the same name, percent-encoded> (RFC 6266).
std::string attachmentDisposition(std::string_view name);

}  // namespace tolvane::core::trenk

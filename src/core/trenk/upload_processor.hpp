// Writes an upload's stdio-tar stream into the transfer client's standard input, one labelled
// piece at a time, and starts and stops the client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/trenk/command.hpp"
#include "models/transfer_spec.hpp"

namespace tolvane::core::trenk {

struct UploadProcessor {
  std::string TransferID;
  Command trenkCommand;
};

// What a caller hands to Upload: a text, a number, or (under "data") the bytes themselves.
using UploadValue = std::variant<std::monostate, std::string_view, std::int64_t, std::uint64_t>;

UploadProcessor NewUploadProcessor(const models::TransferSpec& spec,
                                   const boost::asio::any_io_executor& executor);

void Start(UploadProcessor& processor);

// The bytes one call writes: "\n" a line feed, "data" the bytes, the four header labels followed
// by the value's text form, anything else nothing.
std::string uploadBytes(std::string_view key, const UploadValue& value);

// Writes uploadBytes(key, value) to the client's standard input; a failed write logs the client's
// diagnostics and raises a ServiceError carrying the count written.
boost::asio::awaitable<void> Upload(UploadProcessor& processor, std::string_view key,
                                    const UploadValue& value);

// Logs the transfer spec's file count and total size and writes them as the stdio-tar preamble
// ("Total Files: N", "Total Bytes: S", each on its line, then two blank lines) in one write, as
// Upload would write it piece by piece.
boost::asio::awaitable<void> UploadTotals(UploadProcessor& processor,
                                          const models::TransferSpec& spec);

// A file's header ("File: <destination>", "Size: <size>", each on its line, then a blank line) in
// one write.
boost::asio::awaitable<void> UploadFileHeader(UploadProcessor& processor,
                                              std::string_view destination,
                                              const UploadValue& size);

// Closes the client's input (its end of input), logs its diagnostics, waits for it and kills it
// when it died by a signal.
boost::asio::awaitable<void> StopAndKill(UploadProcessor& processor);

void StopUpload(UploadProcessor& processor);
boost::asio::awaitable<void> UploadError(UploadProcessor& processor);
boost::asio::awaitable<void> Wait(UploadProcessor& processor);
void Kill(UploadProcessor& processor);

}  // namespace tolvane::core::trenk

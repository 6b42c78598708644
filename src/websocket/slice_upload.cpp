/*
 * Serves a WebSocket upload in which the client sends one transfer spec and then its files as JSON
 * slices with base64 data. The responder upgrades the request and runs a session, whose loop reads
 * a message, parses it, acts on it and acknowledges it before reading the next. The spec must come
 * first, because it starts the transfer client that file headers and decoded bytes are written to.
 * The session ends once the last slice of each listed source has arrived, or at the first failure.
 * Steps report failures by throwing, and run alone stops the client, settles the metrics and
 * answers.
 */
#include "websocket/slice_upload.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "apis/util/client_request.hpp"
#include "core/config/config.hpp"
#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/metrics/gateway_metrics.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "core/transfer/upload_controller.hpp"
#include "core/transferspec/transfer_tag.hpp"
#include "core/transferspec/upload_messages.hpp"
#include "core/trenk/trenk_process.hpp"
#include "core/trenk/upload_processor.hpp"
#include "models/api_response.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/base64.hpp"
#include "websocket/upgrade.hpp"

namespace tolvane::websocket {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace constants = models::constants;
namespace ops = restapi::operations::transfer_spec_file_upload;
using core::errors::ServiceError;
using core::errors::ValidationError;

namespace {

// Room for the JSON values of one slice message of 1 MiB (its base64 text and a few members);
// a larger message takes the rest from the heap.
constexpr std::size_t kArenaBytes = 1536 * 1024;

// Folds only the ASCII letters, whatever the locale: 'S' (83) becomes 's' (115), and other bytes
// must match exactly.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named `key` (letter case aside; the last one wins), or null.
const bj::value* member(const bj::object& object, std::string_view key) {
  const bj::value* found = nullptr;
  // The scan goes on after a match so that the last one wins: {"size":1,"Size":2} gives 2.
  for (const auto& m : object) {
    if (sameKey(std::string_view(m.key().data(), m.key().size()), key)) found = &m.value();
  }
  return found;
}

// Leaves `out` as it was when the member is missing or is not an integer that suits the target's
// sign, so the caller's default stands. Text such as "5" and fractions such as 5.0 are ignored,
// not converted.
template <class Int>
void readInteger(const bj::object& object, std::string_view key, Int& out) {
  const bj::value* v = member(object, key);
  if (!v) return;
  if (v->is_int64()) {
    const std::int64_t n = v->as_int64();
    if constexpr (std::is_unsigned_v<Int>) {
      // A negative number would wrap to a huge unsigned one, so -1 leaves the field untouched.
      if (n >= 0) out = static_cast<Int>(n);
    } else {
      out = static_cast<Int>(n);
    }
  } else if (v->is_uint64()) {
    // The parser uses this kind only for numbers above INT64_MAX; an unsigned target takes them
    // and a signed one keeps its value.
    const std::uint64_t n = v->as_uint64();
    if (std::is_unsigned_v<Int> || n <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<Int>(n);
    }
  }
}

void readText(const bj::object& object, std::string_view key, std::string& out) {
  const bj::value* v = member(object, key);
  if (v && v->is_string()) out.assign(v->as_string().data(), v->as_string().size());
}

// The id is empty until a transfer spec has been accepted, and lines logged before that carry it
// empty.
log::WithFields forTransfer(const std::string& id) {
  return log::with({{"transferID", id}});
}

// What the message is: the member "transfer_spec" or "slice_upload" of a JSON object (exact
// names), or neither (also for data that is no JSON object).
enum class Kind { TransferSpec, SliceUpload, Neither };

// The message as JSON, with its values in `storage`; null when it is no JSON object.
bj::value parseMessage(std::string_view data, bj::storage_ptr storage) {
  // The error_code overload keeps malformed text from throwing a parse error; the caller sees it
  // as a null value, which kindOf reports as Neither.
  boost::system::error_code ec;
  bj::value value = bj::parse(bj::string_view(data.data(), data.size()), ec, std::move(storage));
  if (ec || !value.is_object()) return nullptr;
  return value;
}

// A message with both members counts as a transfer spec, and its slice is not read.
Kind kindOf(const bj::value& message) {
  if (!message.is_object()) return Kind::Neither;
  if (message.as_object().contains("transfer_spec")) return Kind::TransferSpec;
  if (message.as_object().contains("slice_upload")) return Kind::SliceUpload;
  return Kind::Neither;
}

// readSlice on a parsed message, with the base64 text left where it is: `data` points into the
// message.
models::SliceUpload readSliceOf(const bj::value& message, std::string_view& data) {
  models::SliceUpload slice;
  // Cleared first, so that each early return leaves an empty view and not one into an earlier
  // message.
  data = {};
  if (!message.is_object()) return slice;
  const bj::value* wrapped = member(message.as_object(), "slice_upload");
  if (!wrapped || !wrapped->is_object()) return slice;
  const bj::object& object = wrapped->as_object();
  readText(object, "name", slice.Name);
  readText(object, "type", slice.Type);
  readInteger(object, "size", slice.Size);
  // Only a view is taken, which spares a copy of the largest member; it is valid as long as
  // `message` and its storage are.
  if (const bj::value* v = member(object, "data"); v && v->is_string()) {
    data = std::string_view(v->as_string().data(), v->as_string().size());
  }
  readInteger(object, "slice", slice.Slice);
  readInteger(object, "total_slices", slice.TotalSlices);
  return slice;
}

// The bytes of base64 text into `out`; a ServiceError of type "String to Bytes" when the text
// is not valid base64.
void decodeSliceData(std::string_view text, std::string& out) {
  // The output buffer belongs to the caller, so a session can pass the same one for slice after
  // slice and reuse its capacity.
  std::string complaint;
  if (!text::base64DecodeInto(text, out, &complaint)) {
    throw ServiceError(
        fmt::format("Error in base64 decoding of the data, Error message {}", complaint),
        "Internal Error - Execute file transfer", std::string(constants::STRING_TO_BYTES));
  }
}

// The state of one connection, which carries at most one transfer spec. One message is handled to
// its end before the next is read, which is why the buffers can be shared between steps without a
// lock.
class SliceUploadSession {
 public:
  SliceUploadSession(http::Request& request, http::WebSocket& ws) : request_(request), ws_(ws) {}

  asio::awaitable<void> run() {
    // The exception is kept and dealt with after the handler, because co_await is not allowed
    // inside a catch block.
    std::exception_ptr failure;
    try {
      co_await loop();
    } catch (...) {
      failure = std::current_exception();
    }
    // The transfer client ends before the client of the gateway hears of a failure.
    if (clientStarted_) co_await core::trenk::StopAndKill(*processor_);
    // The order decides the outcome: an exception or a read timeout counts as failed, another read
    // error as cancelled. Only when the loop ended by itself does the transfer client's own end
    // decide, and it has been stopped by then.
    if (failure || timedOut_) {
      record_.Finish(core::metrics::TransferOutcome::Failed);
    } else if (readFailed_) {
      record_.Finish(core::metrics::TransferOutcome::Cancelled);
    } else {
      const bool clientFailed = processor_ && core::trenk::EndedInFailure(processor_->trenkCommand);
      record_.Finish(clientFailed ? core::metrics::TransferOutcome::Failed
                                  : core::metrics::TransferOutcome::Completed);
    }
    if (failure) co_await answerFailure(failure);
    // Only a message over the size limit changes the code, so this is the one case in which the
    // session sends a close itself. It comes after the error answer, which could not be written on
    // a closed WebSocket.
    if (closeCode_ != core::transfer::kCloseNormal) {
      try {
        co_await ws_.close(closeCode_, "");
      } catch (const std::exception&) {
      }
    }
  }

 private:
  asio::awaitable<void> loop() {
    const auto& server = core::config::GatewayConfiguration.ServerConfig;
    const auto limit = static_cast<std::size_t>(server.MaxMessageSize);
    for (;;) {
      // Set anew for each message, so the timeout bounds the wait for one message and not the
      // whole upload: with 60 seconds, an upload of many messages may run far longer.
      ws_.setReadDeadline(std::chrono::steady_clock::now() +
                          std::chrono::seconds(server.InboundDataTimeout));
      http::WebSocketPart message;
      std::string failure;
      try {
        message = co_await http::readMessageInto(ws_, limit, text_);
      } catch (const http::MessageTooLarge& e) {
        closeCode_ = core::transfer::kCloseTooBig;
        throw ValidationError(
            e.what(), fmt::format("Invalid Data received - message larger than {} bytes", limit),
            std::string(constants::TRANSFER_SPEC_ERR));
      } catch (const boost::system::system_error& e) {
        // A read error ends the loop without an exception, so run sends no answer over a
        // connection that can no longer be read; the two flags only steer the metrics outcome.
        failure = e.code().message();
        if (e.code() == boost::beast::error::timeout) {
          timedOut_ = true;
        } else {
          readFailed_ = true;
        }
      }
      if (!failure.empty()) {
        // The misspelt "nd" is the established text.
        forTransfer(transferID_)
            .error(
                "Error in reading message from connection. Message Type {} and Error: {}, nd "
                "Message: "
                "{}",
                -1, failure, "");
        co_return;
      }
      // The buffer is kept between messages and may be longer than this one, so only the first
      // message.size characters count.
      const std::string_view data(text_.data(), message.size);
      // The values of one message live in the arena, which the next message reuses.
      bj::monotonic_resource arena(arena_.data(), arena_.size());
      // Declared after the arena, so it is destroyed first. It lives to the end of this round,
      // which keeps the slice's data view valid across the awaits below.
      const bj::value parsed = parseMessage(data, bj::storage_ptr(&arena));
      switch (kindOf(parsed)) {
        case Kind::TransferSpec:
          // The raw text is handed on, since GetTransferSpec reads the spec from text; the parsed
          // value served only to tell the kind.
          co_await transferSpecStep(data);
          break;
        case Kind::SliceUpload:
          co_await handleSliceUpload(parsed);
          break;
        case Kind::Neither: {
          const char* text = "Invalid Data received. Expected Transfer Spec or Slice Upload";
          throw ValidationError(text, text, std::string(constants::TRANSFER_SPEC_ERR));
        }
      }
      try {
        // Sent after each message that was handled, the spec included, and before the test for the
        // end, so the last slice is acknowledged too.
        co_await ws_.writeText("end upload");
      } catch (const std::exception&) {
        // Not reported: the next read finds a broken connection.
      }
      // The set is also empty before a spec arrives, hence the first test. A spec that leaves
      // nothing pending ends the session right after its acknowledgement.
      if (specSeen_ && pending_.empty()) {
        forTransfer(transferID_)
            .info("All file transfers completed for transfer spec {}", spec_.DestinationRoot);
        co_return;
      }
    }
  }

  // Accepts the spec and starts the transfer client. Parsing and the host check come before any
  // member is changed, so a refused spec starts no process and no metrics record.
  asio::awaitable<void> transferSpecStep(std::string_view data) {
    if (specSeen_) {
      const char* text = "Duplicate transfer spec received";
      throw ValidationError(text, text, std::string(constants::TRANSFER_SPEC_ERR));
    }
    models::TransferSpec spec = core::transferspec::GetTransferSpec(data);
    if (!core::service::AuthorizedOLVONodes(spec)) {
      throw ValidationError("Invalid remote host specified in the transfer spec",
                            "Invalid Transfer Spec received - invalid remote host",
                            std::string(constants::TRANSFER_SPEC_ERR))
          .Parameters("uploadTransferspec", models::toText(spec));
    }
    core::transferspec::SetTransferTag(spec, apis::util::ClientRequestOf(request_));
    // Set only now, so an answer to a refused spec carries an empty transfer id.
    transferID_ = spec.ID;
    core::transferspec::SrcDestnMap maps = core::transferspec::GetSrcDestnMap(spec);
    destinations_ = std::move(maps.destinations);
    // The source names are the keys that slices are matched against by their exact name;
    // handleSliceUpload removes each one at its last slice.
    for (const auto& [source, _] : maps.pending) pending_.insert(source);
    spec_ = spec;
    // Started before the client, so that a failure to launch it is recorded by run as a failed
    // transfer.
    record_ = core::metrics::TransferRecord::Start(core::metrics::TransferKind::UploadV1);
    const auto executor = co_await asio::this_coro::executor;
    processor_.emplace(core::trenk::NewUploadProcessor(spec, executor));
    core::trenk::Start(*processor_);
    // Set after Start returns: if Start throws, run must not try to stop a client that never
    // started.
    clientStarted_ = true;
    forTransfer(transferID_).info("Initiating Transfer ID ({})", transferID_);
    // Awaited before the loop reads on, so the totals reach the client ahead of the first file
    // header.
    if (core::config::GatewayConfiguration.TrenkConfig.SendStdioTarTotalBytesAndFiles) {
      co_await handleTotalFileTranferHeader();
    }
    specSeen_ = true;
  }

  asio::awaitable<void> handleTotalFileTranferHeader() {
    co_await core::trenk::UploadTotals(processor(), spec_);
  }

  // Writes one slice to the transfer client in order of arrival. No offset goes along and the
  // order is not checked, so the client must send a file's slices in sequence and finish one file
  // before the next.
  asio::awaitable<void> handleSliceUpload(const bj::value& message) {
    std::string_view data;
    const models::SliceUpload slice = readSliceOf(message, data);
    // Slices count from 0, and the first one brings the file's header with its destination and
    // full size, which must precede the bytes. A name the spec does not list gets an empty
    // destination.
    if (slice.Slice == 0) {
      forTransfer(transferID_)
          .info("New File revd {} of size {} for destination root {} ", slice.Name, slice.Size,
                spec_.DestinationRoot);
      auto found = destinations_.find(slice.Name);
      const std::string destination = found == destinations_.end() ? "" : found->second;
      co_await core::trenk::UploadFileHeader(processor(), destination, slice.Size);
    }
    decodeSliceData(data, decoded_);
    co_await core::trenk::Upload(processor(), "data", std::string_view(decoded_));
    // With TotalSlices 3 the slices are 0, 1 and 2, and 2 + 1 == 3 marks the last. A file of one
    // slice (0 of 1) gets its header, bytes and ending in a single call.
    if (slice.Slice + 1 == slice.TotalSlices) {
      co_await core::trenk::Upload(processor(), "\n", {});
      co_await core::trenk::Upload(processor(), "\n", {});
      // Emptying this set is what ends the loop; erasing a name that is not in it changes nothing.
      pending_.erase(slice.Name);
      forTransfer(transferID_)
          .info("File: {} transfer completed to destination root {} ", slice.Name,
                spec_.DestinationRoot);
    }
  }

  core::trenk::UploadProcessor& processor() {
    // A slice before the transfer spec has no client to write to: an unexpected failure.
    if (!clientStarted_) throw std::logic_error("no transfer client before the transfer spec");
    return *processor_;
  }

  // Turns the exception into an APIResponse and sends it as text.
  asio::awaitable<void> answerFailure(std::exception_ptr failure) {
    core::errors::ErrorAnswer answer = core::errors::HandleAPIResponse(transferID_, failure);
    models::APIResponse response{answer.status, answer.messageCode, answer.messageType,
                                 json::AnyValue::fromString(answer.message)};
    try {
      // A failed write is only logged, so that run still gets to its close.
      co_await ws_.writeText(response.toJson());
    } catch (const std::exception& e) {
      log::warning("An error occured in writing to web socket connection, error message {}",
                   e.what());
    }
  }

  http::Request& request_;
  http::WebSocket& ws_;
  // Kept from message to message, so that a run of slices allocates once: the message's text,
  // the space for its JSON values and the decoded bytes.
  std::vector<char> text_;
  // Allocated in full for each session, 1,572,864 bytes, even if its messages are small. For
  // scale, a slice of 1,048,576 bytes makes 1,398,104 base64 characters.
  std::vector<unsigned char> arena_ = std::vector<unsigned char>(kArenaBytes);
  std::string decoded_;
  std::string transferID_;
  bool specSeen_ = false;
  // Kept apart from processor_, which is already filled while Start may still fail.
  bool clientStarted_ = false;
  std::uint16_t closeCode_ = core::transfer::kCloseNormal;
  models::TransferSpec spec_;
  std::unordered_map<std::string, std::string> destinations_;
  std::unordered_set<std::string> pending_;
  std::optional<core::trenk::UploadProcessor> processor_;
  // The upload's entry in the metrics, once its transfer spec is accepted; how reading ended.
  core::metrics::TransferRecord record_;
  bool readFailed_ = false;
  bool timedOut_ = false;
};

class SliceUploadResponder final : public restapi::Responder {
 public:
  explicit SliceUploadResponder(http::Request& request) : request_(request) {}

  // The WebSocket is owned here and outlives the session, which holds only a reference. Without an
  // upgrade there is no session to run.
  asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override {
    std::unique_ptr<http::WebSocket> ws = co_await upgrade(request_, w);
    if (!ws) co_return;
    SliceUploadSession session(request_, *ws);
    co_await session.run();
  }

 private:
  http::Request& request_;
};

}  // namespace

// The standalone form of readSliceOf, with the base64 text copied into the slice. A message that
// is no slice upload gives a default slice with empty data, not an error.
models::SliceUpload readSlice(std::string_view message) {
  // data points into the parsed message, which must outlive the copy.
  std::string_view data;
  const auto parsed = parseMessage(message, {});
  models::SliceUpload slice = readSliceOf(parsed, data);
  slice.Data.assign(data);
  return slice;
}

// Throws the ServiceError of decodeSliceData on invalid base64 and never returns partial bytes.
std::string GetBytes(std::string_view text) {
  std::string bytes;
  decodeSliceData(text, bytes);
  return bytes;
}

ops::PostFileWithTransferFileSpecHandlerFunc WsFileUploadWithTransferSpecHandler() {
  return [](ops::PostFileWithTransferFileSpecParams& params)
             -> asio::awaitable<std::unique_ptr<restapi::Responder>> {
    // The upgrade waits until WriteResponse is called, so the request must outlive the responder,
    // which keeps a reference to it.
    co_return std::make_unique<SliceUploadResponder>(*params.HTTPRequest);
  };
}

}  // namespace tolvane::websocket

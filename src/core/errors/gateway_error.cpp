/*
 * Builds the texts of a failure for two audiences, the log and the client. Constructing an
 * InnerError captures the call stack, and its frames become text when a caller asks for the full
 * log text, which joins operation, type, parameters, inner message and trace. The display texts
 * use the operation and error type alone and leave out parameters and inner messages.
 * uncaughtError gives a foreign exception the same shape.
 */
#include "core/errors/gateway_error.hpp"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <sstream>

#include "platform/text/textform.hpp"

namespace tolvane::core::errors {

// Held through a shared_ptr to const, so copies of an error share one trace. Defining it here
// keeps Boost.Stacktrace out of the header.
struct InnerError::Frames {
  boost::stacktrace::stacktrace trace;
};

namespace {
std::string framesText(const boost::stacktrace::stacktrace& trace) {
  std::string out;
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto& frame = trace[i];
    std::string name = frame.name();
    // A frame without a symbol name is shown by its address, and the file part is added just for
    // frames that have a source file.
    if (name.empty()) name = fmt::format("{}", frame.address());
    out += fmt::format("{:2}# {}", i, name);
    if (auto file = frame.source_file(); !file.empty()) {
      out += fmt::format(" at {}:{}", file, frame.source_line());
    }
    out.push_back('\n');
  }
  return out;
}
}  // namespace

// Capturing only stores return addresses; names are looked up when the trace is printed.
InnerError::InnerError(std::string message)
    : message_(std::move(message)),
      frames_(std::make_shared<const Frames>(Frames{boost::stacktrace::stacktrace(1, 64)})) {}

std::string InnerError::stackTrace() const {
  return message_ + "\n" + framesText(frames_->trace);
}

// The text is the gateway's established wording, misspelling included: log readers and clients
// match it, so it is kept on purpose.
std::string GatewayError::Error() const {
  return fmt::format(
      "Error occured in service implementation. Operation : {}, Error Type : {}, Parameters {}, "
      "Embedded Error Message {} Stack Trace ({})",
      operation_, errorType_, text::map(inputParameter_), err_.message(), GetStackTrace());
}

std::string GatewayError::ErrorWithoutStack() const {
  return fmt::format(
      "Error occured in service implementation. Operation : {}, Error Type : {}, Parameters {}, "
      "Embedded Error Message {}",
      operation_, errorType_, text::map(inputParameter_), err_.message());
}

namespace {
std::string commonDisplay(const GatewayError& e) {
  return fmt::format("An error occured in service request. Operation : {}, Error Type : {}",
                     e.Operation(), e.ErrorType());
}
}  // namespace

std::string ZorvTransferError::DisplayMessage() const {
  return commonDisplay(*this);
}
std::string ResourceNotFoundError::DisplayMessage() const {
  return commonDisplay(*this);
}
std::string ServiceError::DisplayMessage() const {
  return commonDisplay(*this);
}
// Shows the operation as the message, so for this kind the operation text is what the client
// reads.
std::string ValidationError::DisplayMessage() const {
  return fmt::format("An error occured in service request. Message : ({}), Error Type : ({})",
                     Operation(), ErrorType());
}

ServiceError uncaughtError() {
  std::ostringstream stack;
  // Skips this function's own frame and keeps at most 64.
  stack << boost::stacktrace::stacktrace(1, 64);
  return ServiceError(stack.str(), std::string(kUncaughtOperation),
                      std::string(models::constants::INTERNAL_ERROR));
}

}  // namespace tolvane::core::errors

// The gateway's failures: four kinds sharing one interface. Each carries the operation (words for
// the client), an error type, parameters for the log and an inner error that keeps the call stack
// captured where the failure was made. The kind decides the HTTP status.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "models/message_codes.hpp"

namespace tolvane::core::errors {

using Parameters = std::map<std::string, std::string, std::less<>>;

// The technical cause: a message and the stack where it was made.
class InnerError {
 public:
  explicit InnerError(std::string message);
  const std::string& message() const { return message_; }
  // The message followed by the captured frames, one per line.
  std::string stackTrace() const;

 private:
  struct Frames;
  std::string message_;
  std::shared_ptr<const Frames> frames_;
};

class GatewayError : public std::exception {
 public:
  virtual std::string DisplayMessage() const = 0;
  std::string Error() const;
  // Error() without the stack trace: for lines a peer can make the gateway write again and again.
  std::string ErrorWithoutStack() const;
  const models::constants::MessageType& ErrorType() const { return errorType_; }
  const Parameters& GetParameters() const { return inputParameter_; }
  std::string GetStackTrace() const { return err_.stackTrace(); }
  const std::string& Operation() const { return operation_; }

  // A service the gateway depends on is out of reach for now: the answer is 503, not 500.
  bool Unavailable() const { return unavailable_; }

  // The operation: enough to tell the failure apart without the heavy full text.
  const char* what() const noexcept override { return operation_.c_str(); }

 protected:
  GatewayError(std::string message, std::string operation, models::constants::MessageType errorType)
      : err_(std::move(message)),
        errorType_(std::move(errorType)),
        operation_(std::move(operation)) {}

  InnerError err_;
  models::constants::MessageType errorType_;
  std::string displayMessage_;  // kept for the record; the display text is computed
  std::string operation_;
  Parameters inputParameter_;
  bool unavailable_ = false;
};

// Adds the chaining Parameters(key, value) that returns the concrete kind, so that
//   throw ValidationError(...).Parameters("id", id);
// throws the kind and not a sliced base.
template <class Kind>
class GatewayErrorOf : public GatewayError {
 public:
  Kind& Parameters(std::string key, std::string value) & {
    inputParameter_.insert_or_assign(std::move(key), std::move(value));
    return static_cast<Kind&>(*this);
  }
  Kind&& Parameters(std::string key, std::string value) && {
    inputParameter_.insert_or_assign(std::move(key), std::move(value));
    return static_cast<Kind&&>(*this);
  }

 protected:
  using GatewayError::GatewayError;
};

// Message, operation and error type, in that order, for every kind.
class ZorvTransferError final : public GatewayErrorOf<ZorvTransferError> {
 public:
  ZorvTransferError(std::string message, std::string operation, models::constants::MessageType type)
      : GatewayErrorOf(std::move(message), std::move(operation), std::move(type)) {}
  std::string DisplayMessage() const override;
};

class ResourceNotFoundError final : public GatewayErrorOf<ResourceNotFoundError> {
 public:
  ResourceNotFoundError(std::string message, std::string operation,
                        models::constants::MessageType type)
      : GatewayErrorOf(std::move(message), std::move(operation), std::move(type)) {}
  std::string DisplayMessage() const override;
};

class ServiceError final : public GatewayErrorOf<ServiceError> {
 public:
  ServiceError(std::string message, std::string operation, models::constants::MessageType type)
      : GatewayErrorOf(std::move(message), std::move(operation), std::move(type)) {}
  std::string DisplayMessage() const override;
  // Marks the failure as a passing one (see GatewayError::Unavailable).
  ServiceError&& MarkUnavailable() && {
    unavailable_ = true;
    return std::move(*this);
  }
};

class ValidationError final : public GatewayErrorOf<ValidationError> {
 public:
  ValidationError(std::string message, std::string operation, models::constants::MessageType type)
      : GatewayErrorOf(std::move(message), std::move(operation), std::move(type)) {}
  std::string DisplayMessage() const override;
};

// The operation text of a failure that is not one of ours.
inline constexpr std::string_view kUncaughtOperation =
    "Internal Server Error. Uncaught Exception. Refer gateway logs for further information. "
    "Contact Support.";

// A ServiceError for a caught value that is not a GatewayError: its inner message is the call
// stack at the point of the catch.
ServiceError uncaughtError();

}  // namespace tolvane::core::errors

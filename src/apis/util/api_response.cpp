/*
 * Maps caught exceptions to an HTTP status, message code, type and text, and turns such values
 * into answers. HandleAPIResponse rethrows the exception to recover its type, logs it and lets
 * GetErrorAPIResponse choose the status. The resulting fields fit the parameters of
 * WriteErrorResponse, which writes JSON directly, and of GetResponder, which picks an operation's
 * responder. GetGatewayError keeps the error as an object instead, and GetInt46 is a separate
 * number helper.
 */
#include "apis/util/api_response.hpp"

#include "core/models/api_response.hpp"
#include "core/util/log/logger_setup.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/numbers.hpp"

namespace tolvane::apis::util {

namespace errors = core::errors;
namespace constants = core::constants;

ErrorAnswer GetErrorAPIResponse(const errors::GatewayError& error) {
  int status = 500;
  // The run-time type decides, so classes derived from these two share their status; anything else
  // keeps the initial 500.
  if (dynamic_cast<const errors::ResourceNotFoundError*>(&error)) {
    status = 404;
  } else if (dynamic_cast<const errors::ValidationError*>(&error)) {
    status = 400;
  }
  return ErrorAnswer{status, std::string(constants::ERR), error.ErrorType(),
                     error.DisplayMessage()};
}

ErrorAnswer HandleAPIResponse(const std::string& transferID, std::exception_ptr caught) {
  try {
    // caught must hold an exception, because rethrowing a null pointer is undefined.
    std::rethrow_exception(caught);
  } catch (const errors::GatewayError& error) {
    core::logging::TraceTransferLog(transferID, error);
    return GetErrorAPIResponse(error);
  } catch (...) {
    // The replacement is both logged and mapped, so the log entry and the answer describe the same
    // error.
    auto error = errors::uncaughtError();
    core::logging::TraceTransferLog(transferID, error);
    return GetErrorAPIResponse(error);
  }
}

// Copies the error by the class named in the matching clause, so the result does not depend on the
// lifetime of caught. The first matching clause wins: a class derived from another one listed must
// stand before it, or the copy would be sliced to the base.
std::shared_ptr<const errors::GatewayError> GetGatewayError(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const errors::ZorvTransferError& e) {
    return std::make_shared<errors::ZorvTransferError>(e);
  } catch (const errors::ResourceNotFoundError& e) {
    return std::make_shared<errors::ResourceNotFoundError>(e);
  } catch (const errors::ServiceError& e) {
    return std::make_shared<errors::ServiceError>(e);
  } catch (const errors::ValidationError& e) {
    return std::make_shared<errors::ValidationError>(e);
  } catch (...) {
    return std::make_shared<errors::ServiceError>(errors::uncaughtError());
  }
}

boost::asio::awaitable<void> WriteErrorResponse(http::ResponseWriter& w, int status,
                                                const constants::MessageCode& code,
                                                const constants::MessageType& type,
                                                const std::string& message) {
  core::models::APIResponse response{status, code, type, json::AnyValue::fromString(message)};
  log::info("ERROR RESPONSE {}", response.toText());
  std::string body;
  try {
    // Serialised before anything touches w, so a failure here leaves no header, status or partial
    // body written.
    body = response.toJson();
  } catch (const std::exception& e) {
    log::error("An error occured in marshalling error response. Error message {}", e.what());
    co_return;
  }
  w.header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_await w.Write(body);
}

std::unique_ptr<restapi::Responder> GetResponder(int status, const constants::MessageCode& code,
                                                 const constants::MessageType& type,
                                                 const std::string& message,
                                                 const restapi::ErrorResponderFactory& badRequest,
                                                 const restapi::ErrorResponderFactory& notFound,
                                                 const restapi::ErrorResponderFactory& serverError) {
  models::ErrorResponse payload{code, message, type};
  // Each call hands the payload to exactly one factory, so it can be moved; a status such as 403
  // or 503 falls through to serverError.
  if (status == 400) return badRequest(std::move(payload));
  if (status == 404) return notFound(std::move(payload));
  return serverError(std::move(payload));
}

// Code is INTERNAL_ERROR whatever the error; only Description varies with it.
core::zorv::message::Message GetErrorMessage(const errors::GatewayError& error) {
  return core::zorv::message::Message{
      "ERROR", std::unordered_map<std::string, std::string>{
                   {"Code", std::string(constants::INTERNAL_ERROR)},
                   {"Description", error.DisplayMessage()}}};
}

std::int64_t GetInt46(const std::string& text) {
  std::int64_t value = 0;
  std::string complaint;
  if (!text::parseInt64(text, value, complaint)) {
    log::warning("Error in converting string ({}) to int64. Returning value -1.", text);
    // The text "-1" also gives -1, so the result alone does not tell a failed parse from that
    // number.
    return -1;
  }
  return value;
}

}  // namespace tolvane::apis::util

// Mapping of caught failures to HTTP statuses and bodies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/constants/messages.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/zorv/message/message.hpp"
#include "platform/http/response_writer.hpp"
#include "restapi/responder.hpp"

namespace tolvane::apis::util {

struct ErrorAnswer {
  int status = 500;
  core::constants::MessageCode messageCode;
  core::constants::MessageType messageType;
  std::string message;
};

// Logs the caught failure under the transfer and maps it; a value that is not a gateway error
// becomes an INTERNAL_ERROR service error.
ErrorAnswer HandleAPIResponse(const std::string& transferID, std::exception_ptr caught);

// 404 for not found, 400 for validation, 500 otherwise; code ERR; the error type; the display
// message.
ErrorAnswer GetErrorAPIResponse(const core::errors::GatewayError& error);

// Writes an APIResponse answer (no line end after the JSON).
boost::asio::awaitable<void> WriteErrorResponse(http::ResponseWriter& w, int status,
                                                const core::constants::MessageCode& code,
                                                const core::constants::MessageType& type,
                                                const std::string& message);

// The operation's 400, 404 or 500 responder with an ErrorResponse payload.
std::unique_ptr<restapi::Responder> GetResponder(int status,
                                                 const core::constants::MessageCode& code,
                                                 const core::constants::MessageType& type,
                                                 const std::string& message,
                                                 const restapi::ErrorResponderFactory& badRequest,
                                                 const restapi::ErrorResponderFactory& notFound,
                                                 const restapi::ErrorResponderFactory& serverError);

// The caught value itself when it is a gateway error, otherwise a new INTERNAL_ERROR service
// error; never logs.
std::shared_ptr<const core::errors::GatewayError> GetGatewayError(std::exception_ptr caught);

// A management-style ERROR message carrying the error's display message.
core::zorv::message::Message GetErrorMessage(const core::errors::GatewayError& error);

// The text as a signed 64-bit integer, or -1 with a warning.
std::int64_t GetInt46(const std::string& text);

}  // namespace tolvane::apis::util

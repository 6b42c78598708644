// What a caught failure means for the client: the status, code, type and message of its answer.
// Core decides the answer; the API layer writes it (as an APIResponse or an ErrorResponse body) or
// sends it over a WebSocket.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/errors/gateway_error.hpp"
#include "core/zorv/message/message.hpp"
#include "models/message_codes.hpp"

namespace tolvane::core::errors {

struct ErrorAnswer {
  int status = 500;
  models::constants::MessageCode messageCode;
  models::constants::MessageType messageType;
  std::string message;
};

// Logs the caught failure under the transfer and maps it; a value that is not a gateway error
// becomes an INTERNAL_ERROR service error (the value itself is not logged).
ErrorAnswer HandleAPIResponse(const std::string& transferID, std::exception_ptr caught);

// 404 for not found, 400 for validation, 503 for a service out of reach, 500 otherwise; code ERR;
// the error type; the display message.
ErrorAnswer GetErrorAPIResponse(const GatewayError& error);

// The caught value itself when it is a gateway error, otherwise a new INTERNAL_ERROR service
// error; never logs.
std::shared_ptr<const GatewayError> GetGatewayError(std::exception_ptr caught);

// A management-style ERROR message carrying the error's display message, so that a failure of the
// gateway reaches an upload client like a transfer error reported by the transfer client.
zorv::message::Message GetErrorMessage(const GatewayError& error);

}  // namespace tolvane::core::errors

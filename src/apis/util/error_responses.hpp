// Writing the answers that core's error mapping decides (core/errors/error_answer.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/errors/error_answer.hpp"
#include "models/message_codes.hpp"
#include "platform/http/response_writer.hpp"
#include "restapi/responder.hpp"

namespace tolvane::apis::util {

// Writes an APIResponse answer (no line end after the JSON).
boost::asio::awaitable<void> WriteErrorResponse(http::ResponseWriter& w, int status,
                                                const models::constants::MessageCode& code,
                                                const models::constants::MessageType& type,
                                                const std::string& message);

// The operation's 400, 404 or 500 responder with an ErrorResponse payload; 503 for a service out
// of reach.
std::unique_ptr<restapi::Responder> GetResponder(int status,
                                                 const models::constants::MessageCode& code,
                                                 const models::constants::MessageType& type,
                                                 const std::string& message,
                                                 const restapi::ErrorResponderFactory& badRequest,
                                                 const restapi::ErrorResponderFactory& notFound,
                                                 const restapi::ErrorResponderFactory& serverError);

}  // namespace tolvane::apis::util

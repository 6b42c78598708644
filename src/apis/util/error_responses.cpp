#include "apis/util/error_responses.hpp"

#include "models/api_response.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::apis::util {

namespace constants = models::constants;

boost::asio::awaitable<void> WriteErrorResponse(http::ResponseWriter& w, int status,
                                                const constants::MessageCode& code,
                                                const constants::MessageType& type,
                                                const std::string& message) {
  models::APIResponse response{status, code, type, json::AnyValue::fromString(message)};
  log::info("ERROR RESPONSE {}", response.toText());
  std::string body;
  try {
    body = response.toJson();
  } catch (const std::exception& e) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
    log::error("An error occured in marshalling error response. Error message {}", e.what());
    co_return;
  }
  w.header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_await w.Write(body);
}

std::unique_ptr<restapi::Responder> GetResponder(
    int status, const constants::MessageCode& code, const constants::MessageType& type,
    const std::string& message, const restapi::ErrorResponderFactory& badRequest,
    const restapi::ErrorResponderFactory& notFound,
    const restapi::ErrorResponderFactory& serverError) {
  models::ErrorResponse payload{code, message, type};
  if (status == 400) return badRequest(std::move(payload));
  if (status == 404) return notFound(std::move(payload));
  // Not among an operation's documented answers: a store out of reach.
  if (status == 503) return std::make_unique<restapi::ErrorResponder>(503, std::move(payload));
  return serverError(std::move(payload));
}

}  // namespace tolvane::apis::util

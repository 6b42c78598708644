// Responders write one operation's answer: a status and an optional payload through the JSON
// producer (compact JSON and a line end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/error_response.hpp"
#include "platform/http/response_writer.hpp"

namespace tolvane::restapi {

class Responder {
 public:
  virtual ~Responder() = default;
  virtual boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) = 0;
};

// Writes the status, then the JSON and a line end with Content-Type application/json.
boost::asio::awaitable<void> produceJson(http::ResponseWriter& w, int status, std::string json);
// The same for JSON that ends with its line end already (an answer serialized ahead).
boost::asio::awaitable<void> produceJsonLine(http::ResponseWriter& w, int status,
                                             std::string_view jsonLine);

// An operation's error answer with an ErrorResponse payload.
class ErrorResponder : public Responder {
 public:
  ErrorResponder(int status, models::ErrorResponse payload)
      : status_(status), payload_(std::move(payload)) {}
  int status() const { return status_; }
  const models::ErrorResponse& payload() const { return payload_; }
  boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override;

 private:
  int status_;
  models::ErrorResponse payload_;
};

// Makes an operation's responder for one status from the payload.
using ErrorResponderFactory =
    std::function<std::unique_ptr<Responder>(models::ErrorResponse payload)>;

}  // namespace tolvane::restapi

#include "restapi/operations/transfer_spec_body.hpp"

#include <boost/json/value.hpp>

#include "platform/openapi/body.hpp"
#include "platform/openapi/json_consumer.hpp"

namespace tolvane::restapi::operations {

boost::asio::awaitable<std::vector<openapi::ApiError>> bindTransferSpecBody(
    BindInput& input, boost::json::value& body) {
  std::vector<openapi::ApiError> errors;
  if (!input.hasBody) {
    errors.push_back(openapi::required("transferSpec", "body"));
    co_return errors;
  }
  std::string text = co_await openapi::readBody(input.request);
  openapi::JsonRead read = openapi::readJsonValue(text);
  switch (read.status) {
    case openapi::JsonRead::Status::kEmpty:
      errors.push_back(openapi::required("transferSpec", "body"));
      co_return errors;
    case openapi::JsonRead::Status::kSyntax:
      errors.push_back(openapi::parseError("transferSpec", "body", "", read.complaint));
      co_return errors;
    case openapi::JsonRead::Status::kValue:
      break;
  }
  if (!read.value.is_object()) {
    errors.push_back(
        openapi::parseError("transferSpec", "body", "", "the body is not a JSON object"));
    co_return errors;
  }
  const boost::json::value* spec = read.value.get_object().if_contains("transfer_spec");
  if (!spec || spec->is_null()) {
    errors.push_back(openapi::required("transfer_spec.transfer_spec", "body"));
    co_return errors;
  }
  body = std::move(read.value);
  co_return errors;
}

}  // namespace tolvane::restapi::operations

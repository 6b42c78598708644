/*
 * Turns a request body into a validated transfer spec in stages: read the text, parse it, pick out
 * the member, convert it, validate it. A failure in one stage returns at once, so errors from
 * different stages are not mixed. The caller's spec is written only at the very end.
 */
#include "restapi/operations/transfer_spec_body.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <optional>

#include "platform/json/reader.hpp"
#include "platform/openapi/body.hpp"

namespace tolvane::restapi::operations {

namespace {

constexpr std::string_view kName = "transferSpec";
constexpr std::string_view kIn = "body";

bool noJsonValue(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<std::vector<openapi::ApiError>> bindTransferSpecBody(
    BindInput& input, models::DownloadTransferSpec& spec) {
  std::vector<openapi::ApiError> errors;
  if (!input.hasBody) {
    errors.push_back(openapi::required(kName, kIn));
    co_return errors;
  }
  std::string text = co_await openapi::readBody(input.request, kMaxTransferSpecBody);
  if (noJsonValue(text)) {
    errors.push_back(openapi::required(kName, kIn));
    co_return errors;
  }

  std::optional<models::DownloadTransferSpec> bound;
  std::string complaint;
  {
    // The document lives in this inner block so that its memory is released before validation.
    boost::json::value body;
    if (!json::read(text, body, complaint, json::ReadOptions{.firstValueOnly = true})) {
      errors.push_back(openapi::parseError(kName, kIn, "", complaint));
      co_return errors;
    }
    std::string().swap(text);  // only the document is needed from here on
    if (!body.is_object() && !body.is_null()) {
      errors.push_back(
          openapi::parseError(kName, kIn, "",
                              fmt::format("json: cannot unmarshal {} into the request body object",
                                          json::kindName(body))));
      co_return errors;
    }
    // A null body skips the search and ends as a missing transfer_spec member.
    if (body.is_object()) {
      try {
        for (auto& member : body.get_object()) {
          const std::string_view key(member.key().data(), member.key().size());
          if (!json::keyMatches(key, "transfer_spec")) continue;
          if (member.value().is_null()) {
            // A later null also overrides an earlier value: a spec followed by "transfer_spec":
            // null counts as missing.
            bound.reset();
          } else {
            bound = models::DownloadTransferSpec::Read(member.value());
          }
        }
      } catch (const models::ModelReadError& e) {
        errors.push_back(openapi::parseError(kName, kIn, "", e.what()));
        co_return errors;
      }
    }
  }

  if (!bound) {
    errors.push_back(openapi::required("transfer_spec.transfer_spec", kIn));
    co_return errors;
  }
  errors = bound->Validate();
  // On validation failures spec keeps its former value, and the caller gets the full list from
  // Validate.
  if (errors.empty()) spec = std::move(*bound);
  co_return errors;
}

}  // namespace tolvane::restapi::operations

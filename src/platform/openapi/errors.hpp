// The router's error kinds: an HTTP-ish code and a message, the methods of a method-not-allowed
// answer, and composites that gather the failures of one request's binding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::openapi {

// Codes at or above 600 are validation codes: answered with status 422, kept in the body.
inline constexpr int kRequiredCode = 602;
inline constexpr int kCompositeCode = 422;
inline constexpr std::string_view kCompositeMessage = "validation failure list";

struct ApiError {
  ApiError() = default;
  ApiError(int code, std::string message) : code(code), message(std::move(message)) {}

  int code = 500;
  std::string message;
  // Methods of the path, for the Allow header; set only on a method-not-allowed error.
  std::vector<std::string> allow;
  // A composite answers with its first member after nested composites are opened.
  bool composite = false;
  std::vector<ApiError> errors;
};

// "path %s was not found" (404) with the escaped request path.
ApiError notFound(std::string_view escapedPath);
// "method %s is not allowed, but [%s] are" (405), the methods joined by ",".
ApiError methodNotAllowed(std::string_view method, std::vector<std::string> allowed);
// "%s in %s is required" (602).
ApiError required(std::string_view name, std::string_view in);
// "parsing %s %s from %q failed, because %s" (400).
ApiError parseError(std::string_view name, std::string_view in, std::string_view value,
                    std::string_view reason);
// "unsupported media type %q, only %v are allowed" (415).
ApiError invalidContentType(std::string_view mediaType, const std::vector<std::string>& allowed);
// "unsupported media type requested, only %v are available" (406).
ApiError invalidResponseFormat(const std::vector<std::string>& available);
// 413 for a body above the router's limit.
ApiError bodyTooLarge(std::size_t limit);
// "validation failure list" (422) holding `errors`.
ApiError compositeValidationError(std::vector<ApiError> errors);

// The non-composite errors of `e` in order, nested composites opened; `e` itself when it is
// not a composite.
std::vector<ApiError> flatten(const ApiError& e);

// A text between double quotes with quotes, backslashes, control characters and invalid UTF-8
// escaped (the %q form of our messages).
std::string quoteText(std::string_view text);
// A list as its elements between brackets, separated by blanks (the %v form): "[a b]".
std::string listText(const std::vector<std::string>& items);

}  // namespace tolvane::openapi

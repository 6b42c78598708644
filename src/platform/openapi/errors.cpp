/*
 * Builds the router's errors, fixing the code and wording of each kind in one place. The factories
 * return plain ApiError values; compositeValidationError nests a list of them, and flatten undoes
 * that nesting. Client-supplied values and media types go through quoteText, while lists are
 * rendered by listText.
 */
#include "platform/openapi/errors.hpp"

#include "platform/text/quote.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvane::openapi {

ApiError notFound(std::string_view escapedPath) {
  return ApiError(404, fmt::format("path {} was not found", escapedPath));
}

ApiError methodNotAllowed(std::string_view method, std::vector<std::string> allowed) {
  // The text is made before `allowed` is moved into the error, since the list would be empty
  // afterwards.
  std::string joined = fmt::format("{}", fmt::join(allowed, ","));
  ApiError e(405, fmt::format("method {} is not allowed, but [{}] are", method, joined));
  e.allow = std::move(allowed);
  return e;
}

ApiError required(std::string_view name, std::string_view in) {
  return ApiError(kRequiredCode, fmt::format("{} in {} is required", name, in));
}

ApiError parseError(std::string_view name, std::string_view in, std::string_view value,
                    std::string_view reason) {
  return ApiError(400, fmt::format("parsing {} {} from {} failed, because {}", name, in,
                                   quoteText(value), reason));
}

ApiError invalidContentType(std::string_view mediaType, const std::vector<std::string>& allowed) {
  return ApiError(415, fmt::format("unsupported media type {}, only {} are allowed",
                                   quoteText(mediaType), listText(allowed)));
}

ApiError invalidResponseFormat(const std::vector<std::string>& available) {
  return ApiError(406, fmt::format("unsupported media type requested, only {} are available",
                                   listText(available)));
}

ApiError bodyTooLarge(std::size_t limit) {
  return ApiError(413, fmt::format("request body is larger than {} bytes", limit));
}

ApiError compositeValidationError(std::vector<ApiError> errors) {
  ApiError e(kCompositeCode, std::string(kCompositeMessage));
  e.composite = true;
  e.errors = std::move(errors);
  return e;
}

namespace {
// Depth first, so members keep their order: [a, [b, c], d] becomes a, b, c, d. The composites
// themselves are not copied, and an empty one adds nothing.
void flattenInto(const ApiError& e, std::vector<ApiError>& out) {
  if (!e.composite) {
    out.push_back(e);
    return;
  }
  for (const auto& member : e.errors) flattenInto(member, out);
}

}  // namespace

std::vector<ApiError> flatten(const ApiError& e) {
  std::vector<ApiError> out;
  flattenInto(e, out);
  return out;
}

// The parameter shares its name with the namespace, but lookup before "::" ignores variables, so
// this still finds text::quote.
std::string quoteText(std::string_view text) { return text::quote(text); }

// An empty list gives "[]".
std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace tolvane::openapi

#include "platform/openapi/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvane::openapi {

ApiError notFound(std::string_view escapedPath) {
  return ApiError(404, fmt::format("path {} was not found", escapedPath));
}

ApiError methodNotAllowed(std::string_view method, std::vector<std::string> allowed) {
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
void flattenInto(const ApiError& e, std::vector<ApiError>& out) {
  if (!e.composite) {
    out.push_back(e);
    return;
  }
  for (const auto& member : e.errors) flattenInto(member, out);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the bytes are invalid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code points shown as escapes although valid: C1 controls and invisible format characters.
bool invisible(char32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         (cp >= 0x200B && cp <= 0x200F);
}
}  // namespace

std::vector<ApiError> flatten(const ApiError& e) {
  std::vector<ApiError> out;
  flattenInto(e, out);
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (invisible(cp)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace tolvane::openapi

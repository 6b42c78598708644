/*
 * Turns a message's JSON text into a transfer spec or a file header, and a parsed spec into maps
 * keyed by source path. The two readers leave parsing to the models and translate only
 * JsonReadError into a ValidationError; other exceptions pass through. GetSrcDestnMap rejects the
 * whole spec at the first blank source, using a blank test that also covers Unicode white space.
 */
#include "core/util/transferspec/transferspec.hpp"

#include "core/constants/messages.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/models/transfer_spec_json.hpp"

namespace tolvane::core::util::transferspec {

namespace {

const std::string kSpecErr(constants::TRANSFER_SPEC_ERR);

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when it is not one of the white
// space characters beyond ASCII.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut short by the end
  // of the text is not white space. The cast keeps bytes from 0x80 up from turning negative where
  // char is signed.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // OGHAM SPACE MARK
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // EN QUAD .. HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

}  // namespace

bool IsBlank(std::string_view text) {
  // Empty text skips the loop and counts as blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      ++i;
    } else if (std::size_t n = unicodeSpaceAt(text, i)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

models::TransferSpec GetTransferSpec(std::string_view message) {
  try {
    return models::readTransferSpecWrapper(message).TransferSpec;
  } catch (const models::JsonReadError&) {
    throw errors::ValidationError(
        "Invalid Data received. Expected Transfer Spec",
        "Invalid Data received - Expected Transfer Spec. Error occured in unmarshalling transfer "
        "spec",
        kSpecErr);
  }
}

std::pair<std::string, std::uint64_t> GetFileHeader(std::string_view message) {
  try {
    models::FileHeaderWrapper wrapper = models::readFileHeaderWrapper(message);
    return {std::move(wrapper.FileHeader.Name), wrapper.FileHeader.Size};
  } catch (const models::JsonReadError&) {
    throw errors::ValidationError(
        "Invalid Data received. Expected FileHeader",
        "Invalid Data received - Expected FileHeader. Error occured in unmarshalling file header",
        kSpecErr);
  }
}

SrcDestnMap GetSrcDestnMap(const models::TransferSpec& spec) {
  SrcDestnMap maps;
  for (const models::Path& path : spec.Path) {
    if (IsBlank(path.Source)) {
      const char* text =
          "Invalid Transfer Spec received. Expected Transfer Spec with path source not empty";
      throw errors::ValidationError(text, text, kSpecErr);
    }
    // Paths are stored untrimmed, and a repeated source overwrites: "a" to "x", then "a" to "",
    // leaves "a" mapped to "a" with one pending entry.
    maps.destinations[path.Source] = IsBlank(path.Destination) ? path.Source : path.Destination;
    maps.pending[path.Source] = true;
  }
  return maps;
}

}  // namespace tolvane::core::util::transferspec

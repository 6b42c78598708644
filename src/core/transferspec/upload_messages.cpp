#include "core/transferspec/upload_messages.hpp"

#include "core/errors/gateway_error.hpp"
#include "models/message_codes.hpp"
#include "models/transfer_spec_json.hpp"
#include "platform/text/space.hpp"

namespace tolvane::core::transferspec {

namespace {

const std::string kSpecErr(models::constants::TRANSFER_SPEC_ERR);

}  // namespace

bool IsBlank(std::string_view text) {
  return text::isBlank(text);
}

models::TransferSpec GetTransferSpec(std::string_view message) {
  try {
    return models::readTransferSpecWrapper(message).TransferSpec;
  } catch (const models::JsonReadError&) {
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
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
    // The text is the gateway's established wording, misspelling included: log readers and clients
    // match it, so it is kept on purpose.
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
    maps.destinations[path.Source] = IsBlank(path.Destination) ? path.Source : path.Destination;
    maps.pending[path.Source] = true;
  }
  return maps;
}

}  // namespace tolvane::core::transferspec

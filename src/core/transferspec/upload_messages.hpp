// Reading the upload protocols' messages into transfer spec records, and the upload lookup
// tables of a spec. Failures are ValidationErrors of type TRANSFER_SPEC_ERR; nothing is returned
// then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "models/transfer_spec.hpp"

namespace tolvane::core::transferspec {

// The spec of a {"transfer_spec": {...}} message. A well-formed object without that member gives
// an all-zero spec.
models::TransferSpec GetTransferSpec(std::string_view message);

// Name and size of a {"file_header": {...}} message.
std::pair<std::string, std::uint64_t> GetFileHeader(std::string_view message);

struct SrcDestnMap {
  std::unordered_map<std::string, std::string> destinations;  // source -> destination
  std::unordered_map<std::string, bool> pending;              // source -> true
};

// The upload lookup tables keyed by source path, as sent (untrimmed). A blank destination maps
// the source to itself; a later path with the same source overwrites. A blank source fails.
SrcDestnMap GetSrcDestnMap(const models::TransferSpec& spec);

// Nothing but white space (Unicode's, as a trim of white space removes it), or empty.
bool IsBlank(std::string_view text);

}  // namespace tolvane::core::transferspec

// Reading the transfer spec records from JSON. The rules, shared by every reader of these
// records:
//  - the text is one JSON value; an object fills the record, null leaves it all zero, anything
//    else fails;
//  - member names match JSON keys without regard to letter case; unknown members are ignored;
//    when a field is given twice the later member wins;
//  - a member whose value is null leaves its field unchanged;
//  - a value of the wrong JSON type fails the whole read: text for a number or boolean, a number
//    for a text, a fraction or exponent for an integer, a negative number for an unsigned field,
//    a number outside the field's 64-bit range;
//  - Tags keeps any JSON value, with numbers as doubles.
// Nothing of a failed read survives: the readers return a record only on success.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/transfer_spec.hpp"

namespace tolvane::models {

// A read failure. The text names the record, key and types involved, never a value: the values
// may be secrets.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TransferSpec readTransferSpec(std::string_view json);

// The spec as a JSON object with every key above, in declaration order; readTransferSpec reads
// it back to an equal spec. `secret`, when given, writes the value of each secret field that is
// not empty (token, remote_password, content_protection_passphrase) instead: it receives the
// field's JSON key and its value.
std::string transferSpecToJson(
    const TransferSpec& spec,
    const std::function<std::string(std::string_view key, std::string_view value)>& secret = {});
TransferSpecWrapper readTransferSpecWrapper(std::string_view json);
FileHeaderWrapper readFileHeaderWrapper(std::string_view json);
SliceUploadWrapper readSliceUploadWrapper(std::string_view json);

}  // namespace tolvane::models

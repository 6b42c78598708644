// DownloadTransferSpec: the API model of a download request (the body of POST /v1/download and
// POST /v1/start-stream), and TransferSpecDownloadResponse, the answer to a submission.
#pragma once

#include <boost/json/fwd.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/variant.hpp"
#include "platform/openapi/errors.hpp"

namespace tolvane::models {

// A path item. Members other than "source" are dropped when an item is read.
struct DownloadTransferSpecPathsItems0 {
  std::optional<std::string> Source;  // "source", required

  friend bool operator==(const DownloadTransferSpecPathsItems0&,
                         const DownloadTransferSpecPathsItems0&) = default;
};

// The four declared fields are optional (absent and present are told apart); every other member
// is kept in the additional properties.
struct DownloadTransferSpec {
  std::optional<std::string> Direction;  // "direction", required
  // "paths", required; a null item is kept as an absent item.
  std::optional<std::vector<std::optional<DownloadTransferSpecPathsItems0>>> Paths;
  std::optional<std::string> RemoteHost;  // "remote_host", required
  std::optional<std::string> Token;       // "token", required (secret)
  // Members under any other key (exact, case-sensitive comparison with the four above), as any
  // JSON value with numbers as doubles.
  std::map<std::string, json::Variant> DownloadTransferSpecAdditionalProperties;

  friend bool operator==(const DownloadTransferSpec&, const DownloadTransferSpec&) = default;

  // Reads the model from an object. The declared fields match keys without regard to letter
  // case, the later member winning and null meaning absent; a declared field of the wrong JSON
  // type fails the read. Then every member whose key is not exactly one of the four declared
  // keys becomes an additional property. JSON null gives an empty model; any other non-object
  // fails. The additional values are moved out of `value` rather than copied. Throws
  // ModelReadError.
  static DownloadTransferSpec Read(boost::json::value& value);
  // The same from JSON text (one value, nothing but white space after it).
  static DownloadTransferSpec UnmarshalJSON(std::string_view text);

  // The four declared fields in the order direction, paths, remote_host, token (absent ones as
  // null, path items as {"source":...}), followed by the additional properties in ascending key
  // order, all in one object. Throws std::invalid_argument for a number JSON cannot hold.
  std::string MarshalJSON() const;

  // The failures of the required fields, in the order direction, paths (a null item skipped, the
  // first item without source ends the check), remote_host, token.
  std::vector<openapi::ApiError> Validate() const;

  // One line for logs and error parameters, with token, remote_password and
  // content_protection_passphrase masked wherever they appear at the top level.
  std::string toText() const;
};

struct ModelReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TransferSpecDownloadResponse {
  std::string TransferSpecID;  // "transfer_spec_id", left out when empty
  std::string URL;             // "url", left out when empty

  bool Validate() const { return true; }
  std::string MarshalBinary() const;
};

}  // namespace tolvane::models

// The transfer spec: the record from which every transfer runs, and the small records of the
// upload protocols. Plain values: each stage of a transfer works on its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/variant.hpp"
#include "platform/json/writer.hpp"

namespace tolvane::models {

// One file of a transfer.
struct Path {
  std::string Source;         // "source": remote path (download) or the client's file name (upload)
  std::string Destination;    // "destination": upload only; blank means the source name
  std::int64_t FileSize = 0;  // "file_size": given by the uploading client

  friend bool operator==(const Path&, const Path&) = default;
};

// Fields in declaration order; the JSON key of each is in its comment. The secrets are Token,
// RemotePassword and ContentProtectionPassphrase: toText masks them.
struct TransferSpec {
  std::string ID;                           // "id"
  std::int64_t Timestamp = 0;               // "timestamp"
  std::string RemoteHost;                   // "remote_host"
  std::string Token;                        // "token" (secret)
  std::string RemoteUser;                   // "remote_user"
  std::string RemotePassword;               // "remote_password" (secret)
  std::string Authentication;               // "authentication"
  std::int64_t ZorvPort = 0;                // "zorv_port"
  std::int64_t SSHPort = 0;                 // "ssh_port"
  std::string Direction;                    // "direction"
  bool CreateDir = false;                   // "create_dir"
  std::string DestinationRoot;              // "destination_root"
  std::string SourceRoot;                   // "source_root"
  std::string RatePolicy;                   // "rate_policy"
  std::int64_t TargetRateKbps = 0;          // "target_rate_kbps"
  std::int64_t MinRateKbps = 0;             // "min_rate_kbps"
  json::Variant Tags;                       // "tags": any JSON value, numbers as doubles
  bool LockRatePolicy = false;              // "lock_rate_policy"
  std::int64_t TargetRateCapKbps = 0;       // "target_rate_cap_kbps"
  bool LockTargetRate = false;              // "lock_target_rate"
  bool LockMinRate = false;                 // "lock_min_rate"
  std::string Resume;                       // "resume"
  std::string Cipher;                       // "cipher"
  std::string Cookie;                       // "cookie"
  std::int64_t DgramSize = 0;               // "dgram_size"
  std::string ContentProtectionPassphrase;  // "content_protection_passphrase" (secret)
  std::string ContentProtection;            // "content_protection"
  std::vector<models::Path> Path;           // "paths"
  bool ZipRequired = false;                 // "zip_required"
  std::string DownloadName;                 // "download_name"
  bool ObfuscateFileName = false;           // "obfuscate_file_names"

  friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// The stand-in for a secret's value in text forms.
inline constexpr std::string_view kSecretMask = "********";

// One line listing every field's value in declaration order, the secrets masked:
// {ID:abc Timestamp:0 RemoteHost:h Token:******** ... Path:[{a x 0}] ...}. Tags appear as their
// compact JSON.
std::string toText(const TransferSpec& spec);
// The paths alone in that form: [{a x 0} {b y 1}].
std::string pathsText(const std::vector<Path>& paths);

// The paths as a JSON array of {"source","destination","file_size"} objects, in that order.
std::string pathsToJson(const std::vector<Path>& paths, json::Options options = {});

// Upload protocol records.
struct FileHeader {
  std::string Name;        // "name"
  std::uint64_t Size = 0;  // "size"
};

struct SliceUpload {
  std::string Name;              // "name"
  std::string Type;              // "type"
  std::uint64_t Size = 0;        // "size"
  std::string Data;              // "data"
  std::int64_t Slice = 0;        // "slice": index of this slice from 0
  std::int64_t TotalSlices = 0;  // "total_slices"
};

// One message of the upload protocols: an object with one of these members.
struct TransferSpecWrapper {
  models::TransferSpec TransferSpec;  // "transfer_spec"
};
struct FileHeaderWrapper {
  models::FileHeader FileHeader;  // "file_header"
};
struct SliceUploadWrapper {
  models::SliceUpload SliceUpload;  // "slice_upload"
};

}  // namespace tolvane::models

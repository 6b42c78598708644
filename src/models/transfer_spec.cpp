/*
 * Renders a transfer spec as text: toText gives one readable line, pathsToJson a JSON array of the
 * paths. The line is put together from helpers that mask the secrets, write the tags as JSON and
 * list the paths. The functions share no state and leave the spec unchanged.
 */
#include "models/transfer_spec.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::models {

namespace {

// The mask has a fixed length, so not even the length of a secret shows.
std::string masked(const std::string& secret) {
  // An empty secret shows as empty: that it was not given is useful and reveals nothing.
  return secret.empty() ? std::string() : std::string(kSecretMask);
}

// Tags that cannot be written as JSON do not cost the caller the whole line: a placeholder takes
// their place.
std::string tagsText(const json::Variant& tags) {
  try {
    return tags.toJson();
  } catch (const std::exception&) {
    return "<unwritable>";
  }
}

}  // namespace

std::string pathsText(const std::vector<Path>& paths) {
  std::vector<std::string> records;
  records.reserve(paths.size());
  for (const auto& p : paths) {
    records.push_back(text::record({p.Source, p.Destination, std::to_string(p.FileSize)}));
  }
  return text::list(records);
}

std::string toText(const TransferSpec& s) {
  // Values fill the placeholders by position, so a new field needs its label and its argument at
  // the same place in both lists. Doubled braces print one: the closing "{}}}" is a value followed
  // by "}".
  return fmt::format(
      "{{ID:{} Timestamp:{} RemoteHost:{} Token:{} RemoteUser:{} RemotePassword:{} "
      "Authentication:{} ZorvPort:{} SSHPort:{} Direction:{} CreateDir:{} DestinationRoot:{} "
      "SourceRoot:{} RatePolicy:{} TargetRateKbps:{} MinRateKbps:{} Tags:{} LockRatePolicy:{} "
      "TargetRateCapKbps:{} LockTargetRate:{} LockMinRate:{} Resume:{} Cipher:{} Cookie:{} "
      "DgramSize:{} ContentProtectionPassphrase:{} ContentProtection:{} Path:{} ZipRequired:{} "
      "DownloadName:{} ObfuscateFileName:{}}}",
      s.ID, s.Timestamp, s.RemoteHost, masked(s.Token), s.RemoteUser, masked(s.RemotePassword),
      s.Authentication, s.ZorvPort, s.SSHPort, s.Direction, text::boolean(s.CreateDir),
      s.DestinationRoot, s.SourceRoot, s.RatePolicy, s.TargetRateKbps, s.MinRateKbps,
      tagsText(s.Tags), text::boolean(s.LockRatePolicy), s.TargetRateCapKbps,
      text::boolean(s.LockTargetRate), text::boolean(s.LockMinRate), s.Resume, s.Cipher, s.Cookie,
      s.DgramSize, masked(s.ContentProtectionPassphrase), s.ContentProtection, pathsText(s.Path),
      text::boolean(s.ZipRequired), s.DownloadName, text::boolean(s.ObfuscateFileName));
}

// The keys have to match the Path table in transfer_spec_json.cpp, or written paths would not read
// back.
std::string pathsToJson(const std::vector<Path>& paths, json::Options options) {
  std::string out;
  json::Writer w(out, options);
  w.beginArray();
  for (const auto& p : paths) {
    w.beginObject();
    w.key("source").string(p.Source);
    w.key("destination").string(p.Destination);
    w.key("file_size").integer(p.FileSize);
    w.endObject();
  }
  w.endArray();
  return out;
}

}  // namespace tolvane::models

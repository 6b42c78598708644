/*
 * Reads a download request from JSON, checks it, and writes it back as JSON or as a masked log
 * line. Reading fails only on wrong JSON types or unreadable values; a missing required field
 * stays an empty optional until Validate reports it, so a caller must run both. Keys that match a
 * declared field only by ignoring letter case fill that field and are also kept as additional
 * properties, which is why reading takes two passes and why masking compares keys loosely.
 */
#include "models/download_transfer_spec.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>

#include "platform/json/reader.hpp"
#include "platform/json/value_writer.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/textform.hpp"

namespace tolvane::models {

namespace {

namespace bj = boost::json;

// Holds the exact spellings that stay out of the additional properties; a key added here also
// needs a branch in Read, or its member would be dropped silently.
constexpr std::array<std::string_view, 4> kDeclared = {"direction", "paths", "remote_host",
                                                       "token"};
// Keys whose values are secrets wherever they are given; compared like field keys, since any
// letter case reaches the transfer spec's field.
constexpr std::array<std::string_view, 3> kSecretKeys = {"token", "remote_password",
                                                         "content_protection_passphrase"};
constexpr std::string_view kMask = "********";

[[noreturn]] void mismatch(const bj::value& v, std::string_view field, std::string_view type) {
  throw ModelReadError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   json::kindName(v), field, type));
}

// Null clears the field instead of leaving it alone, so {"direction":"send","Direction":null} ends
// with no direction, and Validate then reports it as missing.
void readText(const bj::value& v, std::optional<std::string>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    out.emplace(v.get_string().data(), v.get_string().size());
  } else {
    mismatch(v, field, "string");
  }
}

// A null item comes back as nullopt, while {} gives an item whose Source is absent. The two must
// stay distinct, because Validate accepts the first and rejects the second.
std::optional<DownloadTransferSpecPathsItems0> readItem(const bj::value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object())
    mismatch(v, "DownloadTransferSpec.paths", "[]DownloadTransferSpecPathsItems0");
  DownloadTransferSpecPathsItems0 item;
  for (const auto& member : v.get_object()) {
    if (json::keyMatches(std::string_view(member.key().data(), member.key().size()), "source")) {
      readText(member.value(), item.Source, "DownloadTransferSpecPathsItems0.source");
    }
  }
  return item;
}

void readPaths(const bj::value& v, DownloadTransferSpec& out) {
  if (v.is_null()) {
    out.Paths.reset();
    return;
  }
  if (!v.is_array()) mismatch(v, "DownloadTransferSpec.paths", "[]DownloadTransferSpecPathsItems0");
  // The list is built aside and then replaces Paths whole, so a later "Paths" member overwrites an
  // earlier "paths" one and the items are never merged.
  std::vector<std::optional<DownloadTransferSpecPathsItems0>> items;
  items.reserve(v.get_array().size());
  for (const bj::value& item : v.get_array()) items.push_back(readItem(item));
  out.Paths = std::move(items);
}

bool isDeclared(std::string_view key) {
  for (std::string_view d : kDeclared) {
    if (key == d) return true;
  }
  return false;
}

// Ignores letter case, unlike isDeclared: "Token" is not a declared key, so it lands in the
// additional properties with the secret as its value and has to be masked there too.
bool isSecret(std::string_view key) {
  for (std::string_view s : kSecretKeys) {
    if (json::keyMatches(key, s)) return true;
  }
  return false;
}

std::string orNil(const std::optional<std::string>& v) {
  return v ? *v : "<nil>";
}

}  // namespace

// Fills the declared fields in a first pass and collects the additional properties in a second.
// The order matters: the second pass converts values in place and moves them out of the object, so
// the first must have copied what it needs by then. For {"Token":"a"}, Token becomes "a" and
// "Token" also stays as an additional property. The caller's value should not be used for its
// contents afterwards.
DownloadTransferSpec DownloadTransferSpec::Read(bj::value& value) {
  DownloadTransferSpec out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    throw ModelReadError(
        fmt::format("json: cannot unmarshal {} into a value of type "
                    "DownloadTransferSpec",
                    json::kindName(value)));
  }
  bj::object& object = value.get_object();
  // Members in document order, a repeated key at its last occurrence (json::read), so each
  // later member overwrites what an earlier one set.
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (json::keyMatches(key, "direction")) {
      readText(member.value(), out.Direction, "DownloadTransferSpec.direction");
    } else if (json::keyMatches(key, "paths")) {
      readPaths(member.value(), out);
    } else if (json::keyMatches(key, "remote_host")) {
      readText(member.value(), out.RemoteHost, "DownloadTransferSpec.remote_host");
    } else if (json::keyMatches(key, "token")) {
      readText(member.value(), out.Token, "DownloadTransferSpec.token");
    }
  }
  for (auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (isDeclared(key)) continue;
    std::string complaint;
    // Converts the value in place to the free form that additional properties hold, which is why
    // this loop needs mutable members; a value that cannot be converted fails the whole read.
    if (!json::toFreeForm(member.value(), complaint)) throw ModelReadError(complaint);
    out.DownloadTransferSpecAdditionalProperties.insert_or_assign(
        std::string(key), json::Variant(std::move(member.value())));
  }
  return out;
}

DownloadTransferSpec DownloadTransferSpec::UnmarshalJSON(std::string_view text) {
  bj::value parsed;
  std::string complaint;
  if (!json::read(text, parsed, complaint)) throw ModelReadError(complaint);
  return Read(parsed);
}

// Additional properties never repeat a declared key exactly after Read, since isDeclared filtered
// them, but a case variant such as "Token" is written beside "token".
std::string DownloadTransferSpec::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  w.beginObject();
  text("direction", Direction);
  w.key("paths");
  if (Paths) {
    w.beginArray();
    for (const auto& item : *Paths) {
      if (!item) {
        w.null();
        continue;
      }
      w.beginObject();
      text("source", item->Source);
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  text("remote_host", RemoteHost);
  text("token", Token);
  // std::map keeps the additional keys in ascending byte order.
  for (const auto& [key, value] : DownloadTransferSpecAdditionalProperties) {
    w.key(key);
    json::writeValue(w, value.get());
  }
  w.endObject();
  return out;
}

// Checks presence only: an empty string or an empty paths array passes. All failures are gathered,
// so {} yields four errors.
std::vector<openapi::ApiError> DownloadTransferSpec::Validate() const {
  std::vector<openapi::ApiError> errors;
  if (!Direction) errors.push_back(openapi::required("direction", "body"));
  if (!Paths) {
    errors.push_back(openapi::required("paths", "body"));
  } else {
    for (const auto& item : *Paths) {
      if (item && !item->Source) {
        errors.push_back(openapi::required("source", "body"));
        // One error stands for all items without a source: [null, {}, {}] skips the null, reports
        // the first {} and stops.
        break;
      }
    }
  }
  if (!RemoteHost) errors.push_back(openapi::required("remote_host", "body"));
  if (!Token) errors.push_back(openapi::required("token", "body"));
  return errors;
}

std::string DownloadTransferSpec::toText() const {
  std::string paths = "<nil>";
  if (Paths) {
    std::vector<std::string> items;
    // A null item and an item without a source both show as <nil> here, although Validate treats
    // them differently.
    for (const auto& item : *Paths) items.push_back(item ? orNil(item->Source) : "<nil>");
    paths = text::list(items);
  }
  std::map<std::string, std::string, std::less<>> additional;
  for (const auto& [key, value] : DownloadTransferSpecAdditionalProperties) {
    std::string shown;
    if (isSecret(key)) {
      shown = kMask;
    } else {
      try {
        shown = value.toJson();
      } catch (const std::exception&) {
        // A value that cannot be written as JSON must not make logging throw, so a placeholder
        // takes its place and the other properties still show.
        shown = "<unwritable>";
      }
    }
    additional.emplace(key, std::move(shown));
  }
  // Token shows the mask even when it is an empty string; <nil> means that it was absent.
  return fmt::format("{{Direction:{} Paths:{} RemoteHost:{} Token:{} AdditionalProperties:{}}}",
                     orNil(Direction), paths, orNil(RemoteHost), Token ? kMask : "<nil>",
                     text::map(additional));
}

// With both members empty the result is {}, still a valid JSON object.
std::string TransferSpecDownloadResponse::MarshalBinary() const {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  if (!TransferSpecID.empty()) w.key("transfer_spec_id").string(TransferSpecID);
  if (!URL.empty()) w.key("url").string(URL);
  w.endObject();
  return out;
}

}  // namespace tolvane::models

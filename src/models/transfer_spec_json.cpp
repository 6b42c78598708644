/*
 * Reads the transfer spec and upload records from JSON text and writes a spec back to JSON.
 * Reading is driven by tables: readText parses the text, readRecord looks up each member of an
 * object in Fields<Record>, and the type of the field found selects the read overload that checks
 * and stores the value. Nested records and path lists go through readRecord again. A value that
 * does not fit throws JsonReadError, which ends the whole read. Writing uses no table, so a new
 * TransferSpec field needs both a table entry and a line in transferSpecToJson.
 */
#include "models/transfer_spec_json.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <limits>
#include <variant>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace tolvane::models {

namespace {

namespace bj = boost::json;

// Where a value is being read, for the complaint.
struct At {
  std::string_view record;
  std::string_view key;
};

// Reports the kind of the value and not its content, which may be a secret. A text given for
// ssh_port ends the message with "into field TransferSpec.ssh_port of type int64".
[[noreturn]] void mismatch(const bj::value& v, At at, std::string_view type) {
  throw JsonReadError(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                  json::kindName(v), at.record, at.key, type));
}

void read(const bj::value& v, std::string& out, At at) {
  if (!v.is_string()) mismatch(v, at, "string");
  // Copied by length, so a NUL character inside the text does not cut it short.
  out.assign(v.get_string().data(), v.get_string().size());
}

void read(const bj::value& v, bool& out, At at) {
  if (!v.is_bool()) mismatch(v, at, "bool");
  out = v.get_bool();
}

// Boost.JSON holds a number as int64, uint64 or double, so an integer may arrive in either integer
// form.
void read(const bj::value& v, std::int64_t& out, At at) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                    std::numeric_limits<std::int64_t>::max())) {
    // The bound makes this cast lossless: 9223372036854775807 fits, while 9223372036854775808 goes
    // on to the next branch and fails.
    out = static_cast<std::int64_t>(v.get_uint64());
  } else if (v.is_number()) {
    // A fraction, an exponent or a literal beyond the 64-bit range.
    mismatch(v, at, "int64 (not an integer in range)");
  } else {
    mismatch(v, at, "int64");
  }
}

// The mirror case: 5 held as int64 is converted, while -1 fails the sign test, is still a number
// and so gets the range complaint.
void read(const bj::value& v, std::uint64_t& out, At at) {
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_number()) {
    mismatch(v, at, "uint64 (not an unsigned integer in range)");
  } else {
    mismatch(v, at, "uint64");
  }
}

// Takes the value out of the document: tags may be most of it.
void read(bj::value& v, json::Variant& out, At at) {
  std::string complaint;
  if (!json::toFreeForm(v, complaint)) {
    throw JsonReadError(fmt::format("{} (field {}.{})", complaint, at.record, at.key));
  }
  // The move empties the member in the parsed document, which is why the readers take the value by
  // non-const reference. Nothing reads that member again.
  out = json::Variant(std::move(v));
}

// Fields of one record: JSON key and member.
template <class Record, class... Types>
struct Field {
  std::string_view key;
  // A pointer to the member, with one alternative for each field type of the record. The types
  // must differ from each other, and each needs a read overload, or the code does not compile.
  std::variant<Types Record::*...> member;
};

// Declared without a body, so reading a record that has no table fails at compile time.
template <class Record>
struct Fields;

// Declared early because the path list and nested record readers below call it, while it calls
// them in turn through read.
template <class Record>
void readRecord(bj::value& v, Record& out, std::string_view record);

template <>
struct Fields<Path> {
  using F = Field<Path, std::string, std::int64_t>;
  static constexpr F list[] = {
      {"source", &Path::Source},
      {"destination", &Path::Destination},
      {"file_size", &Path::FileSize},
  };
};

// The keys must agree with those transferSpecToJson writes: a key that differs would be ignored as
// unknown on reading, and the field would silently keep its default.
template <>
struct Fields<TransferSpec> {
  using S = TransferSpec;
  using F = Field<S, std::string, std::int64_t, bool, json::Variant, std::vector<Path>>;
  static constexpr F list[] = {
      {"id", &S::ID},
      {"timestamp", &S::Timestamp},
      {"remote_host", &S::RemoteHost},
      {"token", &S::Token},
      {"remote_user", &S::RemoteUser},
      {"remote_password", &S::RemotePassword},
      {"authentication", &S::Authentication},
      {"zorv_port", &S::ZorvPort},
      {"ssh_port", &S::SSHPort},
      {"direction", &S::Direction},
      {"create_dir", &S::CreateDir},
      {"destination_root", &S::DestinationRoot},
      {"source_root", &S::SourceRoot},
      {"rate_policy", &S::RatePolicy},
      {"target_rate_kbps", &S::TargetRateKbps},
      {"min_rate_kbps", &S::MinRateKbps},
      {"tags", &S::Tags},
      {"lock_rate_policy", &S::LockRatePolicy},
      {"target_rate_cap_kbps", &S::TargetRateCapKbps},
      {"lock_target_rate", &S::LockTargetRate},
      {"lock_min_rate", &S::LockMinRate},
      {"resume", &S::Resume},
      {"cipher", &S::Cipher},
      {"cookie", &S::Cookie},
      {"dgram_size", &S::DgramSize},
      {"content_protection_passphrase", &S::ContentProtectionPassphrase},
      {"content_protection", &S::ContentProtection},
      {"paths", &S::Path},
      {"zip_required", &S::ZipRequired},
      {"download_name", &S::DownloadName},
      {"obfuscate_file_names", &S::ObfuscateFileName},
  };
};

template <>
struct Fields<FileHeader> {
  using F = Field<FileHeader, std::string, std::uint64_t>;
  static constexpr F list[] = {
      {"name", &FileHeader::Name},
      {"size", &FileHeader::Size},
  };
};

// The size is unsigned, so a negative one fails the read. The slice numbers are signed and are not
// compared with each other here.
template <>
struct Fields<SliceUpload> {
  using S = SliceUpload;
  using F = Field<S, std::string, std::uint64_t, std::int64_t>;
  static constexpr F list[] = {
      {"name", &S::Name}, {"type", &S::Type},   {"size", &S::Size},
      {"data", &S::Data}, {"slice", &S::Slice}, {"total_slices", &S::TotalSlices},
  };
};

// Each wrapper knows a single key. Since unknown members are ignored, a message of another kind
// reads without error and leaves the wrapped record at its defaults, so success does not prove
// that the member was present.
template <>
struct Fields<TransferSpecWrapper> {
  using F = Field<TransferSpecWrapper, TransferSpec>;
  static constexpr F list[] = {{"transfer_spec", &TransferSpecWrapper::TransferSpec}};
};
template <>
struct Fields<FileHeaderWrapper> {
  using F = Field<FileHeaderWrapper, FileHeader>;
  static constexpr F list[] = {{"file_header", &FileHeaderWrapper::FileHeader}};
};
template <>
struct Fields<SliceUploadWrapper> {
  using F = Field<SliceUploadWrapper, SliceUpload>;
  static constexpr F list[] = {{"slice_upload", &SliceUploadWrapper::SliceUpload}};
};

// The list is built aside and then replaces the old one, so a second "paths" member in other
// letter case does not append. A null element still counts: [null, {"source":"a"}] gives two
// paths, the first with default values.
void read(bj::value& v, std::vector<Path>& out, At at) {
  if (!v.is_array()) mismatch(v, at, "[]Path");
  std::vector<Path> paths(v.get_array().size());
  for (std::size_t i = 0; i < paths.size(); ++i) readRecord(v.get_array()[i], paths[i], "Path");
  out = std::move(paths);
}

// Nested records: the later member replaces the record as a whole.
template <class Record>
void readNested(bj::value& v, Record& out, At at, std::string_view type) {
  // Checked here although readRecord checks too, because only this complaint can name the field of
  // the outer record.
  if (!v.is_object()) mismatch(v, at, type);
  // Starting from a fresh record keeps an earlier member from showing through: after
  // "file_header":{"name":"a"} and then "File_Header":{"size":5}, the name is empty and the size
  // 5.
  Record fresh;
  readRecord(v, fresh, type);
  out = std::move(fresh);
}
void read(bj::value& v, TransferSpec& out, At at) {
  readNested(v, out, at, "TransferSpec");
}
void read(bj::value& v, FileHeader& out, At at) {
  readNested(v, out, at, "FileHeader");
}
void read(bj::value& v, SliceUpload& out, At at) {
  readNested(v, out, at, "SliceUpload");
}

template <class Record>
void readRecord(bj::value& v, Record& out, std::string_view record) {
  // Reached for a whole text of null or a null list element; the record keeps the values it came
  // with.
  if (v.is_null()) return;
  if (!v.is_object()) {
    throw JsonReadError(fmt::format("json: cannot unmarshal {} into a value of type {}",
                                    json::kindName(v), record));
  }
  // Members in document order, a repeated key at its last occurrence (json::read), so each
  // later member overwrites what an earlier one set.
  for (auto& member : v.get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    for (const auto& field : Fields<Record>::list) {
      if (!json::keyMatches(name, field.key)) continue;
      // A null still counts as a match: the field keeps its value and the search ends below.
      if (!member.value().is_null()) {
        std::visit(
            [&](auto pointer) {
              // The pointer's type picks the overload. The complaint gets the key as the table
              // spells it, not as the document does.
              read(member.value(), out.*pointer, At{record, field.key});
            },
            field.member);
      }
      break;
    }
  }
}

// Bad JSON and ill-fitting values both surface as JsonReadError, so callers have one type to
// catch. The record is local, so a throw discards whatever was already filled in.
template <class Record>
Record readText(std::string_view text, std::string_view record) {
  bj::value parsed;
  std::string complaint;
  if (!json::read(text, parsed, complaint)) throw JsonReadError(complaint);
  Record out;
  readRecord(parsed, out, record);
  return out;
}

}  // namespace

TransferSpec readTransferSpec(std::string_view json) {
  return readText<TransferSpec>(json, "TransferSpec");
}
TransferSpecWrapper readTransferSpecWrapper(std::string_view json) {
  return readText<TransferSpecWrapper>(json, "TransferSpecWrapper");
}
FileHeaderWrapper readFileHeaderWrapper(std::string_view json) {
  return readText<FileHeaderWrapper>(json, "FileHeaderWrapper");
}
SliceUploadWrapper readSliceUploadWrapper(std::string_view json) {
  return readText<SliceUploadWrapper>(json, "SliceUploadWrapper");
}

std::string transferSpecToJson(
    const TransferSpec& s,
    const std::function<std::string(std::string_view key, std::string_view value)>& secret) {
  std::string out;
  json::Writer w(out);
  // Writes a secret field. An empty value bypasses the callback and stays an empty text, so a
  // reader can still tell that no secret was given. Without a callback the real value is written,
  // which reading back to an equal spec relies on.
  auto hidden = [&](std::string_view key, const std::string& value) {
    w.key(key);
    if (secret && !value.empty()) {
      w.string(secret(key, value));
    } else {
      w.string(value);
    }
  };
  w.beginObject();
  w.key("id").string(s.ID);
  w.key("timestamp").integer(s.Timestamp);
  w.key("remote_host").string(s.RemoteHost);
  hidden("token", s.Token);
  w.key("remote_user").string(s.RemoteUser);
  hidden("remote_password", s.RemotePassword);
  w.key("authentication").string(s.Authentication);
  w.key("zorv_port").integer(s.ZorvPort);
  w.key("ssh_port").integer(s.SSHPort);
  w.key("direction").string(s.Direction);
  w.key("create_dir").boolean(s.CreateDir);
  w.key("destination_root").string(s.DestinationRoot);
  w.key("source_root").string(s.SourceRoot);
  w.key("rate_policy").string(s.RatePolicy);
  w.key("target_rate_kbps").integer(s.TargetRateKbps);
  w.key("min_rate_kbps").integer(s.MinRateKbps);
  // The tags are already JSON text, so they go in raw; written as a string they would come back as
  // one quoted text. Unlike in toText, an exception from toJson is not caught here and reaches the
  // caller.
  w.key("tags").raw(s.Tags.toJson());
  w.key("lock_rate_policy").boolean(s.LockRatePolicy);
  w.key("target_rate_cap_kbps").integer(s.TargetRateCapKbps);
  w.key("lock_target_rate").boolean(s.LockTargetRate);
  w.key("lock_min_rate").boolean(s.LockMinRate);
  w.key("resume").string(s.Resume);
  w.key("cipher").string(s.Cipher);
  w.key("cookie").string(s.Cookie);
  w.key("dgram_size").integer(s.DgramSize);
  hidden("content_protection_passphrase", s.ContentProtectionPassphrase);
  w.key("content_protection").string(s.ContentProtection);
  // Raw for the same reason: pathsToJson returns a finished array.
  w.key("paths").raw(pathsToJson(s.Path));
  w.key("zip_required").boolean(s.ZipRequired);
  w.key("download_name").string(s.DownloadName);
  w.key("obfuscate_file_names").boolean(s.ObfuscateFileName);
  w.endObject();
  return out;
}

}  // namespace tolvane::models

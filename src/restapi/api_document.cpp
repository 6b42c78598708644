/*
 * Provides the embedded API document in two forms: the plain bytes, and a rewritten text in which
 * one inline schema has become a named definition. Flattening parses the plain text, moves the
 * schema and writes the tree out again; the result is built once and reused. LoadApiDocument()
 * pairs the plain view with an analysis of the flattened text.
 */
#include "restapi/api_document.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <stdexcept>

#include "platform/json/writer.hpp"

namespace tolvane::restapi {

// Written by the build from spec/api.json (cmake/EmbedFile.cmake).
namespace embedded {
// Kept out of the unnamed namespace below, because symbols defined in another translation unit
// need external linkage.
extern const unsigned char kApiDocumentBytes[];
extern const std::size_t kApiDocumentSize;
}  // namespace embedded

namespace {

constexpr std::string_view kItemsDefinition = "DownloadTransferSpecPathsItems0";

// Writes `v` keeping the members in document order (the document is ours and shallow).
void writeOrdered(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& [key, member] : v.get_object()) {
        w.key(key);
        writeOrdered(w, member);
      }
      w.endObject();
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& item : v.get_array()) writeOrdered(w, item);
      w.endArray();
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::int64:
      w.integer(v.get_int64());
      break;
    // The parser picks this kind only for integers above the int64 range, such as
    // 9223372036854775808.
    case boost::json::kind::uint64:
      w.unsignedInteger(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.number(v.get_double());
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::null:
      w.null();
      break;
  }
}

std::string flatten(std::string_view plain) {
  boost::json::value doc = boost::json::parse(plain);
  // at() throws when a member is absent, whereas operator[] would insert a null and carry on.
  boost::json::object& definitions = doc.at("definitions").as_object();
  boost::json::object& paths =
      definitions.at("downloadTransferSpec").at("properties").at("paths").as_object();
  definitions[kItemsDefinition] = std::move(paths.at("items"));
  // The key is still there after its value was moved away, so the reference takes the inline
  // schema's place.
  paths["items"] = boost::json::object{{"$ref", "#/definitions/" + std::string(kItemsDefinition)}};
  std::string out;
  json::Writer w(out);
  writeOrdered(w, doc);
  return out;
}

}  // namespace

std::string_view SwaggerJSON() {
  return {reinterpret_cast<const char*>(embedded::kApiDocumentBytes), embedded::kApiDocumentSize};
}

const std::string& FlatSwaggerJSON() {
  // Initialised once even under concurrent callers; if the lambda throws, the next call tries
  // again.
  static const std::string flat = [] {
    try {
      return flatten(SwaggerJSON());
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("API document cannot be flattened: ") + e.what());
    }
  }();
  return flat;
}

std::shared_ptr<const ApiDocument> LoadApiDocument() {
  auto doc = std::make_shared<ApiDocument>();
  doc->plain = SwaggerJSON();
  doc->analysed = openapi::Document::analyse(FlatSwaggerJSON());
  return doc;
}

}  // namespace tolvane::restapi

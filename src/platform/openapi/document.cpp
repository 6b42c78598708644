/*
 * Turns OpenAPI 2.0 JSON into a flat list of operations in one walk over the paths, followed by a
 * second pass that fills in missing media types. Structure is checked strictly and details
 * loosely: a part of the wrong shape throws std::invalid_argument through objectAt, while a
 * missing or mistyped string or list is read as empty. Strings are copied out, so the result does
 * not depend on the parsed JSON or on the input text.
 */
#include "platform/openapi/document.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <stdexcept>

namespace tolvane::openapi {

namespace json = boost::json;

namespace {

// Compared exactly, so a key such as "GET" is not recognised as a method.
constexpr std::array<std::string_view, 7> kMethods = {"get",     "put",  "post", "delete",
                                                      "options", "head", "patch"};

std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::vector<std::string> texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Keeps the order of first appearance and also drops repeats within `more`. The search is linear,
// which suits short lists of media types.
void addUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& m : more) {
    if (std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);
  }
}

// Returns a reference into v, so the parsed root has to stay alive while the result is in use;
// `what` only names the part in the message.
const json::object& objectAt(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
  return v.get_object();
}

}  // namespace

// The parameter's trailing underscore keeps it from hiding the helper text(), which the body
// calls.
Document Document::analyse(std::string_view text_) {
  json::error_code ec;
  json::value root = json::parse(text_, ec);
  if (ec) throw std::invalid_argument("API document is not JSON: " + ec.message());
  const json::object& top = objectAt(root, "API document");

  Document doc;
  doc.swagger = text(top, "swagger");
  // The version must be the string "2.0"; a JSON number 2.0 is read as empty by text() and refused
  // here.
  if (doc.swagger != "2.0") throw std::invalid_argument("API document is not OpenAPI 2.0");
  if (const json::value* info = top.if_contains("info")) {
    const json::object& o = objectAt(*info, "info");
    doc.title = text(o, "title");
    doc.version = text(o, "version");
  }
  doc.basePath = text(top, "basePath");
  std::vector<std::string> topConsumes = texts(top, "consumes");
  std::vector<std::string> topProduces = texts(top, "produces");
  // Collects consumed and produced types together, since it stands in for either list when the
  // document declares none.
  std::vector<std::string> everyType = topConsumes;
  addUnique(everyType, topProduces);

  if (const json::value* paths = top.if_contains("paths")) {
    for (const auto& [path, item] : objectAt(*paths, "paths")) {
      const json::object& methods = objectAt(item, "path item");
      for (const auto& [method, opValue] : methods) {
        if (std::find(kMethods.begin(), kMethods.end(), std::string_view(method)) ==
            kMethods.end()) {
          continue;  // "parameters" and extensions
        }
        const json::object& op = objectAt(opValue, "operation");
        Operation operation;
        for (char c : std::string_view(method)) {
          operation.method.push_back(
              static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        operation.path = path;
        operation.id = text(op, "operationId");
        operation.tags = texts(op, "tags");
        operation.consumes = texts(op, "consumes");
        operation.produces = texts(op, "produces");
        addUnique(everyType, operation.consumes);
        addUnique(everyType, operation.produces);
        if (const json::value* params = op.if_contains("parameters")) {
          if (!params->is_array()) throw std::invalid_argument("parameters is not an array");
          for (const auto& p : params->get_array()) {
            const json::object& po = objectAt(p, "parameter");
            const json::value* req = po.if_contains("required");
            // Only the JSON value true makes a parameter required; the string "true" does not.
            operation.parameters.push_back(Parameter{text(po, "name"), text(po, "in"),
                                                     text(po, "type"),
                                                     req && req->is_bool() && req->get_bool()});
          }
        }
        doc.operations.push_back(std::move(operation));
      }
    }
  }
  // This waits until all paths are read, because everyType is complete only then. If one operation
  // consumes "application/json", another produces "text/csv" and the top level names nothing, an
  // operation without lists gets both types for both. An explicitly empty list is treated like a
  // missing one.
  for (auto& op : doc.operations) {
    if (op.consumes.empty()) op.consumes = topConsumes.empty() ? everyType : topConsumes;
    if (op.produces.empty()) op.produces = topProduces.empty() ? everyType : topProduces;
  }
  if (const json::value* defs = top.if_contains("definitions")) {
    for (const auto& [name, unused] : objectAt(*defs, "definitions")) {
      doc.definitions.emplace_back(name);
    }
  }
  return doc;
}

// The first operation with the id wins. The pointer refers into `operations`, so changing that
// vector or destroying the document invalidates it.
const Operation* Document::find(std::string_view operationId) const {
  for (const auto& op : operations) {
    if (op.id == operationId) return &op;
  }
  return nullptr;
}

}  // namespace tolvane::openapi

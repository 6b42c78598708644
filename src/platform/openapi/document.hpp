// An OpenAPI 2.0 document analysed into what the router needs: its operations with their
// media types and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::openapi {

struct Parameter {
  std::string name;
  std::string in;    // "path", "query", "header", "body" or "formData"
  std::string type;  // empty for a body parameter
  bool required = false;
};

struct Operation {
  std::string method;  // upper case
  std::string path;    // as written in the document, relative to the base path
  std::string id;
  std::vector<std::string> tags;
  // The operation's own lists; when it declares none, the document's, and when that declares
  // none either, every media type named anywhere in the document.
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  std::vector<Parameter> parameters;
};

struct Document {
  std::string swagger;  // "2.0"
  std::string title;
  std::string version;
  std::string basePath;
  std::vector<Operation> operations;  // in document order
  std::vector<std::string> definitions;

  // Throws std::invalid_argument when the text is not an OpenAPI 2.0 document.
  static Document analyse(std::string_view json);

  // The operation of that id, or null.
  const Operation* find(std::string_view operationId) const;
};

}  // namespace tolvane::openapi

/*
 * Feeds small Swagger 2.0 texts to Document::analyse and checks the operations, parameters and
 * definitions it extracts. The main concern is where an operation's media types come from: its own
 * list, then the list at the top of the document, then whatever the whole document mentions. Input
 * of the wrong shape must end in std::invalid_argument.
 */
#include "platform/openapi/document.hpp"

#include <gtest/gtest.h>

namespace tolvane::openapi {
namespace {

TEST(Document, MediaTypesFallBackToTheWholeDocument) {
  const char* text = R"({
    "swagger": "2.0",
    "info": {"title": "T", "version": "1.0"},
    "basePath": "/b/",
    "paths": {
      "/x": {
        "parameters": [],
        "get": {"operationId": "getX", "produces": ["text/plain"],
                "parameters": [{"name": "q", "in": "query", "type": "string", "required": true},
                               {"name": "body", "in": "body", "schema": {}}]},
        "x-extension": {},
        "delete": {"operationId": "deleteX", "consumes": ["application/json"]}
      }
    },
    "definitions": {"b": {}, "a": {}}
  })";
  Document doc = Document::analyse(text);
  EXPECT_EQ(doc.title, "T");
  EXPECT_EQ(doc.version, "1.0");
  EXPECT_EQ(doc.basePath, "/b/");
  // The path item has four keys but gives two operations: "parameters" and "x-extension" are not
  // methods.
  ASSERT_EQ(doc.operations.size(), 2u);
  const Operation& get = doc.operations[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/x");
  EXPECT_EQ(get.produces, std::vector<std::string>{"text/plain"});
  // Neither this operation nor the document's top level has "consumes", so the types of all
  // operations are pooled: "text/plain" from this one's "produces", then "application/json" from
  // deleteX's "consumes".
  EXPECT_EQ(get.consumes, (std::vector<std::string>{"text/plain", "application/json"}));
  ASSERT_EQ(get.parameters.size(), 2u);
  EXPECT_TRUE(get.parameters[0].required);
  EXPECT_EQ(get.parameters[0].type, "string");
  // A parameter without a "required" key counts as optional.
  EXPECT_FALSE(get.parameters[1].required);
  EXPECT_EQ(doc.find("deleteX")->method, "DELETE");
  EXPECT_EQ(doc.find("nothing"), nullptr);
  // Definitions keep the order of the text; they are not sorted.
  EXPECT_EQ(doc.definitions, (std::vector<std::string>{"b", "a"}));

  Document withTop = Document::analyse(
      R"({"swagger":"2.0","consumes":["a/b"],"paths":{"/y":{"put":{"produces":["c/d"]}}}})");
  // The top-level list ends the search, so "c/d" is not pooled in as it would be without that
  // list.
  EXPECT_EQ(withTop.operations[0].consumes, std::vector<std::string>{"a/b"});
  EXPECT_EQ(withTop.operations[0].produces, std::vector<std::string>{"c/d"});
}

TEST(Document, RejectsWhatIsNotOpenApi2) {
  // The inputs go wrong one level deeper at a time: no JSON, a root that is no object, another
  // version, then "paths", an operation and "parameters" of the wrong type.
  for (const char* text :
       {"", "[]", "{\"swagger\":\"3.0\"}", "{\"swagger\":\"2.0\",\"paths\":[]}",
        "{\"swagger\":\"2.0\",\"paths\":{\"/a\":{\"get\":1}}}",
        "{\"swagger\":\"2.0\",\"paths\":{\"/a\":{\"get\":{\"parameters\":{}}}}}"}) {
    EXPECT_THROW(Document::analyse(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace tolvane::openapi

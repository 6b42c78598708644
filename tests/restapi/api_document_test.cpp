/*
 * Pins down the published API description by parsing its JSON text and comparing it with tables
 * written by hand. The first three tests read the text from SwaggerJSON and cover the header
 * fields, the operations and the schema definitions. A fourth checks that the text from
 * FlatSwaggerJSON differs from it in one relocated schema, and the last checks the structure that
 * LoadApiDocument builds. Each test loads its own copy, so they share no state and can run in any
 * order. A change to the API description has to be matched in the tables here.
 */
#include "restapi/api_document.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tolvane::restapi {
namespace {

namespace bj = boost::json;

// Keeps array order, so comparisons against the result are order-sensitive. A value that is not an
// array, or an element that is not a string, throws and fails the calling test.
std::vector<std::string> strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

TEST(ApiDocument, Info) {
  bj::value doc = bj::parse(SwaggerJSON());
  EXPECT_EQ(doc.at("swagger"), "2.0");
  EXPECT_EQ(doc.at("basePath"), "/kestil/tolvane/");
  const bj::object& info = doc.at("info").as_object();
  EXPECT_EQ(info.at("title").as_string(), kProductTitle);
  EXPECT_EQ(info.at("version").as_string(), kApiVersion);
  EXPECT_NE(std::string_view(info.at("description").as_string()).find("Kestil Tolvane"),
            std::string_view::npos);
  EXPECT_NE(std::string_view(info.at("contact").at("name").as_string()).find("Kestil"),
            std::string_view::npos);
  EXPECT_NE(std::string_view(info.at("license").at("name").as_string()).find("Kestil"),
            std::string_view::npos);
  // With no top-level consumes or produces, media types can only come from the individual
  // operations, which the Operations test checks row by row.
  for (const char* absent :
       {"schemes", "consumes", "produces", "securityDefinitions", "security"}) {
    EXPECT_FALSE(doc.as_object().contains(absent)) << absent;
  }

  const bj::array& tags = doc.at("tags").as_array();
  // Must be an ASSERT, because tags[0] below is not bounds-checked.
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].at("name"), "Gateway");
  EXPECT_FALSE(tags[0].at("description").as_string().empty());
  // Each pair is the group's display name and the single tag it holds. The two can differ: group
  // "Download" holds tag "FileDownload".
  const std::pair<const char*, const char*> groups[] = {{"Gateway", "Gateway"},
                                                        {"TransferSpec", "TransferSpec"},
                                                        {"Download", "FileDownload"},
                                                        {"Upload", "TransferSpecFileUpload"},
                                                        {"Stream", "Stream"}};
  const bj::array& tagGroups = doc.at("x-tagGroups").as_array();
  ASSERT_EQ(tagGroups.size(), std::size(groups));
  for (std::size_t i = 0; i < tagGroups.size(); ++i) {
    EXPECT_EQ(tagGroups[i].at("name"), groups[i].first);
    EXPECT_EQ(strings(tagGroups[i].at("tags")), std::vector<std::string>{groups[i].second});
  }
}

TEST(ApiDocument, Operations) {
  bj::value doc = bj::parse(SwaggerJSON());
  struct Param {
    std::string name, in;
  };
  // One expected operation. The method is lower case because it doubles as the key inside the path
  // item.
  struct Op {
    std::string method, path, id, tag;
    // False means both keys must be missing, not that another media type is listed.
    bool json;  // consumes and produces application/json
    std::vector<Param> params;
    std::vector<std::string> responses;
    std::string okSchema;  // "" when 200 has none
  };
  // Order matters here, since the codes are compared as a sequence in document order.
  const std::vector<std::string> full = {"200", "400", "404", "500"};
  const Op ops[] = {
      {"post",
       "/v1/download",
       "postTransferSpecForDownload",
       "TransferSpec",
       true,
       {{"transfer_spec", "body"}},
       full,
       "#/definitions/transferSpecDownloadResponse"},
      {"get",
       "/v1/download/{transfer_spec_id}",
       "getFileDownloadUsingTransferSpecID",
       "FileDownload",
       true,
       {{"transfer_spec_id", "path"}},
       full,
       ""},
      {"get",
       "/v1/file/download",
       "getFileDownload",
       "FileDownload",
       false,
       {{"path", "query"}, {"node", "query"}, {"user", "query"}},
       full,
       ""},
      {"get",
       "/v1/info",
       "getGatewayConfig",
       "Gateway",
       false,
       {},
       {"200", "500"},
       "#/definitions/gatewayConfig"},
      {"options",
       "/v1/info",
       "getGatewayConfigOptions",
       "Gateway",
       false,
       {},
       {"200", "500"},
       "#/definitions/gatewayConfig"},
      {"post",
       "/v1/start-stream",
       "startStream",
       "Stream",
       true,
       {{"transfer_spec", "body"}},
       {"200", "400", "500"},
       "#/definitions/transferSpecDownloadResponse"},
      {"get",
       "/v1/upload/",
       "postFileWithTransferFileSpec",
       "TransferSpecFileUpload",
       false,
       {},
       full,
       "#/definitions/successResponse"},
      {"get",
       "/v2/upload/",
       "wsFileUpload",
       "TransferSpecFileUpload",
       false,
       {},
       full,
       "#/definitions/successResponse"},
  };
  // Adds up the entries under each path: /v1/info holds get and options and gives 2, the other six
  // paths give 1 each, making 8. Since every row is also looked up below, an equal count means the
  // document has no operation that the table lacks.
  std::size_t count = 0;
  for (const auto& [path, item] : doc.at("paths").as_object()) count += item.as_object().size();
  EXPECT_EQ(count, std::size(ops));

  for (const auto& op : ops) {
    SCOPED_TRACE(op.id);
    // The path is a plain object key, so its slashes and braces are matched literally. A missing
    // path or method throws, which ends the whole test and leaves later rows unchecked.
    const bj::object& o = doc.at("paths").at(op.path).at(op.method).as_object();
    EXPECT_EQ(o.at("operationId"), op.id.c_str());
    EXPECT_EQ(strings(o.at("tags")), std::vector<std::string>{op.tag});
    EXPECT_FALSE(o.at("summary").as_string().empty());
    EXPECT_FALSE(o.at("description").as_string().empty());
    if (op.json) {
      EXPECT_EQ(strings(o.at("consumes")), std::vector<std::string>{"application/json"});
      EXPECT_EQ(strings(o.at("produces")), std::vector<std::string>{"application/json"});
    } else {
      EXPECT_FALSE(o.contains("consumes"));
      EXPECT_FALSE(o.contains("produces"));
    }
    // Stands in when an operation has no "parameters" key, as a row with an empty params list
    // allows. It is a named local because params is a reference that may bind to it.
    const bj::array empty;
    const bj::array& params = o.contains("parameters") ? o.at("parameters").as_array() : empty;
    // Guards the indexing of op.params below. On a mismatch it returns from the test, not just
    // from this row.
    ASSERT_EQ(params.size(), op.params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i].at("name"), op.params[i].name.c_str());
      EXPECT_EQ(params[i].at("in"), op.params[i].in.c_str());
      EXPECT_EQ(params[i].at("required"), true);
      // A body parameter is described by a schema, here an object that wraps the spec in a
      // required transfer_spec property. Path and query parameters carry a plain type instead.
      if (op.params[i].in == "body") {
        const bj::value& schema = params[i].at("schema");
        EXPECT_EQ(strings(schema.at("required")), std::vector<std::string>{"transfer_spec"});
        EXPECT_EQ(schema.at("properties").at("transfer_spec").at("$ref"),
                  "#/definitions/downloadTransferSpec");
      } else {
        EXPECT_EQ(params[i].at("type"), "string");
      }
    }
    std::vector<std::string> responses;
    // Boost.JSON iterates a parsed object in insertion order, so the codes are collected as the
    // document lists them. Having 400 ahead of 200 would fail the comparison below.
    for (const auto& [code, response] : o.at("responses").as_object()) {
      responses.emplace_back(code);
      if (code != "200") {
        EXPECT_EQ(response.at("schema").at("$ref"), "#/definitions/errorResponse") << code;
      }
    }
    EXPECT_EQ(responses, op.responses);
    const bj::object& ok = o.at("responses").at("200").as_object();
    if (op.okSchema.empty()) {
      EXPECT_FALSE(ok.contains("schema"));
    } else {
      EXPECT_EQ(ok.at("schema").at("$ref"), op.okSchema.c_str());
    }
  }
}

TEST(ApiDocument, Definitions) {
  bj::value doc = bj::parse(SwaggerJSON());
  const bj::object& defs = doc.at("definitions").as_object();
  struct Def {
    std::string name;
    std::vector<std::string> properties;
  };
  // Property names must follow document order. Keep downloadTransferSpec first, because
  // expected[0] is reused below as its list of required fields.
  const Def expected[] = {
      {"downloadTransferSpec", {"direction", "paths", "remote_host", "token"}},
      {"errorResponse", {"code", "description", "message"}},
      {"gatewayConfig",
       {"download_endpoint", "endpoints", "name", "upload_endpoint", "version", "websocket_url"}},
      {"successResponse", {"_messageCode_", "message"}},
      {"transferSpecDownloadResponse", {"transfer_spec_id", "url"}},
  };
  // Equal sizes plus a successful lookup of each name mean there are no extra definitions.
  ASSERT_EQ(defs.size(), std::size(expected));
  for (const auto& d : expected) {
    SCOPED_TRACE(d.name);
    const bj::object& def = defs.at(d.name).as_object();
    std::vector<std::string> props;
    for (const auto& [name, schema] : def.at("properties").as_object()) {
      props.emplace_back(name);
      if (name == "paths" || name == "endpoints") {
        EXPECT_EQ(schema.at("type"), "array");
      } else {
        EXPECT_EQ(schema.at("type"), "string") << name;
      }
    }
    EXPECT_EQ(props, d.properties);
  }
  const bj::object& spec = defs.at("downloadTransferSpec").as_object();
  EXPECT_EQ(strings(spec.at("required")), expected[0].properties);
  // Callers may send fields beyond the four required ones.
  EXPECT_EQ(spec.at("additionalProperties"), true);
  const bj::value& items = spec.at("properties").at("paths").at("items");
  EXPECT_EQ(strings(items.at("required")), std::vector<std::string>{"source"});
  EXPECT_EQ(items.at("properties").at("source").at("type"), "string");
  EXPECT_EQ(defs.at("gatewayConfig").at("properties").at("endpoints").at("items").at("type"),
            "string");
}

TEST(ApiDocument, FlattenedTwinMovesThePathItemSchema) {
  bj::value plain = bj::parse(SwaggerJSON());
  bj::value flat = bj::parse(FlatSwaggerJSON());
  // A copy, so plain stays intact for the final comparison while the same schema is put back into
  // flat.
  bj::value items =
      plain.at("definitions").at("downloadTransferSpec").at("properties").at("paths").at("items");
  EXPECT_EQ(flat.at("definitions").at("DownloadTransferSpecPathsItems0"), items);
  // The items node must hold the reference and nothing else. The extra parentheses stop the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(
      flat.at("definitions").at("downloadTransferSpec").at("properties").at("paths").at("items"),
      (bj::object{{"$ref", "#/definitions/DownloadTransferSpecPathsItems0"}}));
  // Apart from that the two are the same document.
  flat.at("definitions").as_object().erase("DownloadTransferSpecPathsItems0");
  // Undoes the move by replacing the reference with the inline schema, once the extra definition
  // has been erased.
  flat.at("definitions")
      .at("downloadTransferSpec")
      .at("properties")
      .at("paths")
      .as_object()["items"] = items;
  // Object equality ignores key order, so the erase and reassignment above cannot cause a mismatch
  // by reordering keys.
  EXPECT_EQ(flat, plain);
  EXPECT_GT(FlatSwaggerJSON().size(), 0u);
}

TEST(ApiDocument, Analysed) {
  auto doc = LoadApiDocument();
  EXPECT_EQ(doc->plain, SwaggerJSON());
  EXPECT_EQ(doc->analysed.basePath, kBasePath);
  // The same total as the ops table in the Operations test, so adding an operation means updating
  // both.
  ASSERT_EQ(doc->analysed.operations.size(), 8u);
  // Operations that declare no media types take the document's only one.
  for (const auto& op : doc->analysed.operations) {
    EXPECT_EQ(op.consumes, std::vector<std::string>{"application/json"}) << op.id;
    EXPECT_EQ(op.produces, std::vector<std::string>{"application/json"}) << op.id;
  }
  // The analysed form holds the method in upper case, whereas the document's key is "options".
  EXPECT_EQ(doc->analysed.find("getGatewayConfigOptions")->method, "OPTIONS");
}

}  // namespace
}  // namespace tolvane::restapi

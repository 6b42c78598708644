// The API document of the gateway (OpenAPI 2.0 JSON, source spec/api.json), embedded in the
// program at build time, and its flattened twin used for routing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/openapi/document.hpp"

namespace tolvane::restapi {

// The product's title: the document's info.title, the command line's usage title and the name
// answered by the info endpoint.
inline constexpr std::string_view kProductTitle = "Kestil Tolvane Server";
inline constexpr std::string_view kApiVersion = "2.2.0";
inline constexpr std::string_view kBasePath = "/kestil/tolvane/";

// The plain document, byte for byte as served on /swagger.json.
std::string_view SwaggerJSON();

// The flattened twin: the inline item schema of downloadTransferSpec.paths moved to the
// definition DownloadTransferSpecPathsItems0 and referenced from there.
const std::string& FlatSwaggerJSON();

struct ApiDocument {
  std::string_view plain;      // served as it stands
  openapi::Document analysed;  // from the flattened twin
};

// Analyses the embedded document. Throws std::invalid_argument when it is broken, which only a
// bad build can cause.
std::shared_ptr<const ApiDocument> LoadApiDocument();

}  // namespace tolvane::restapi

// The global middleware: the chain every request passes before the API handler. From the
// outside: the documentation page, the documentation files, the pre-set
// Access-Control-Allow-Origin, the CORS layer, the stream files, then the API handler.
#pragma once

#include <string>
#include <vector>

#include "platform/http/request.hpp"

namespace tolvane::restapi {

inline constexpr const char* kDocsPath = "/kestil/tolvane/docs";
inline constexpr const char* kSpecPrefix = "/kestil/tolvane/spec/";
inline constexpr const char* kSpecDocumentPath = "/kestil/tolvane/spec/api.yaml";
inline constexpr const char* kViewerScriptPath = "/kestil/tolvane/spec/content/redoc-standalone.js";
inline constexpr const char* kStreamPath = "/kestil/tolvane/v1/stream";
inline constexpr const char* kStreamPrefix = "/kestil/tolvane/v1/stream/";

// Builds the chain once, from the configuration (ServerConfig.Cors, ExecutableDir) as it is then;
// the stream settings are read for every request.
http::Handler setupGlobalMiddleware(http::Handler api);

// The stream file layer in front of next: paths under "/kestil/tolvane/v1/stream" are answered
// from StreamConfig.FileDir (404 when streaming is disabled), everything else goes to next.
http::Handler registerStreamServerMiddleware(http::Handler next);

// The documentation page's HTML.
std::string docsPage();

}  // namespace tolvane::restapi

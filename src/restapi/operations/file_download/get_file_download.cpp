/*
 * Binds three query parameters through one lambda, which records a failure and carries on, so one
 * answer can report several missing parameters.
 */
#include "restapi/operations/file_download/get_file_download.hpp"

#include "platform/openapi/escape.hpp"

namespace tolvane::restapi::operations::file_download {

boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   GetFileDownloadParams& params) {
  auto query = openapi::parseQuery(input.request.rawQuery);
  std::vector<openapi::ApiError> errors;
  auto bindRequired = [&](const char* name, std::string& field) {
    auto it = query.find(name);
    // Only the last value counts: "node=a&node=" is treated as missing. An entry in the map must
    // hold at least one value for back().
    if (it == query.end() || it->second.back().empty()) {
      errors.push_back(openapi::required(name, "query"));
      return;
    }
    field = it->second.back();
  };
  bindRequired("node", params.Node);
  bindRequired("path", params.Path);
  bindRequired("user", params.User);
  co_return errors;
}

}  // namespace tolvane::restapi::operations::file_download

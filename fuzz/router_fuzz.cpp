// Sends arbitrary requests through the API handler: method, target, header fields and body all
// come from the input. Nothing may crash or throw, every request must get a status, and every
// JSON answer must be one well-formed JSON value.
//
// Input layout: line 1 the method, line 2 the target, then "name: value" lines up to an empty
// line, then the body. A first byte of '!' declares no Content-Length (the body is then only
// discovered by reading, as with HTTP/2).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "apis/gateway/info.hpp"
#include "platform/http/request.hpp"
#include "restapi/kestil_tolvane_api.hpp"
#include "support/request_builder.hpp"
#include "support/response_recorder.hpp"

namespace {

using namespace tolvane;

using testing::ResponseRecorder;
using testing::StringBody;

std::string_view takeLine(std::string_view& in) {
  std::size_t end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

const http::Handler& apiHandler() {
  static restapi::KestilTolvaneAPI* api = [] {
    auto* a = new restapi::KestilTolvaneAPI(restapi::LoadApiDocument());
    a->GatewayGetGatewayConfigHandler = apis::gateway::GetGatewayConfigHandler();
    return a;
  }();
  static const http::Handler handler = api->Serve();
  return handler;
}

boost::asio::awaitable<void> handle(http::Request& r, ResponseRecorder& w, bool& finished) {
  co_await apiHandler()(r, w);
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool declareLength = true;
  if (in.starts_with('!')) {
    declareLength = false;
    in.remove_prefix(1);
  }
  http::Request r;
  r.method = std::string(takeLine(in));
  r.target = std::string(takeLine(in));
  std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  for (std::string_view line = takeLine(in); !line.empty(); line = takeLine(in)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.add(line.substr(0, colon), value);
  }
  if (declareLength) r.contentLength = in.size();
  r.body = std::make_shared<StringBody>(std::string(in));

  ResponseRecorder w;
  boost::asio::io_context ioc;
  bool finished = false;
  // A named coroutine: GCC 12 mangles two coroutine lambdas of an extern "C" function alike.
  boost::asio::co_spawn(ioc, handle(r, w, finished), [](std::exception_ptr e) {
    if (e) std::abort();  // nothing a client sends may make the handler throw
  });
  ioc.run();
  if (!finished || w.status() < 100 || w.status() > 599) std::abort();
  if (w.sentHeaders().get("Content-Type") == "application/json" && !w.body().empty()) {
    boost::json::error_code ec;
    boost::json::parse(w.body(), ec);
    if (ec) std::abort();
  }
  return 0;
}

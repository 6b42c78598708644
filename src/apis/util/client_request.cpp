/*
 * Copies the remote and local endpoints, the forwarding headers, the user agent and the host of a
 * request into one record; an absent header becomes an empty string.
 */
#include "apis/util/client_request.hpp"

#include <string_view>

namespace tolvane::apis::util {

namespace {

std::string firstValue(const http::Request& request, std::string_view name) {
  return request.headers.get(name).value_or("");
}

}  // namespace

models::ClientRequest ClientRequestOf(const http::Request& request) {
  models::ClientRequest c;
  // The addresses and ports come from the request's endpoints, not from headers, so forwarding
  // headers never replace them.
  c.RemoteAddress = request.remote.address;
  c.RemotePort = request.remote.port;
  c.LocalAddress = request.local.address;
  c.LocalPort = request.local.port;
  c.XForwardedFor = firstValue(request, "X-Forwarded-For");
  c.XRealIP = firstValue(request, "X-Real-IP");
  c.XForwardedHost = firstValue(request, "X-Forwarded-Host");
  c.XForwardedProto = firstValue(request, "X-Forwarded-Proto");
  c.Forwarded = firstValue(request, "Forwarded");
  c.UserAgent = firstValue(request, "User-Agent");
  c.Host = request.host;
  return c;
}

}  // namespace tolvane::apis::util

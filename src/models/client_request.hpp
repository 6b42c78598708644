// What a transfer needs to know of the HTTP request that asked for it: both ends of the connection
// and the header values that its tags record. The API layer makes it from the request, so that
// the transfer code never sees the request itself.
#pragma once

#include <string>

namespace tolvane::models {

struct ClientRequest {
  // The client's side of the connection: the IP address (IPv6 without brackets) and the port;
  // both empty when the connection could not tell.
  std::string RemoteAddress;
  std::string RemotePort;
  // The side on which the connection was accepted, the same way.
  std::string LocalAddress;
  std::string LocalPort;
  // The first value of each header, or empty when absent.
  std::string XForwardedFor;
  std::string XRealIP;
  std::string XForwardedHost;
  std::string XForwardedProto;
  std::string Forwarded;
  std::string UserAgent;
  // The Host header (HTTP/2: :authority).
  std::string Host;
};

}  // namespace tolvane::models

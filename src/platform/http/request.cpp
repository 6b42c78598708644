/*
 * Formats an endpoint as text and gathers a request body into one string under a byte cap.
 */
#include "platform/http/request.hpp"

#include <boost/system/system_error.hpp>

namespace tolvane::http {

std::string Endpoint::text() const {
  if (!known()) return {};
  // A colon marks IPv6: "::1" with port "80" gives "[::1]:80".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

boost::asio::awaitable<std::string> readAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    std::size_t n = co_await body.read(std::span<char>(buffer, sizeof buffer));
    if (n == 0) co_return out;
    // Checked before appending, so out never outgrows limit; a body of exactly limit bytes passes.
    if (out.size() + n > limit) {
      throw boost::system::system_error(
          std::make_error_code(std::errc::message_size), "request body too large");
    }
    out.append(buffer, n);
  }
}

}  // namespace tolvane::http

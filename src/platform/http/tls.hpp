// TLS server contexts: fixed cipher suites and curve, ALPN offering h2 then http/1.1,
// optional client certificate verification.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tolvane::http {

enum class TlsVersion { V1_0, V1_1, V1_2, V1_3 };

// A context with the gateway's fixed settings and a minimum of TLS 1.2.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext();

// Each returns the error text on failure.
std::optional<std::string> useCertificate(boost::asio::ssl::context& context,
                                          const std::string& certFile, const std::string& keyFile);
// Every PEM certificate of the file becomes an accepted client CA; clients must then present a
// certificate that verifies against them. "cannot parse CA certificate" when it holds none.
std::optional<std::string> requireClientCertificates(boost::asio::ssl::context& context,
                                                     const std::string& caFile);
void setVersions(boost::asio::ssl::context& context, TlsVersion min, TlsVersion max);

}  // namespace tolvane::http

// The command-line options of `start`, bound to the server's fields.
#include <CLI/CLI.hpp>

#include "restapi/server.hpp"

namespace tolvane::restapi {

namespace {

// Adds one option whose text goes through flags::parseDuration straight into the field. The field
// is held by reference and written when the parser runs, after this function has returned, so it
// must still exist then; the name is copied for the same reason. The default shown in the help is
// the field's value at registration, so set a changed default before addOptions.
void durationOption(CLI::App& app, const std::string& name, flags::Duration& field,
                    const std::string& help) {
  app.add_option_function<std::string>(
         name,
         [&field, name](const std::string& text) {
           // A complaint becomes a CLI::ValidationError under the option's name, so bad text ends
           // parsing as an ordinary usage error.
           if (auto complaint = flags::parseDuration(text, field)) {
             throw CLI::ValidationError(name, *complaint);
           }
         },
         help)
      ->default_str(flags::formatDuration(field))
      ->type_name("DURATION");
}

}  // namespace

// Binds the options to this object's fields, so the server must outlive the parse. Most values are
// stored unchecked here; Listen tests ports and scheme names later.
void Server::addOptions(CLI::App& app) {
  // Left empty, DefaultSchemes applies, which is http alone. Names are compared exactly, so an
  // unknown one opens no listener.
  app.add_option("--scheme", EnabledListeners,
                 "the listeners to enable, this can be repeated and defaults to the schemes in "
                 "the swagger spec")
      ->type_name("SCHEME");
  durationOption(app, "--cleanup-timeout", CleanupTimeout,
                 "grace period for which to wait before killing idle connections");
  // Used twice in handleShutdown: 15s gives the requests up to 15 seconds to drain, then the
  // WebSocket sessions a fresh 15 seconds.
  durationOption(app, "--graceful-timeout", GracefulTimeout,
                 "grace period for which to wait before shutting down the server");
  // One limit serves both the HTTP and the HTTPS listener; there is no TLS counterpart.
  app.add_option_function<std::string>(
         "--max-header-size",
         [this](const std::string& text) {
           if (auto complaint = flags::parseByteSize(text, MaxHeaderSize)) {
             throw CLI::ValidationError("--max-header-size", *complaint);
           }
         },
         "controls the maximum number of bytes the server will read parsing the request "
         "header's keys and values, including the request line. It does not limit the size of "
         "the request body.")
      ->default_str("1MiB")
      ->type_name("BYTESIZE");
  app.add_option("--socket-path", SocketPath, "the unix socket to listen on")
      ->capture_default_str()
      ->type_name("FILE");
  app.add_option("--host", Host, "the IP to listen on")
      ->envname("HOST")
      ->capture_default_str()
      ->type_name("HOST");
  // With 0 the system picks a free port, and openListener writes the chosen one back into the
  // field. Values outside 0 to 65535 fail there, not during parsing.
  app.add_option("--port", Port,
                 "the port to listen on for insecure connections, defaults to a random value")
      ->envname("PORT")
      ->capture_default_str()
      ->type_name("PORT");
  app.add_option("--listen-limit", ListenLimit, "limit the number of outstanding requests")
      ->capture_default_str();
  durationOption(app, "--keep-alive", KeepAlive,
                 "sets the TCP keep-alive timeouts on accepted connections. It prunes dead TCP "
                 "connections ( e.g. closing laptop mid-download)");
  durationOption(app, "--read-timeout", ReadTimeout,
                 "maximum duration before timing out read of the request");
  durationOption(app, "--write-timeout", WriteTimeout,
                 "maximum duration before timing out write of the response");
  app.add_option("--tls-host", TLSHost,
                 "the IP to listen on for tls, when not specified it's the same as --host")
      ->envname("TLS_HOST")
      ->type_name("HOST");
  app.add_option("--tls-port", TLSPort,
                 "the port to listen on for secure connections, defaults to a random value")
      ->envname("TLS_PORT")
      ->capture_default_str()
      ->type_name("PORT");
  // setUpTls looks at this pair only when both the certificate and the key are given.
  app.add_option("--tls-certificate", TLSCertificate,
                 "the certificate to use for secure connections")
      ->envname("TLS_CERTIFICATE")
      ->type_name("FILE");
  app.add_option("--tls-key", TLSCertificateKey, "the private key to use for secure connections")
      ->envname("TLS_PRIVATE_KEY")
      ->type_name("FILE");
  app.add_option("--tls-ca", TLSCACertificate,
                 "the certificate authority file to be used with mutual tls auth")
      ->envname("TLS_CA_CERTIFICATE")
      ->type_name("FILE");
  // Zero here and in the TLS durations below means "as for HTTP": with --listen-limit 100 and this
  // left at 0, applyTlsDefaults makes it 100.
  app.add_option("--tls-listen-limit", TLSListenLimit, "limit the number of outstanding requests")
      ->capture_default_str();
  durationOption(app, "--tls-keep-alive", TLSKeepAlive,
                 "sets the TCP keep-alive timeouts on accepted connections. It prunes dead TCP "
                 "connections ( e.g. closing laptop mid-download)");
  durationOption(app, "--tls-read-timeout", TLSReadTimeout,
                 "maximum duration before timing out read of the request");
  durationOption(app, "--tls-write-timeout", TLSWriteTimeout,
                 "maximum duration before timing out write of the response");
}

}  // namespace tolvane::restapi

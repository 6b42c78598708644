/*
 * Settles a transfer's identifier and describes the transfer in the form of tags. When
 * SetTransferTag returns, spec.ID and the xfer_id under "kestil" in the spec's tags agree.
 * GetGatewayTransferTag assembles the gateway's own record from three getters, for the client
 * connection, the transfer request and the archiver; they read the spec, the request and the
 * configuration and change none of them. Connection details that cannot be determined become
 * placeholders or empty texts and do not fail the transfer.
 */
#include "core/util/transferspec/transfer_tag.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/uuid.hpp"
#include "core/util/config/config.hpp"
#include "core/util/transferspec/transferspec.hpp"
#include "platform/json/value_writer.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::core::util::transferspec {

namespace {

namespace bj = boost::json;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", or "[host]:port" for IPv6, the brackets removed. Refuses what a plain split cannot
// read unambiguously: no port, several colons outside brackets, stray brackets.
std::optional<HostPort> splitHostPort(std::string_view hostport, std::string& complaint) {
  // The last colon is taken as the one before the port; the checks below then reject hosts that
  // hold further colons outside brackets.
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    complaint = "missing port in address";
    return std::nullopt;
  }
  std::string_view host;
  std::size_t afterOpen = 0, afterClose = 0;
  // Calling front() is valid because a colon was found, so the text is not empty.
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      complaint = "missing ']' in address";
      return std::nullopt;
    }
    // The port's colon must directly follow the bracket. "[a:b]" ends there and "[a:b]22" has
    // another character there, so both lack a port; "[a:b]:1:2" has its last colon further on, so
    // it has too many. Testing for the end of the text first keeps the index in range.
    if (close + 1 != colon) {
      complaint = close + 1 == hostport.size() || hostport[close + 1] != ':'
                      ? "missing port in address"
                      : "too many colons in address";
      return std::nullopt;
    }
    host = hostport.substr(1, close - 1);
    afterOpen = 1;
    afterClose = close + 1;
  } else {
    host = hostport.substr(0, colon);
    // For "a:b:22" the host part is "a:b", and its remaining colon leaves open where the host
    // ends.
    if (host.find(':') != std::string_view::npos) {
      complaint = "too many colons in address";
      return std::nullopt;
    }
  }
  // Both bracket searches start behind the pair already accepted: for "[a:b]:22" they begin at 1
  // and 5, so only an extra bracket is found. Without brackets both scan the whole text from 0.
  if (hostport.find('[', afterOpen) != std::string_view::npos) {
    complaint = "unexpected '[' in address";
    return std::nullopt;
  }
  if (hostport.find(']', afterClose) != std::string_view::npos) {
    complaint = "unexpected ']' in address";
    return std::nullopt;
  }
  // The port is passed on as text without a check, so "host:" gives an empty port.
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

// Host and port become "NA" together, even if only one of them was unreadable; the warning carries
// the reason.
HostPort addressOrNA(const models::TransferSpec& spec, const std::string& address,
                     std::string_view which) {
  std::string complaint;
  std::optional<HostPort> split;
  if (address.empty()) {
    complaint = "no address recorded";
  } else {
    split = splitHostPort(address, complaint);
  }
  if (split) return *split;
  log::with({{"transferID", spec.ID}})
      .warning(
          "Error in splitting host and port from the request's {} address ({}). Error message "
          "({}). Setting host and source port in tags to NA ",
          which, address, complaint);
  return HostPort{"NA", "NA"};
}

// An absent header becomes an empty text, so the tag does not tell it from a header sent empty.
std::string firstValue(const http::Request& request, std::string_view name) {
  return request.headers.get(name).value_or("");
}

bj::object bareKestil(const std::string& id) {
  bj::object kestil;
  kestil["xfer_id"] = id;
  return kestil;
}

// Measures the tags as written JSON with HTML escaping on, so an escaped character counts with its
// whole escape sequence.
std::size_t lengthOf(const bj::value& tags) {
  return json::toJson(tags, json::Options{.escapeHtml = true}).size();
}

}  // namespace

void SetTransferTag(models::TransferSpec& spec, const http::Request& request) {
  // Keeps an identifier the spec already has. It must run before bareKestil reads spec.ID, or the
  // tag would carry an empty one.
  auto ensureID = [&] {
    if (spec.ID.empty()) spec.ID = service::NewUUID();
  };
  bj::value& tags = spec.Tags.emplace();
  if (!tags.is_object()) {
    ensureID();
    tags = bj::object{{"kestil", bareKestil(spec.ID)}};
    return;
  }
  bj::object& object = tags.get_object();
  bj::value* found = object.if_contains("kestil");
  if (!found || !found->is_object()) {
    ensureID();
    object["kestil"] = bareKestil(spec.ID);
    return;
  }
  bj::object& kestil = found->get_object();
  if (const bj::value* id = kestil.if_contains("xfer_id");
      id && id->is_string() && !id->get_string().empty()) {
    spec.ID = std::string(id->get_string());
  } else {
    ensureID();
    kestil["xfer_id"] = spec.ID;
  }

  // The tags were read from JSON, so writing them cannot fail; should it anyway, the bare
  // identifier is the safe answer.
  try {
    const std::size_t withoutTag = lengthOf(tags);
    kestil["tolvane"] = bj::parse(GetGatewayTransferTag(spec, request).toJson());
    if (lengthOf(tags) <= kMaxTagsLength) return;
    if (withoutTag <= kMaxTagsLength) {
      kestil.erase("tolvane");
      return;
    }
  } catch (const std::invalid_argument&) {
  }
  tags = bj::object{{"kestil", bareKestil(spec.ID)}};
}

models::TransferTag GetGatewayTransferTag(const models::TransferSpec& spec,
                                          const http::Request& request) {
  models::TransferTag tag;
  // Copies spec.ID as it stands, so the identifier must be settled before this call.
  tag.UUID = spec.ID;
  tag.ClientConnection = GetClientConnection(spec, request);
  tag.TransferRequest = GetTransferRequest(spec);
  tag.Archiver = GetArchiver(spec);
  return tag;
}

models::ClientConnection GetClientConnection(const models::TransferSpec& spec,
                                             const http::Request& request) {
  models::ClientConnection c;
  c.XForwardedFor = firstValue(request, "X-Forwarded-For");
  c.XRealIP = firstValue(request, "X-Real-IP");
  // The peer and local addresses come from the connection itself, while the forwarding fields hold
  // what the request's headers say, so the two may differ.
  HostPort peer = addressOrNA(spec, request.remote.text(), "remote");
  c.PeerIPAddress = std::move(peer.host);
  c.PeerTCPPort = std::move(peer.port);
  HostPort local = addressOrNA(spec, request.local.text(), "local");
  c.LocalIPAddress = std::move(local.host);
  c.LocalTCPPort = std::move(local.port);
  c.XForwardedHost = firstValue(request, "X-Forwarded-Host");
  c.XForwardedProto = firstValue(request, "X-Forwarded-Proto");
  c.Forwarded = firstValue(request, "Forwarded");
  c.UserAgent = firstValue(request, "User-Agent");
  return c;
}

models::TransferRequest GetTransferRequest(const models::TransferSpec& spec) {
  models::TransferRequest r;
  r.Direction = spec.Direction;
  r.TargetRate = std::to_string(spec.TargetRateKbps);
  r.FileCount = std::to_string(spec.Path.size());
  // Only whether a passphrase is set goes into the tag, never the passphrase; a blank one counts
  // as none.
  r.EncryptionAtRest = IsBlank(spec.ContentProtectionPassphrase) ? "no" : "yes";
  r.FileNamesObfuscation = spec.ObfuscateFileName ? "yes" : "no";
  return r;
}

models::Archiver GetArchiver(const models::TransferSpec& spec) {
  if (!spec.ZipRequired) return {"none", "N/A"};
  // The compression level comes from the process-wide configuration, not from the spec, so it is
  // the same for each zipped transfer under one configuration.
  return {"zip", std::to_string(config::GatewayConfiguration.TransferConfig.ZipCompression)};
}

}  // namespace tolvane::core::util::transferspec

/*
 * Settles the identifier a transfer runs under and writes it, with a summary of the request, into
 * the tags of its spec. SetTransferTag drives the work: it first makes spec.ID and
 * tags.kestil.xfer_id agree, then builds the summary from the connection, the spec and the
 * gateway's configuration, and keeps it if the length allows. The identifier has to be settled
 * first, because the summary and the warnings about unknown addresses carry it.
 */
#include "core/transferspec/transfer_tag.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/service/uuid.hpp"
#include "core/transferspec/upload_messages.hpp"
#include "platform/json/value_writer.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::core::transferspec {

namespace {

namespace bj = boost::json;

struct HostPort {
  std::string host;
  std::string port;
};

// The address as recorded, or NA for both parts with a warning when the connection could not
// tell it.
HostPort addressOrNA(const models::TransferSpec& spec, const std::string& address,
                     const std::string& port, std::string_view which) {
  // An empty address alone decides; a port recorded without an address is dropped too.
  if (!address.empty()) return HostPort{address, port};
  log::with({{"transferID", spec.ID}})
      .warning(
          "Error in splitting host and port from the request's {} address (). Error message "
          "(no address recorded). Setting host and source port in tags to NA ",
          which);
  return HostPort{"NA", "NA"};
}

bj::object bareKestil(const std::string& id) {
  bj::object kestil;
  kestil["xfer_id"] = id;
  return kestil;
}

std::size_t lengthOf(const bj::value& tags) {
  return json::toJson(tags, json::Options{.escapeHtml = true}).size();
}

}  // namespace

void SetTransferTag(models::TransferSpec& spec, const models::ClientRequest& request) {
  // Called just where the tags brought no usable xfer_id. An identifier already in the spec is
  // kept, and a new one is made only when spec.ID is empty.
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
    // The client's xfer_id wins even over an ID that the spec already had.
    spec.ID = std::string(id->get_string());
  } else {
    ensureID();
    kestil["xfer_id"] = spec.ID;
  }

  // The tags were read from JSON, so writing them cannot fail; should it anyway, the bare
  // identifier is the safe answer.
  try {
    // Measured before the gateway's tag goes in, so that the checks below can tell whether
    // dropping that tag is enough: 2500 growing to 3200 loses only the tag, while 3100 growing to
    // 3800 falls through to the bare object.
    const std::size_t withoutTag = lengthOf(tags);
    kestil["tolvane"] = bj::parse(GetGatewayTransferTag(spec, request).toJson());
    if (lengthOf(tags) <= kMaxTagsLength) return;
    if (withoutTag <= kMaxTagsLength) {
      kestil.erase("tolvane");
      return;
    }
  } catch (const std::invalid_argument&) {
  }
  // Reached when the tags were too long even before the gateway's tag, or when writing them
  // failed. The assignment destroys the old object, so the references object and kestil must not
  // be used after it.
  tags = bj::object{{"kestil", bareKestil(spec.ID)}};
}

models::TransferTag GetGatewayTransferTag(const models::TransferSpec& spec,
                                          const models::ClientRequest& request) {
  models::TransferTag tag;
  tag.UUID = spec.ID;
  tag.ClientConnection = GetClientConnection(spec, request);
  tag.TransferRequest = GetTransferRequest(spec);
  tag.Archiver = GetArchiver(spec);
  return tag;
}

models::ClientConnection GetClientConnection(const models::TransferSpec& spec,
                                             const models::ClientRequest& request) {
  models::ClientConnection c;
  c.XForwardedFor = request.XForwardedFor;
  c.XRealIP = request.XRealIP;
  HostPort peer = addressOrNA(spec, request.RemoteAddress, request.RemotePort, "remote");
  c.PeerIPAddress = std::move(peer.host);
  c.PeerTCPPort = std::move(peer.port);
  HostPort local = addressOrNA(spec, request.LocalAddress, request.LocalPort, "local");
  c.LocalIPAddress = std::move(local.host);
  c.LocalTCPPort = std::move(local.port);
  c.XForwardedHost = request.XForwardedHost;
  c.XForwardedProto = request.XForwardedProto;
  c.Forwarded = request.Forwarded;
  c.UserAgent = request.UserAgent;
  return c;
}

models::TransferRequest GetTransferRequest(const models::TransferSpec& spec) {
  models::TransferRequest r;
  r.Direction = spec.Direction;
  r.TargetRate = std::to_string(spec.TargetRateKbps);
  // Counts the entries of spec.Path, whatever each of them names.
  r.FileCount = std::to_string(spec.Path.size());
  r.EncryptionAtRest = IsBlank(spec.ContentProtectionPassphrase) ? "no" : "yes";
  r.FileNamesObfuscation = spec.ObfuscateFileName ? "yes" : "no";
  return r;
}

models::Archiver GetArchiver(const models::TransferSpec& spec) {
  if (!spec.ZipRequired) return {"none", "N/A"};
  return {"zip", std::to_string(config::GatewayConfiguration.TransferConfig.ZipCompression)};
}

}  // namespace tolvane::core::transferspec

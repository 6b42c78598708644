// The gateway's tags on a transfer: the settled transfer identifier under tags.kestil.xfer_id
// and, when the client sent a "kestil" object, the gateway's TransferTag under
// tags.kestil.tolvane, within the size that the transfer client's command line accepts.
#pragma once

#include <cstddef>

#include "models/client_request.hpp"
#include "models/transfer_spec.hpp"
#include "models/transfer_tag.hpp"

namespace tolvane::core::transferspec {

// Tags longer than this (compact JSON, keys ascending, <, > and & escaped: the form handed to
// the transfer client) do not reach it; the gateway's own tag is dropped first, then the
// client's tags.
inline constexpr std::size_t kMaxTagsLength = 2999;

// Settles the spec's ID and writes the gateway's tags:
//  - tags not an object: ID (a new one when empty) and tags = {"kestil":{"xfer_id":ID}};
//  - "kestil" missing or not an object: the same under "kestil", other members kept;
//  - "kestil" an object K: a non-empty text K.xfer_id becomes the ID, otherwise K.xfer_id is set
//    to the ID (a new one when empty); then K.tolvane = the TransferTag while the tags stay
//    within kMaxTagsLength, else without it, else the tags shrink to the bare kestil object.
void SetTransferTag(models::TransferSpec& spec, const models::ClientRequest& request);

models::TransferTag GetGatewayTransferTag(const models::TransferSpec& spec,
                                          const models::ClientRequest& request);

// Remote and local address of the request ("NA" for both parts, with a warning, when the
// connection could not tell one), and the forwarding headers' first values as they are.
models::ClientConnection GetClientConnection(const models::TransferSpec& spec,
                                             const models::ClientRequest& request);

models::TransferRequest GetTransferRequest(const models::TransferSpec& spec);

// zip with TransferConfig.ZipCompression for a zip download, otherwise none with "N/A".
models::Archiver GetArchiver(const models::TransferSpec& spec);

}  // namespace tolvane::core::transferspec

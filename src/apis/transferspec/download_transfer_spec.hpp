// The download submission (POST /v1/download): a validated download transfer spec becomes a
// stored TransferSpec, and the client gets its identifier and the URL that runs the download.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "models/download_transfer_spec.hpp"
#include "models/transfer_spec.hpp"
#include "platform/http/request.hpp"
#include "restapi/operations/transfer_spec/post_transfer_spec_for_download.hpp"
#include "restapi/responder.hpp"

namespace tolvane::apis::transferspec {

// The handler registered for "postTransferSpecForDownload".
restapi::operations::transfer_spec::PostTransferSpecForDownloadHandlerFunc
PostTransferSpecForDownloadHandler();

// The handler's work for one request: convert, set zip_required for several paths, check the
// remote host, pick the identifier, store, answer 200 with the identifier and
// <serverconfig.scheme>://<Host header>/kestil/tolvane/v1/download/<id>. Every failure is caught
// here, logged and answered 400, 404, 500 or (a store out of reach) 503 with an ErrorResponse.
boost::asio::awaitable<std::unique_ptr<restapi::Responder>> submitDownloadTransferSpec(
    const http::Request& request, const models::DownloadTransferSpec& model);

// The model written as JSON and read back into a TransferSpec: declared fields and every
// additional property whose key is a TransferSpec key (in any letter case) reach the record.
// Throws a ValidationError ("Invalid Transfer Spec received.", TRANSFER_SPEC_ERR) with the masked
// model as the parameter downloadTransferSpec when either step fails.
models::TransferSpec getTransferSpec(const models::DownloadTransferSpec& model);

}  // namespace tolvane::apis::transferspec

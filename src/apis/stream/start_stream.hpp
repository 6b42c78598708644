// The start-stream request (POST /v1/start-stream): a validated download transfer spec is stored
// like a submitted download, a stream task pipes the downloaded media through the transcoder,
// and the request answers with the playlist's URL once the transcoder has made the playlist.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "models/download_transfer_spec.hpp"
#include "models/transfer_spec.hpp"
#include "platform/fswatch/watcher.hpp"
#include "platform/http/request.hpp"
#include "restapi/operations/stream/start_stream.hpp"
#include "restapi/responder.hpp"

namespace tolvane::apis::stream {

// The handler registered for "startStream".
restapi::operations::stream::StartStreamHandlerFunc PostStartStreamHandler();

// The handler's work for one request. Every failure is caught here, logged and answered 400 or
// 500 with an ErrorResponse; with streaming disabled at once with a 500 of type STREAM_DISABLED.
boost::asio::awaitable<std::unique_ptr<restapi::Responder>> startStream(
    http::Request& request, const models::DownloadTransferSpec& model);

// The model written as JSON and read back into a TransferSpec; zip_required stays as given.
// Throws a ServiceError ("Marshalling Stream Transfer Spec" or "Unmarshalling Stream Transfer
// Spec", TRANSFER_SPEC_ERR) with the masked model as the parameter downloadTransferSpec.
models::TransferSpec getTransferSpec(const models::DownloadTransferSpec& model);

// Waits until the watcher reports the playlist created (true) or is closed (false). Other files
// and other events are passed over; the watcher's failures are logged by whoever drains its
// error channel. Its log lines name the transfer.
boost::asio::awaitable<bool> watchm3u8(fswatch::Watcher& watcher, const std::string& playlist,
                                       const std::string& transferID);

}  // namespace tolvane::apis::stream

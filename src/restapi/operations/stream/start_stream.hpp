// POST /v1/start-stream ("startStream"): starts a media stream from a download transfer spec.
#pragma once

#include <optional>
#include <vector>

#include "models/download_transfer_spec.hpp"
#include "models/error_response.hpp"
#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::stream {

struct StartStreamParams {
  http::Request* HTTPRequest = nullptr;
  // The body's "transfer_spec" member, read and validated by the body binder (the same binding
  // as POST /v1/download).
  models::DownloadTransferSpec TransferSpec;
};

using StartStreamHandlerFunc = OperationHandler<StartStreamParams>;
// Reads and validates the body into the parameters; replaceable in the registry.
using StartStreamBodyBinder = OperationBinder<StartStreamParams>;
using StartStream = RouteObject<StartStreamParams>;

// The default body binder (operations::bindTransferSpecBody).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(BindInput& input,
                                                                   StartStreamParams& params);

// 200 with the stream's identifier and the URL of its playlist.
class StartStreamOK : public Responder {
 public:
  StartStreamOK& WithPayload(models::TransferSpecDownloadResponse payload) {
    Payload = std::move(payload);
    return *this;
  }
  boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override;

  std::optional<models::TransferSpecDownloadResponse> Payload;
};

// The error answers, each with an ErrorResponse payload.
class StartStreamBadRequest : public ErrorResponder {
 public:
  explicit StartStreamBadRequest(models::ErrorResponse payload)
      : ErrorResponder(400, std::move(payload)) {}
};
class StartStreamNotFound : public ErrorResponder {
 public:
  explicit StartStreamNotFound(models::ErrorResponse payload)
      : ErrorResponder(404, std::move(payload)) {}
};
class StartStreamInternalServerError : public ErrorResponder {
 public:
  explicit StartStreamInternalServerError(models::ErrorResponse payload)
      : ErrorResponder(500, std::move(payload)) {}
};

}  // namespace tolvane::restapi::operations::stream

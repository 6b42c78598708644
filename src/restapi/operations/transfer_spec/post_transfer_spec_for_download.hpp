// POST /v1/download ("postTransferSpecForDownload"): submits a download transfer spec.
#pragma once

#include <optional>
#include <vector>

#include "models/download_transfer_spec.hpp"
#include "models/error_response.hpp"
#include "restapi/operation.hpp"

namespace tolvane::restapi::operations::transfer_spec {

struct PostTransferSpecForDownloadParams {
  http::Request* HTTPRequest = nullptr;
  // The body's "transfer_spec" member, read and validated by the body binder.
  models::DownloadTransferSpec TransferSpec;
};

using PostTransferSpecForDownloadHandlerFunc = OperationHandler<PostTransferSpecForDownloadParams>;
// Reads and validates the body into the parameters; replaceable in the registry.
using PostTransferSpecForDownloadBodyBinder = OperationBinder<PostTransferSpecForDownloadParams>;
using PostTransferSpecForDownload = RouteObject<PostTransferSpecForDownloadParams>;

// The default body binder (operations::bindTransferSpecBody).
boost::asio::awaitable<std::vector<openapi::ApiError>> BindRequest(
    BindInput& input, PostTransferSpecForDownloadParams& params);

// 200 with the identifier and the URL of the submitted spec.
class PostTransferSpecForDownloadOK : public Responder {
 public:
  PostTransferSpecForDownloadOK& WithPayload(models::TransferSpecDownloadResponse payload) {
    Payload = std::move(payload);
    return *this;
  }
  boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w) override;

  std::optional<models::TransferSpecDownloadResponse> Payload;
};

// The error answers, each with an ErrorResponse payload.
class PostTransferSpecForDownloadBadRequest : public ErrorResponder {
 public:
  explicit PostTransferSpecForDownloadBadRequest(models::ErrorResponse payload)
      : ErrorResponder(400, std::move(payload)) {}
};
class PostTransferSpecForDownloadNotFound : public ErrorResponder {
 public:
  explicit PostTransferSpecForDownloadNotFound(models::ErrorResponse payload)
      : ErrorResponder(404, std::move(payload)) {}
};
class PostTransferSpecForDownloadInternalServerError : public ErrorResponder {
 public:
  explicit PostTransferSpecForDownloadInternalServerError(models::ErrorResponse payload)
      : ErrorResponder(500, std::move(payload)) {}
};

}  // namespace tolvane::restapi::operations::transfer_spec

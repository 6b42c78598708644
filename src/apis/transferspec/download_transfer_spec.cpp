/*
 * Turns a posted download spec into a stored TransferSpec and answers with its identifier and
 * download URL. The handler lambda awaits submitDownloadTransferSpec, which gets the record from
 * getTransferSpec, adjusts and checks it, builds the whole answer and only then stores the record.
 * Errors thrown at these steps, conversion included, meet in one catch block that maps them to a
 * status and an error responder.
 */
#include "apis/transferspec/download_transfer_spec.hpp"

#include <exception>

#include "apis/util/error_responses.hpp"
#include "core/config/config.hpp"
#include "core/errors/error_answer.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/service/transfer_spec_store.hpp"
#include "models/message_codes.hpp"
#include "models/transfer_spec_json.hpp"

namespace tolvane::apis::transferspec {

namespace ops = restapi::operations::transfer_spec;
namespace errors = core::errors;

namespace {

const std::string kSpecErr(models::constants::TRANSFER_SPEC_ERR);

// Both outer slashes matter: the host before and the identifier after are appended without
// separators, so identifier 7f ends the URL as /kestil/tolvane/v1/download/7f.
constexpr std::string_view kDownloadPath = "/kestil/tolvane/v1/download/";

}  // namespace

models::TransferSpec getTransferSpec(const models::DownloadTransferSpec& model) {
  std::string json;
  try {
    json = model.MarshalJSON();
  } catch (const std::exception& e) {
    throw errors::ValidationError(
        std::string("Marshalling Download Transfer Spec. Error message (") + e.what() + ")",
        "Invalid Transfer Spec received.", kSpecErr)
        .Parameters("downloadTransferSpec", model.toText());
  }
  try {
    // Only a JsonReadError becomes a ValidationError here; another exception type leaves unchanged
    // and, for a submission, reaches the catch-all of submitDownloadTransferSpec.
    return models::readTransferSpec(json);
  } catch (const models::JsonReadError& e) {
    throw errors::ValidationError(
        std::string("Un Marshalling Download Transfer Spec. Error message (") + e.what() + ")",
        "Invalid Transfer Spec received.", kSpecErr)
        .Parameters("downloadTransferSpec", model.toText());
  }
}

boost::asio::awaitable<std::unique_ptr<restapi::Responder>> submitDownloadTransferSpec(
    const http::Request& request, const models::DownloadTransferSpec& model) {
  try {
    models::TransferSpec spec = getTransferSpec(model);
    // Two paths force the flag on; with one path or none, the value that came with the spec
    // stands, since nothing here clears it.
    if (spec.Path.size() > 1) spec.ZipRequired = true;
    if (!core::service::AuthorizedOLVONodes(spec)) {
      throw errors::ValidationError("Invalid remote host specified in the transfer spec",
                                    "Invalid Transfer Spec received - invalid remote host",
                                    kSpecErr)
          .Parameters("downloadTransferSpec", model.toText());
    }
    const std::string id = core::service::GetTransferSpecID(spec);
    spec.ID = id;

    // Plain concatenation: the configured scheme, never the connection's, and the Host header
    // exactly as the client sent it.
    std::string url = core::config::GatewayConfiguration.ServerConfig.Scheme;
    url += "://";
    url += request.host;
    url += kDownloadPath;
    url += id;
    auto ok = std::make_unique<ops::PostTransferSpecForDownloadOK>();
    // id is copied into the payload because the store call below still needs it as the key; only
    // url is given up.
    ok->WithPayload(models::TransferSpecDownloadResponse{id, std::move(url)});

    // Stored last, so that no failure leaves a record behind.
    co_await core::service::AddTransferSpec(id, std::move(spec));
    co_return ok;
  } catch (...) {
    // Every failure comes before the record is stored, so there is no transfer to name yet.
    core::errors::ErrorAnswer answer =
        core::errors::HandleAPIResponse("", std::current_exception());
    // A 503 uses none of these three factories: GetResponder builds a generic responder for it.
    co_return util::GetResponder(
        answer.status, answer.messageCode, answer.messageType, answer.message,
        [](models::ErrorResponse p) {
          return std::make_unique<ops::PostTransferSpecForDownloadBadRequest>(std::move(p));
        },
        [](models::ErrorResponse p) {
          return std::make_unique<ops::PostTransferSpecForDownloadNotFound>(std::move(p));
        },
        [](models::ErrorResponse p) {
          return std::make_unique<ops::PostTransferSpecForDownloadInternalServerError>(
              std::move(p));
        });
  }
}

ops::PostTransferSpecForDownloadHandlerFunc PostTransferSpecForDownloadHandler() {
  // The lambda captures nothing, so its coroutine depends only on params, a reference that must
  // stay valid until the awaited work ends.
  return [](ops::PostTransferSpecForDownloadParams& params)
             -> boost::asio::awaitable<std::unique_ptr<restapi::Responder>> {
    co_return co_await submitDownloadTransferSpec(*params.HTTPRequest, params.TransferSpec);
  };
}

}  // namespace tolvane::apis::transferspec

// Feeds arbitrary bytes to the readers of transfer specs: the upload spec message
// (GetTransferSpec, then the tags and the lookup tables built from it) and the download model
// (DownloadTransferSpec, then its conversion into a TransferSpec). A reader may refuse the input
// only with its own error; whatever it accepts must survive every later step, and the gateway's
// tags must stay within the size the transfer client's command line accepts.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apis/transferspec/download_transfer_spec.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/models/transfer_spec.hpp"
#include "core/util/transferspec/transfer_tag.hpp"
#include "core/util/transferspec/transferspec.hpp"
#include "models/download_transfer_spec.hpp"
#include "platform/log/logger.hpp"

namespace {

using namespace tolvane;
namespace ts = core::util::transferspec;

void uploadSpec(std::string_view bytes) {
  core::models::TransferSpec spec;
  try {
    spec = ts::GetTransferSpec(bytes);
  } catch (const core::errors::ValidationError&) {
    return;
  }
  (void)core::models::toText(spec);
  try {
    ts::GetSrcDestnMap(spec);
  } catch (const core::errors::ValidationError&) {
  }
  http::Request request;
  request.remote = {"::1", "1"};
  ts::SetTransferTag(spec, request);
  if (spec.ID.empty()) std::abort();
  // Over the limit only when even the bare identifier is that long.
  const std::size_t length = spec.Tags.toJson(json::Options{.escapeHtml = true}).size();
  if (length > ts::kMaxTagsLength) {
    const auto& tags = spec.Tags.get();
    if (!tags.is_object() || tags.as_object().size() != 1) std::abort();
    const auto& kestil = tags.as_object().at("kestil");
    if (!kestil.is_object() || kestil.as_object().size() != 1) std::abort();
    if (kestil.as_object().at("xfer_id") != boost::json::value(spec.ID)) std::abort();
  }
}

void downloadModel(std::string_view bytes) {
  models::DownloadTransferSpec model;
  try {
    model = models::DownloadTransferSpec::UnmarshalJSON(bytes);
  } catch (const models::ModelReadError&) {
    return;
  }
  (void)model.Validate();
  (void)model.toText();
  (void)model.MarshalJSON();  // what was read can always be written
  try {
    (void)apis::transferspec::getTransferSpec(model);
  } catch (const core::errors::ValidationError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::logger().setOutput(-1);
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  uploadSpec(bytes);
  downloadModel(bytes);
  return 0;
}

/*
 * Builds the registry's per-transfer record and forwards its operations to the direction
 * controller behind it. Active picks that controller from Direction, and the other operations go
 * through it, so a record without a matching controller yields null, an empty string or an
 * awaitable that ends at once. Copies of a record share the controller, hence its session id,
 * channels and counters, but each has its own SessionIDs list.
 */
#include "core/transfer/controller.hpp"

namespace tolvane::core::transfer {

Controller Controller::ForUpload(std::string transferID,
                                 std::shared_ptr<DirectionController> controller) {
  // Aggregate initialisation follows the member order: the upload reference comes before the
  // download one, so reordering the struct's fields would swap the roles here and in ForDownload.
  return Controller{std::move(transferID),
                    {},
                    std::string(models::constants::UPLOAD),
                    std::move(controller),
                    nullptr};
}

Controller Controller::ForDownload(std::string transferID,
                                   std::shared_ptr<DirectionController> controller) {
  return Controller{std::move(transferID),
                    {},
                    std::string(models::constants::DOWNLOAD),
                    nullptr,
                    std::move(controller)};
}

std::shared_ptr<DirectionController> Controller::Active() const {
  if (Direction == models::constants::UPLOAD) return UploadController;
  if (Direction == models::constants::DOWNLOAD) return DownloadController;
  return nullptr;
}

namespace {
// Takes the direction controller by value: the run keeps it alive even when the record that
// started it (often a temporary) is gone before the run ends.
boost::asio::awaitable<void> run(std::shared_ptr<DirectionController> controller) {
  if (controller) co_await controller->Start();
}

boost::asio::awaitable<void> awaitLastReports(std::shared_ptr<DirectionController> controller,
                                              std::chrono::steady_clock::duration grace) {
  if (controller) co_await controller->AwaitLastReports(grace);
}
}  // namespace

// Not a coroutine itself: Active() is evaluated at the call, and the pointer moves into the frame
// of run, so the returned awaitable does not refer to this record.
boost::asio::awaitable<void> Controller::Start() const {
  return run(Active());
}

boost::asio::awaitable<void> Controller::AwaitLastReports(
    std::chrono::steady_clock::duration grace) const {
  return awaitLastReports(Active(), grace);
}

void Controller::Shutdown() const {
  if (auto active = Active()) active->Shutdown();
}

void Controller::AddSessionID(const std::string& /*transferID*/, const std::string& sessionID) {
  SessionIDs.push_back(sessionID);
  // The push above reaches this copy only; this call makes the id visible through the other copies
  // too.
  if (auto active = Active()) active->AddSessionID(sessionID);
}

std::string Controller::GetSessionID() const {
  auto active = Active();
  // Asks the shared controller, not SessionIDs, so a copy made before the session id was recorded
  // still reports it.
  return active ? active->SessionID() : std::string();
}

std::shared_ptr<zorv::MessageChannel> Controller::GetResponseChannel() const {
  auto active = Active();
  return active ? active->ResponseChannel : nullptr;
}

std::shared_ptr<TransferCounters> Controller::Counters() const {
  auto active = Active();
  return active ? active->Counters : nullptr;
}

bool SameRegistration(const Controller& a, const Controller& b) {
  // Compares pointer identity and ignores the transfer id, so a later registration that reuses an
  // id with a new controller counts as different.
  return a.UploadController == b.UploadController && a.DownloadController == b.DownloadController;
}

}  // namespace tolvane::core::transfer

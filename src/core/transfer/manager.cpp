#include "core/transfer/manager.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"

namespace tolvane::core::transfer {

void Manager::Insert(const std::string& id, Controller controller) {
  table_.insert(id, std::move(controller));
}

ControllerLookup Manager::GetTransferController(const std::string& id) const {
  if (auto found = table_.find(id)) return ControllerLookup{std::move(found), {}};
  return ControllerLookup{
      std::nullopt, fmt::format("Transfer controller not registered with transferID ({})", id)};
}

bool Manager::Remove(const std::string& id, const Controller& expected) {
  return table_.remove(id, expected);
}

std::size_t Manager::Size() const {
  return table_.size();
}

std::size_t Manager::Registrations(const std::string& id) const {
  return table_.registrations(id);
}

void Manager::Clear() {
  table_.clear();
}

Manager& Registry() {
  static Manager registry;
  return registry;
}

void InitTransferManager() {
  log::info("Initializing Tolvane Transfer Manager");
  Registry().Clear();
}

ControllerLookup GetTransferController(const std::string& id) {
  return Registry().GetTransferController(id);
}

}  // namespace tolvane::core::transfer

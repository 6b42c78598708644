#include "core/zorv/manager.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"

namespace tolvane::core::zorv {

void Manager::Insert(const std::string& id, TransferController controller) {
  table_.insert(id, std::move(controller));
}

HandlerLookup Manager::GetZorvMessageHandler(const std::string& id) const {
  if (auto found = table_.find(id)) return HandlerLookup{std::move(found->ZorvHandler), {}};
  return HandlerLookup{std::nullopt,
                       fmt::format("Zorv Controller not registered with transferID ({})", id)};
}

bool Manager::Remove(const std::string& id, const TransferController& expected) {
  return table_.remove(id, expected);
}

std::size_t Manager::Size() const {
  return table_.size();
}

void Manager::Clear() {
  table_.clear();
}

Manager& Registry() {
  static Manager registry;
  return registry;
}

void InitZorvManager() {
  log::info("Initializing Zorv Transfer Manager");
  Registry().Clear();
}

HandlerLookup GetZorvMessageHandler(const std::string& id) {
  return Registry().GetZorvMessageHandler(id);
}

}  // namespace tolvane::core::zorv

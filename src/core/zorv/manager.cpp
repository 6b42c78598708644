#include "core/zorv/manager.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"

namespace tolvane::core::zorv {

void Manager::Insert(const std::string& id, TransferController controller) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(controller));
}

HandlerLookup Manager::GetZorvMessageHandler(const std::string& id) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      return HandlerLookup{it->second.ZorvHandler, {}};
    }
  }
  return HandlerLookup{std::nullopt,
                       fmt::format("Zorv Controller not registered with transferID ({})", id)};
}

bool Manager::Remove(const std::string& id, const TransferController& expected) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !SameRegistration(it->second, expected)) return false;
  entries_.erase(it);
  return true;
}

std::size_t Manager::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Manager::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedRegistration::ScopedRegistration(Manager& manager, std::string id,
                                       TransferController controller)
    : manager_(manager), id_(std::move(id)), controller_(std::move(controller)) {
  manager_.Insert(id_, controller_);
}

ScopedRegistration::~ScopedRegistration() {
  manager_.Remove(id_, controller_);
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

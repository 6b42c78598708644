#include "core/transfer/manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log/logger.hpp"

namespace tolvane::core::transfer {

void Manager::Insert(const std::string& id, Controller controller) {
  std::lock_guard lock(mutex_);
  auto& live = entries_[id];
  auto same = std::find_if(live.begin(), live.end(),
                           [&](const Controller& c) { return SameRegistration(c, controller); });
  if (same != live.end()) live.erase(same);
  live.push_back(std::move(controller));
}

ControllerLookup Manager::GetTransferController(const std::string& id) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      return ControllerLookup{it->second.back(), {}};
    }
  }
  return ControllerLookup{
      std::nullopt, fmt::format("Transfer controller not registered with transferID ({})", id)};
}

bool Manager::Remove(const std::string& id, const Controller& expected) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  auto& live = it->second;
  auto same = std::find_if(live.begin(), live.end(),
                           [&](const Controller& c) { return SameRegistration(c, expected); });
  if (same == live.end()) return false;
  live.erase(same);
  // An id is present only while it has a registration, so lookups never meet an empty list.
  if (live.empty()) entries_.erase(it);
  return true;
}

std::size_t Manager::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Manager::Registrations(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.size();
}

void Manager::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedRegistration::ScopedRegistration(Manager& manager, std::string id, Controller controller)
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

void InitTransferManager() {
  log::info("Initializing Tolvane Transfer Manager");
  Registry().Clear();
}

ControllerLookup GetTransferController(const std::string& id) {
  return Registry().GetTransferController(id);
}

}  // namespace tolvane::core::transfer

/*
 * Answers lookups by transfer id from one process-wide table, reporting a miss as an error text
 * instead of an exception.
 */
#include "core/zorv/manager.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"

namespace tolvane::core::zorv {

HandlerLookup Manager::GetZorvMessageHandler(const std::string& id) const {
  if (auto found = Find(id)) return HandlerLookup{std::move(found->ZorvHandler), {}};
  return HandlerLookup{std::nullopt,
                       fmt::format("Zorv Controller not registered with transferID ({})", id)};
}

Manager& Registry() {
  static Manager registry;
  return registry;
}

void InitZorvManager() {
  log::info("Initializing Zorv Transfer Manager");
  // Earlier registrations are lost here, so this has to run before the first transfer registers.
  Registry().Clear();
}

HandlerLookup GetZorvMessageHandler(const std::string& id) {
  return Registry().GetZorvMessageHandler(id);
}

}  // namespace tolvane::core::zorv

/*
 * Keeps the process-wide table of running transfers and the operations that act on all of it.
 */
#include "core/transfer/manager.hpp"

#include <fmt/format.h>

#include "core/zorv/manager.hpp"
#include "platform/log/logger.hpp"

namespace tolvane::core::transfer {

ControllerLookup Manager::GetTransferController(const std::string& id) const {
  // The error text is formatted only on a miss; a hit leaves it empty.
  if (auto found = Find(id)) return ControllerLookup{std::move(found), {}};
  return ControllerLookup{
      std::nullopt, fmt::format("Transfer controller not registered with transferID ({})", id)};
}

Manager& Registry() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static Manager registry;
  return registry;
}

void InitTransferManager() {
  log::info("Initializing Tolvane Transfer Manager");
  // Drops every registration, so it must run before the first transfer registers.
  Registry().Clear();
}

std::size_t AbortAll() {
  std::size_t count = 0;
  for (const Controller& controller : Registry().All()) {
    // A controller without an active side is skipped and not counted.
    if (auto active = controller.Active()) {
      active->Abort();
      ++count;
    }
  }
  return count;
}

ControllerLookup GetTransferController(const std::string& id) {
  return Registry().GetTransferController(id);
}

void LogRegistrySizes() {
  log::debug("Transfer registries hold {} controllers and {} management handlers",
             Registry().Size(), zorv::Registry().Size());
}

}  // namespace tolvane::core::transfer

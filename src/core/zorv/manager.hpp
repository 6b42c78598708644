// The management registry: transfer id to the TransferController whose queues a management
// connection of that transfer feeds. One per process, guarded by its own lock, held for a single
// lookup, insertion or removal; values are copied out under it.
//
// Registrations are removed by their owners when their transfer ends; see RegistrationTable for
// how registrations under one id stack up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/zorv/handler.hpp"
#include "platform/containers/registration_table.hpp"

namespace tolvane::core::zorv {

// A lookup's outcome: the handler, or no handler and the error text.
struct HandlerLookup {
  std::optional<Handler> handler;
  std::string error;

  explicit operator bool() const { return handler.has_value(); }
};

// Insert, Remove (by SameRegistration), Size, Registrations and Clear come from the table.
class Manager : public containers::RegistrationTable<TransferController> {
 public:
  // The handler registered under `id`, or the error
  // "Zorv Controller not registered with transferID (<id>)".
  HandlerLookup GetZorvMessageHandler(const std::string& id) const;
};

// Removes its registration when it goes; for the registering task's every way out.
using ScopedRegistration = containers::ScopedRegistration<Manager, TransferController>;

// The process-wide registry, created on first use; the initialiser only announces it.
Manager& Registry();

// Start-up initialiser: logs "Initializing Zorv Transfer Manager" and empties the registry.
void InitZorvManager();

// On the process-wide registry.
HandlerLookup GetZorvMessageHandler(const std::string& id);

}  // namespace tolvane::core::zorv

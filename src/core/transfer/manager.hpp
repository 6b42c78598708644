// The transfer controller registry: transfer id to the Controller of the running transfer. One per
// process, guarded by its own lock, held for a single lookup, insertion or removal; values are
// copied out under it.
//
// Each id keeps its live registrations, newest last, and a lookup returns the newest: inserting a
// new registration under a present id replaces the entry for every lookup. Owners remove their
// own registration when their transfer ends, naming it (SameRegistration), so that
//   - a clean-up never removes a newer registration made under the same id, and
//   - the empty id, under which every header-protocol upload registers before its transfer id is
//     known, stays found for as long as any of those uploads runs: each upload removes only its
//     own registration, and the id goes when the last one does.
// An earlier registration hidden by a newer one becomes visible again if the newer one is removed
// first, which is what a transfer that is still running needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/transfer/controller.hpp"
#include "platform/containers/registration_table.hpp"

namespace tolvane::core::transfer {

// A lookup's outcome: the controller, or no controller and the error text.
struct ControllerLookup {
  std::optional<Controller> controller;
  std::string error;

  explicit operator bool() const { return controller.has_value(); }
};

// Insert, Remove (by SameRegistration), Size, Registrations and Clear come from the table.
class Manager : public containers::RegistrationTable<Controller> {
 public:
  // The newest registration under `id`, or the error
  // "Transfer controller not registered with transferID (<id>)".
  ControllerLookup GetTransferController(const std::string& id) const;
};

// Removes its registration when it goes; for the registering task's every way out.
using ScopedRegistration = containers::ScopedRegistration<Manager, Controller>;

// The process-wide registry, created on first use; the initialiser only announces it.
Manager& Registry();

// Start-up initialiser: logs "Initializing Tolvane Transfer Manager" and empties the registry.
void InitTransferManager();

// Kills the transfer client of every registered transfer (DirectionController::Abort); their
// tasks then end as on a failed transfer client. For the end of the process, once the drain is
// over. Returns how many transfers were registered.
std::size_t AbortAll();

// On the process-wide registry.
ControllerLookup GetTransferController(const std::string& id);

// A debug entry with the sizes of both registries, after a transfer took its registrations back.
void LogRegistrySizes();

}  // namespace tolvane::core::transfer

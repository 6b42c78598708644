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

#include "core/util/common/registration_table.hpp"
#include "core/zorv/handler.hpp"

namespace tolvane::core::zorv {

// A lookup's outcome: the handler, or no handler and the error text.
struct HandlerLookup {
  std::optional<Handler> handler;
  std::string error;

  explicit operator bool() const { return handler.has_value(); }
};

class Manager {
 public:
  // Registers the controller under `id` (exact text, the empty text included) as the newest.
  void Insert(const std::string& id, TransferController controller);
  // The handler registered under `id`, or the error
  // "Zorv Controller not registered with transferID (<id>)".
  HandlerLookup GetZorvMessageHandler(const std::string& id) const;
  // Removes `expected`'s registration under `id` (SameRegistration); whether it was there.
  bool Remove(const std::string& id, const TransferController& expected);
  std::size_t Size() const;
  void Clear();

 private:
  struct Same {
    bool operator()(const TransferController& a, const TransferController& b) const {
      return SameRegistration(a, b);
    }
  };
  util::RegistrationTable<TransferController, Same> table_;
};

// Removes its registration when it goes; for the registering task's every way out.
using ScopedRegistration = util::ScopedRegistration<Manager, TransferController>;

// The process-wide registry, created on first use; the initialiser only announces it.
Manager& Registry();

// Start-up initialiser: logs "Initializing Zorv Transfer Manager" and empties the registry.
void InitZorvManager();

// On the process-wide registry.
HandlerLookup GetZorvMessageHandler(const std::string& id);

}  // namespace tolvane::core::zorv

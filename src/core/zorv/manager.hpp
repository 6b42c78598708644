// The management registry: transfer id to the TransferController whose queues a management
// connection of that transfer feeds. One per process, guarded by its own lock, held for a single
// lookup, insertion or removal; values are copied out under it.
//
// Registrations are removed by their owners when their transfer ends. A removal names the
// registration it removes, so that a transfer registered later under the same id (which replaced
// the earlier entry) is not removed by the clean-up of the earlier one.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
  // Puts the controller under `id` (exact text, the empty text included), replacing any earlier
  // registration.
  void Insert(const std::string& id, TransferController controller);
  // The handler registered under `id`, or the error
  // "Zorv Controller not registered with transferID (<id>)".
  HandlerLookup GetZorvMessageHandler(const std::string& id) const;
  // Removes the entry under `id` only when it is still `expected` (SameRegistration); returns
  // whether it did.
  bool Remove(const std::string& id, const TransferController& expected);
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TransferController> entries_;
};

// Removes its registration when it goes; for the registering task's every way out.
class ScopedRegistration {
 public:
  ScopedRegistration(Manager& manager, std::string id, TransferController controller);
  ~ScopedRegistration();
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  Manager& manager_;
  std::string id_;
  TransferController controller_;
};

// The process-wide registry, created on first use; the initialiser only announces it.
Manager& Registry();

// Start-up initialiser: logs "Initializing Zorv Transfer Manager" and empties the registry.
void InitZorvManager();

// On the process-wide registry.
HandlerLookup GetZorvMessageHandler(const std::string& id);

}  // namespace tolvane::core::zorv

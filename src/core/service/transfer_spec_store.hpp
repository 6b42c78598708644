// The store of submitted transfer specs, the rule that picks a spec's identifier, and the check
// of a spec's remote host against the authorised transfer nodes.
//
// A download is submitted in one request and run in a later one; between the two its spec waits
// here under its identifier. The store is process-wide, unbounded and kept in memory only: an
// entry leaves when the download endpoint fetches it, or with the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/transfer_spec.hpp"

namespace tolvane::core::service {

// Every operation holds the one lock for its whole duration; lookups hand out copies, so nobody
// holds a reference into the map once the lock is released.
class TransferSpecStore {
 public:
  // Stores the spec under `id`, replacing any spec stored under it. The caller has set the
  // spec's ID to `id`.
  void Insert(const std::string& id, models::TransferSpec spec);
  // A copy of the spec stored under exactly `id`; the entry stays.
  std::optional<models::TransferSpec> Find(const std::string& id) const;
  // Removes the entry; a missing one is no error.
  void Remove(const std::string& id);
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, models::TransferSpec> specs_;
};

// The process-wide store.
TransferSpecStore& Store();

// Start-up initialiser: logs "Initializing TransferSpec Store" and leaves the store empty.
void InitTransferSpecStore();

// Inserts into the process-wide store.
void AddTransferSpec(const std::string& id, models::TransferSpec spec);

// A copy of the stored spec; a ResourceNotFoundError "Invalid TransferID (<id>). Not Found."
// (TRANSFER_SPEC_ERR) when there is none.
models::TransferSpec GetTransferSpecByID(const std::string& id);

void RemoveTransferSpec(const std::string& id);

// tags.kestil.xfer_id when the tags carry it as a non-empty text (member names compared
// exactly), otherwise a new random UUID. The spec's own ID is not consulted.
std::string GetTransferSpecID(const models::TransferSpec& spec);

// Whether the spec's remote host is authorised by TransferConfig.AuthorizedOLVONodes.
bool AuthorizedOLVONodes(const models::TransferSpec& spec);

// The same against the given patterns, in order: "*" authorises every host; any other pattern is
// an RE2 expression searched for anywhere in the host (unanchored, case-sensitive), compiled
// afresh at each call. A pattern that does not compile is logged and skipped. No patterns: false.
bool AuthorizedOLVONodes(const models::TransferSpec& spec,
                         const std::vector<std::string>& patterns);

}  // namespace tolvane::core::service

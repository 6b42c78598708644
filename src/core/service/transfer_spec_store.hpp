// The store of submitted transfer specs, the rule that picks a spec's identifier, and the check
// of a spec's remote host against the authorised transfer nodes.
//
// A download is submitted in one request and run in a later one; between the two its spec waits
// here under its identifier. By default the store is process-wide, unbounded and kept in memory
// only: an entry leaves when the download endpoint fetches it, or with the process. Gateways
// behind one load balancer share Redis instead (spec_store.hpp, store.md).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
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
  // The spec, removed in the same step.
  std::optional<models::TransferSpec> Take(const std::string& id);
  // Removes the entry; a missing one is no error.
  void Remove(const std::string& id);
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, models::TransferSpec> specs_;
};

// The process's own map: the memory store's entries.
TransferSpecStore& Store();

class SpecStore;

// The store that submissions and downloads use: the memory store, unless ConnectSpecStore chose
// Redis from the configuration.
std::shared_ptr<SpecStore> ActiveStore();
// Tests: runs with the given store until the next call (nullptr: the memory store again).
void UseSpecStore(std::shared_ptr<SpecStore> store);

// Start-up initialiser: logs "Initializing TransferSpec Store" and leaves the store empty.
void InitTransferSpecStore();

// Connects the store that TransferConfig names (transferconfig.store): nothing to do for memory;
// for redis, a client on the I/O context that pings Redis from the background (start-up does not
// wait for it). ReleaseSpecStore drops it before the I/O context goes.
void ConnectSpecStore(boost::asio::io_context& ioc);
void ReleaseSpecStore();

// Inserts into the active store.
boost::asio::awaitable<void> AddTransferSpec(const std::string& id, models::TransferSpec spec);

// A copy of the stored spec; a ResourceNotFoundError "Invalid TransferID (<id>). Not Found."
// (TRANSFER_SPEC_ERR) when there is none.
boost::asio::awaitable<models::TransferSpec> GetTransferSpecByID(const std::string& id);

// The same, removing the entry in the same step: the download's fetch, which serves an id once.
boost::asio::awaitable<models::TransferSpec> TakeTransferSpecByID(const std::string& id);

boost::asio::awaitable<void> RemoveTransferSpec(const std::string& id);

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

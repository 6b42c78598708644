/*
 * Each operation forwards to the process's shared map and returns without suspending, so the map's
 * own lock is the only synchronisation. An awaitable runs only when awaited, so the referenced
 * arguments must live until then.
 */
#include "core/service/spec_store.hpp"

namespace tolvane::core::service {

boost::asio::awaitable<void> MemorySpecStore::insert(const std::string& id,
                                                     const models::TransferSpec& spec) {
  map_.Insert(id, spec);
  co_return;
}

boost::asio::awaitable<std::optional<models::TransferSpec>> MemorySpecStore::find(
    const std::string& id) {
  co_return map_.Find(id);
}

boost::asio::awaitable<std::optional<models::TransferSpec>> MemorySpecStore::take(
    const std::string& id) {
  co_return map_.Take(id);
}

boost::asio::awaitable<void> MemorySpecStore::remove(const std::string& id) {
  map_.Remove(id);
  co_return;
}

}  // namespace tolvane::core::service

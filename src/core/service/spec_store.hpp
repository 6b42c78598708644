// Where submitted transfer specs wait for their download, behind one interface: the process's
// own memory (the default), or Redis, which several gateways share (redis_spec_store.hpp).
// Every operation may complete later; a store that cannot be reached fails with a ServiceError
// that the API answers with 503.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/service/transfer_spec_store.hpp"
#include "models/transfer_spec.hpp"

namespace tolvane::core::service {

class SpecStore {
 public:
  virtual ~SpecStore() = default;
  // Stores the spec under `id`, replacing any spec stored under it.
  virtual boost::asio::awaitable<void> insert(const std::string& id,
                                              const models::TransferSpec& spec) = 0;
  // A copy of the spec stored under exactly `id`; the entry stays.
  virtual boost::asio::awaitable<std::optional<models::TransferSpec>> find(
      const std::string& id) = 0;
  // The spec, removed in the same step: of callers racing for one id, one gets it.
  virtual boost::asio::awaitable<std::optional<models::TransferSpec>> take(
      const std::string& id) = 0;
  // Removes the entry; a missing one is no error.
  virtual boost::asio::awaitable<void> remove(const std::string& id) = 0;
};

// The process's own map (Store()), complete at once.
class MemorySpecStore final : public SpecStore {
 public:
  explicit MemorySpecStore(TransferSpecStore& map) : map_(map) {}
  boost::asio::awaitable<void> insert(const std::string& id,
                                      const models::TransferSpec& spec) override;
  boost::asio::awaitable<std::optional<models::TransferSpec>> find(const std::string& id) override;
  boost::asio::awaitable<std::optional<models::TransferSpec>> take(const std::string& id) override;
  boost::asio::awaitable<void> remove(const std::string& id) override;

 private:
  TransferSpecStore& map_;
};

}  // namespace tolvane::core::service

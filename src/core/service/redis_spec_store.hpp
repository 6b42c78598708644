// Transfer specs in Redis, shared by every gateway that names the same server and prefix: a spec
// is stored as the JSON of its record under prefix + id, with an expiry when a lifetime is set,
// and the download takes it with GETDEL, so that of two gateways racing for one id one serves it.
// The secret fields are sealed with the cluster's key before they leave the process
// (crypto/secret_box.hpp), bound to the spec's id and remote host. What is shared and what is not:
// store.md beside this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/service/spec_store.hpp"
#include "platform/crypto/secret_box.hpp"
#include "platform/redis/client.hpp"

namespace tolvane::core::service {

class RedisSpecStore final : public SpecStore {
 public:
  // ttlSeconds: how long an unfetched spec lives; 0 for ever.
  RedisSpecStore(std::shared_ptr<redis::Client> client, std::string prefix, std::int64_t ttlSeconds,
                 crypto::SecretBox secrets);

  boost::asio::awaitable<void> insert(const std::string& id,
                                      const models::TransferSpec& spec) override;
  boost::asio::awaitable<std::optional<models::TransferSpec>> find(const std::string& id) override;
  boost::asio::awaitable<std::optional<models::TransferSpec>> take(const std::string& id) override;
  boost::asio::awaitable<void> remove(const std::string& id) override;

  // The stored form, and back (a ServiceError when the value is not a spec of ours).
  std::string encode(const std::string& id, const models::TransferSpec& spec) const;
  models::TransferSpec decode(const std::string& id, const std::string& value) const;

 private:
  boost::asio::awaitable<redis::Reply> run(std::vector<std::string> args, const char* what);
  boost::asio::awaitable<std::optional<models::TransferSpec>> fetch(const char* command,
                                                                    const std::string& id);

  std::shared_ptr<redis::Client> client_;
  std::string prefix_;
  std::int64_t ttlSeconds_;
  crypto::SecretBox secrets_;
};

}  // namespace tolvane::core::service

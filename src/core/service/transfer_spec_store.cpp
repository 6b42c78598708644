/*
 * Keeps submitted specs in a mutex-guarded map and routes the coroutine functions to whichever
 * store is active. The active pointer starts null, which means the memory store over the process's
 * map; ConnectSpecStore swaps in Redis when configured, and ReleaseSpecStore sets the pointer back
 * to null. A submission passes its identifier to AddTransferSpec, and a later request reads the
 * spec or takes it, with a miss raised as an exception. Host authorisation is separate and touches
 * no store.
 */
#include "core/service/transfer_spec_store.hpp"

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/service/redis_spec_store.hpp"
#include "core/service/spec_store.hpp"
#include "core/service/uuid.hpp"
#include "models/message_codes.hpp"
#include "platform/crypto/secret_box.hpp"
#include "platform/log/logger.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/url.hpp"

namespace tolvane::core::service {

void TransferSpecStore::Insert(const std::string& id, models::TransferSpec spec) {
  std::lock_guard lock(mutex_);
  specs_.insert_or_assign(id, std::move(spec));
}

std::optional<models::TransferSpec> TransferSpecStore::Find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = specs_.find(id);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::optional<models::TransferSpec> TransferSpecStore::Take(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Unlinking the node under the lock lets one racing caller own it; the spec is then moved out
  // instead of copied, and the emptied node is freed on return.
  auto node = specs_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void TransferSpecStore::Remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  specs_.erase(id);
}

std::size_t TransferSpecStore::Size() const {
  std::lock_guard lock(mutex_);
  return specs_.size();
}

void TransferSpecStore::Clear() {
  std::lock_guard lock(mutex_);
  specs_.clear();
}

namespace {
// Created before main runs, so that a request can never meet a missing store; the start-up
// initialiser only announces it.
TransferSpecStore& processStore() {
  static TransferSpecStore store;
  return store;
}
}  // namespace

TransferSpecStore& Store() {
  return processStore();
}

void InitTransferSpecStore() {
  log::info("Initializing TransferSpec Store");
  processStore().Clear();
}

namespace {

// Guards only the pointer to the active store, not the store's operations, which may suspend and
// so must not run under this lock.
std::mutex activeMutex;
std::shared_ptr<SpecStore>& activeStore() {
  static std::shared_ptr<SpecStore> store;
  return store;
}

std::shared_ptr<SpecStore> memoryStore() {
  // Wraps the same map that Store() returns, so specs held in memory are still there after a
  // switch to another store and back.
  static const auto store = std::make_shared<MemorySpecStore>(processStore());
  return store;
}

[[noreturn]] void notFound(const std::string& id) {
  std::string text = "Invalid TransferID (" + id + "). Not Found.";
  throw errors::ResourceNotFoundError(text, text,
                                      std::string(models::constants::TRANSFER_SPEC_ERR));
}

}  // namespace

// Hands out a shared pointer, so a store replaced in the middle of an operation stays alive until
// that operation lets go of it.
std::shared_ptr<SpecStore> ActiveStore() {
  std::lock_guard lock(activeMutex);
  if (!activeStore()) return memoryStore();
  return activeStore();
}

void UseSpecStore(std::shared_ptr<SpecStore> store) {
  std::lock_guard lock(activeMutex);
  // The previous store loses this reference while the lock is held. If it was the last one, its
  // destructor runs here and must not call ActiveStore or UseSpecStore, since the mutex is not
  // recursive.
  activeStore() = std::move(store);
}

void ConnectSpecStore(boost::asio::io_context& ioc) {
  const auto& c = config::GatewayConfiguration.TransferConfig;
  // Compared exactly: with any other value the active pointer stays as it was.
  if (c.Store != "redis") return;
  std::string complaint;
  auto url = redis::parseUrl(c.RedisURL, complaint);
  auto secrets = crypto::SecretBox::fromHex(c.RedisSecretKey);
  if (!url || !secrets) return;  // refused by the start-up checks before this
  redis::ClientOptions options;
  options.poolSize = static_cast<std::size_t>(c.RedisPoolSize);
  options.commandTimeout = std::chrono::milliseconds(c.RedisCommandTimeout);
  options.tlsCaFile = c.RedisTLSCAFile;
  auto client = std::make_shared<redis::Client>(ioc, std::move(*url), options);
  log::info("Transfer spec store: Redis at {}, keys {}*, unfetched specs kept {}", client->where(),
            c.RedisKeyPrefix,
            c.TransferSpecTTL > 0 ? std::to_string(c.TransferSpecTTL) + " s" : "for ever");
  client->probeInBackground();
  UseSpecStore(
      std::make_shared<RedisSpecStore>(client, c.RedisKeyPrefix, c.TransferSpecTTL, *secrets));
}

void ReleaseSpecStore() {
  UseSpecStore(nullptr);
}

boost::asio::awaitable<void> AddTransferSpec(const std::string& id, models::TransferSpec spec) {
  // Overwrites whatever ID the spec arrived with, which meets the map's precondition that the key
  // and the spec's ID agree.
  spec.ID = id;
  // The temporary store pointer lives to the end of the full expression, across the suspension,
  // and the spec lives in this coroutine's frame, so both outlast the insert.
  co_await ActiveStore()->insert(id, spec);
}

boost::asio::awaitable<models::TransferSpec> GetTransferSpecByID(const std::string& id) {
  auto spec = co_await ActiveStore()->find(id);
  if (!spec) notFound(id);
  co_return std::move(*spec);
}

boost::asio::awaitable<models::TransferSpec> TakeTransferSpecByID(const std::string& id) {
  auto spec = co_await ActiveStore()->take(id);
  // notFound never returns, so the dereference below is reached only with a value.
  if (!spec) notFound(id);
  co_return std::move(*spec);
}

boost::asio::awaitable<void> RemoveTransferSpec(const std::string& id) {
  co_await ActiveStore()->remove(id);
}

std::string GetTransferSpecID(const models::TransferSpec& spec) {
  const boost::json::value& tags = spec.Tags.get();
  if (const auto* object = tags.if_object()) {
    if (const auto* kestil = object->if_contains("kestil"); kestil && kestil->is_object()) {
      const auto* id = kestil->get_object().if_contains("xfer_id");
      // A wrong type at any level falls through to a fresh UUID instead of failing:
      // {"kestil":{"xfer_id":"a1"}} gives a1, while an xfer_id of 7 or "" gives a random one. In
      // that case two calls for one spec differ, so the caller must keep the first result.
      if (id && id->is_string() && !id->get_string().empty()) {
        return std::string(id->get_string());
      }
    }
  }
  return NewUUID();
}

bool AuthorizedOLVONodes(const models::TransferSpec& spec) {
  return AuthorizedOLVONodes(spec, config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes);
}

bool AuthorizedOLVONodes(const models::TransferSpec& spec,
                         const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    // Tested before compiling, because a lone star is not a valid RE2 expression and would be
    // skipped as a bad pattern.
    if (pattern == "*") return true;
    // Quiet: a bad pattern is reported below, once, in our own log format.
    RE2 expression(pattern, RE2::Quiet);
    if (!expression.ok()) {
      log::warning(
          "Invalid regex in transferconfig.authorized_olvo_nodes. Authorized value found ({}) "
          "comparing to olvo node ({})",
          pattern, spec.RemoteHost);
      continue;
    }
    // The search is unanchored: node1 also matches the host node12, while ^node1$ matches node1
    // alone.
    if (RE2::PartialMatch(spec.RemoteHost, expression)) return true;
  }
  return false;
}

}  // namespace tolvane::core::service

#include "core/service/transfer_spec_store.hpp"

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/service/uuid.hpp"
#include "models/message_codes.hpp"
#include "platform/log/logger.hpp"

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

void AddTransferSpec(const std::string& id, models::TransferSpec spec) {
  Store().Insert(id, std::move(spec));
}

models::TransferSpec GetTransferSpecByID(const std::string& id) {
  if (auto spec = Store().Find(id)) return std::move(*spec);
  std::string text = "Invalid TransferID (" + id + "). Not Found.";
  throw errors::ResourceNotFoundError(text, text,
                                      std::string(models::constants::TRANSFER_SPEC_ERR));
}

void RemoveTransferSpec(const std::string& id) {
  Store().Remove(id);
}

std::string GetTransferSpecID(const models::TransferSpec& spec) {
  const boost::json::value& tags = spec.Tags.get();
  if (const auto* object = tags.if_object()) {
    if (const auto* kestil = object->if_contains("kestil"); kestil && kestil->is_object()) {
      const auto* id = kestil->get_object().if_contains("xfer_id");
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
    if (RE2::PartialMatch(spec.RemoteHost, expression)) return true;
  }
  return false;
}

}  // namespace tolvane::core::service

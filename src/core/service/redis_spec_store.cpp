/*
 * Keeps transfer specs as JSON strings in Redis, with the secret fields sealed. insert encodes a
 * spec and stores it; find and take share fetch, which reads the value and decodes it, opening the
 * secrets again. Each command goes through run, which turns connection failures and error replies
 * into ServiceError, so the callers handle only successful replies. encode and decode must agree
 * on the mark, the label and the field names, or stored specs become unreadable.
 */
#include "core/service/redis_spec_store.hpp"

#include <fmt/format.h>

#include "core/errors/gateway_error.hpp"
#include "models/message_codes.hpp"
#include "models/transfer_spec_json.hpp"

namespace tolvane::core::service {

namespace {

namespace constants = models::constants;

// Sealed secrets carry this mark, so that a value is never taken for a sealed one by mistake.
constexpr std::string_view kSealed = "sealed:";

// Returns a pointer into the given spec, or null for a key that names no secret. decode
// dereferences the result unchecked, so each key in its list needs a branch here.
std::string* secretField(models::TransferSpec& spec, std::string_view key) {
  if (key == "token") return &spec.Token;
  if (key == "remote_password") return &spec.RemotePassword;
  if (key == "content_protection_passphrase") return &spec.ContentProtectionPassphrase;
  return nullptr;
}

// A sealed secret opens only in the spec it was stored with: the same id, the same remote host
// (a secret copied into a spec for another host is refused, not sent there).
std::string secretLabel(const std::string& id, const std::string& host, std::string_view key) {
  // Sealing and opening must build the same text, so changing this format makes secrets already
  // stored unreadable. Id "a", host "h" and key "token" give "a", "h" and "token" on three lines.
  return id + '\n' + host + '\n' + std::string(key);
}

}  // namespace

RedisSpecStore::RedisSpecStore(std::shared_ptr<redis::Client> client, std::string prefix,
                               std::int64_t ttlSeconds, crypto::SecretBox secrets)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      ttlSeconds_(ttlSeconds),
      secrets_(secrets) {}

std::string RedisSpecStore::encode(const std::string& id, const models::TransferSpec& spec) const {
  return models::transferSpecToJson(spec, [&](std::string_view key, std::string_view value) {
    return std::string(kSealed) + secrets_.seal(secretLabel(id, spec.RemoteHost, key), value);
  });
}

models::TransferSpec RedisSpecStore::decode(const std::string& id, const std::string& value) const {
  // Builds the error without throwing it, so that each call site has a visible throw. The first
  // text carries the id and the reason, the second is fixed.
  auto unreadable = [&id](std::string_view why) {
    const std::string text =
        fmt::format("Transfer spec stored for TransferID ({}) cannot be read: {}", id, why);
    return errors::ServiceError(text, "Invalid Transfer Spec found in the transfer spec store",
                                std::string(constants::TRANSFER_SPEC_ERR));
  };
  models::TransferSpec spec;
  try {
    spec = models::readTransferSpec(value);
  } catch (const models::JsonReadError& e) {
    throw unreadable(e.what());
  }
  for (std::string_view key : {"token", "remote_password", "content_protection_passphrase"}) {
    std::string& field = *secretField(spec, key);
    // An empty field means the spec has no such secret, so there is nothing to open.
    if (field.empty()) continue;
    std::optional<std::string> plain;
    // A value without the mark leaves `plain` empty and is refused below just like one that fails
    // to open; an unsealed secret is never accepted as it stands.
    if (std::string_view(field).starts_with(kSealed)) {
      // The host comes from the stored value itself, so an edited remote host changes the label
      // and the secret no longer opens.
      plain = secrets_.open(secretLabel(id, spec.RemoteHost, key),
                            std::string_view(field).substr(kSealed.size()));
    }
    if (!plain) {
      throw unreadable(
          fmt::format("its {} was not sealed for this id and host with this gateway's key", key));
    }
    field = std::move(*plain);
  }
  // The store decides the id: a value copied under another key still runs as its key says.
  spec.ID = id;
  return spec;
}

// `what` is the participle that ends the display message, such as "stored" or "read".
boost::asio::awaitable<redis::Reply> RedisSpecStore::run(std::vector<std::string> args,
                                                         const char* what) {
  redis::Reply reply;
  try {
    reply = co_await client_->command(std::move(args));
  } catch (const redis::Error& e) {
    throw errors::ServiceError(e.what(),
                               fmt::format("Transfer spec store (Redis at {}) is unavailable. "
                                           "The transfer spec could not be {}",
                                           client_->where(), what),
                               std::string(constants::STORE_UNAVAILABLE))
        .MarkUnavailable();
  }
  // Must come before the general error check. The server works but the key holds another type,
  // such as a list, so this is reported as an invalid spec and not marked as unavailable.
  if (reply.type == redis::Reply::Type::error && reply.text.starts_with("WRONGTYPE")) {
    throw errors::ServiceError("Redis answered: " + reply.text,
                               "Invalid Transfer Spec found in the transfer spec store",
                               std::string(constants::TRANSFER_SPEC_ERR));
  }
  if (reply.type == redis::Reply::Type::error) {
    throw errors::ServiceError(
        "Redis answered: " + reply.text,
        fmt::format("Transfer spec store (Redis at {}) refused the command. The transfer spec "
                    "could not be {}",
                    client_->where(), what),
        std::string(constants::STORE_UNAVAILABLE))
        .MarkUnavailable();
  }
  co_return reply;
}

// The coroutine keeps `id` and `spec` by reference, so the caller must keep both alive until it
// has been awaited to its end.
boost::asio::awaitable<void> RedisSpecStore::insert(const std::string& id,
                                                    const models::TransferSpec& spec) {
  // SET replaces whatever the key held, including its expiry, so storing an id again starts its
  // lifetime anew.
  std::vector<std::string> args{"SET", prefix_ + id, encode(id, spec)};
  // A lifetime of 3600 appends EX 3600, counted in seconds; zero or less appends nothing and the
  // key does not expire.
  if (ttlSeconds_ > 0) {
    args.push_back("EX");
    args.push_back(std::to_string(ttlSeconds_));
  }
  co_await run(std::move(args), "stored");
}

boost::asio::awaitable<std::optional<models::TransferSpec>> RedisSpecStore::fetch(
    const char* command, const std::string& id) {
  std::vector<std::string> args{command, prefix_ + id};
  const redis::Reply reply = co_await run(std::move(args), "read");
  // Nil means that the key is absent, be it never stored, expired or already taken; that is an
  // ordinary result, not an error.
  if (reply.type == redis::Reply::Type::nil) co_return std::nullopt;
  if (reply.type != redis::Reply::Type::string) {
    throw errors::ServiceError(
        fmt::format("Transfer spec stored for TransferID ({}) cannot be read: the key holds no "
                    "string",
                    id),
        "Invalid Transfer Spec found in the transfer spec store",
        std::string(constants::TRANSFER_SPEC_ERR));
  }
  // With GETDEL the key is already gone here, so a spec that fails to decode cannot be fetched a
  // second time.
  co_return decode(id, reply.text);
}

boost::asio::awaitable<std::optional<models::TransferSpec>> RedisSpecStore::find(
    const std::string& id) {
  co_return co_await fetch("GET", id);
}

boost::asio::awaitable<std::optional<models::TransferSpec>> RedisSpecStore::take(
    const std::string& id) {
  // Redis reads and deletes in one step; a GET followed by a DEL would let two gateways both read
  // the spec.
  co_return co_await fetch("GETDEL", id);
}

boost::asio::awaitable<void> RedisSpecStore::remove(const std::string& id) {
  std::vector<std::string> args{"DEL", prefix_ + id};
  // DEL answers with the number of keys removed, and 0 is not an error, so removing an absent id
  // succeeds.
  co_await run(std::move(args), "removed");
}

}  // namespace tolvane::core::service

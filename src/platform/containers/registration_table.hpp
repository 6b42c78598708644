// Registrations by transfer id (exact text, the empty text included) under one lock held for a
// single operation; values are copied out under it.
//
// Each id keeps its live registrations, newest last, and a lookup sees the newest: inserting under
// a present id replaces the entry for every lookup. Owners remove their own registration, named by
// `Same` (by default the value type's SameRegistration, found by argument-dependent lookup), so
// a clean-up never removes a newer registration made under the same id, and an id under
// which several transfers register (the empty id of header-protocol uploads) stays found until the
// last of them is removed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::containers {

struct SameByRegistration {
  template <class Value>
  bool operator()(const Value& a, const Value& b) const {
    return SameRegistration(a, b);
  }
};

// The registries derive from it and add their lookup by id, built on Find.
template <class Value, class Same = SameByRegistration>
class RegistrationTable {
 public:
  // Registers `value` as the newest under `id`; a registration that is already there (an updated
  // copy) is replaced.
  void Insert(const std::string& id, Value value) {
    std::lock_guard lock(mutex_);
    auto& live = entries_[id];
    std::erase_if(live, [&](const Value& v) { return Same{}(v, value); });
    live.push_back(std::move(value));
  }

  // The newest registration under `id`.
  std::optional<Value> Find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.back();
  }

  // Removes `expected`'s registration under `id`, leaving every other; whether it was there.
  bool Remove(const std::string& id, const Value& expected) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    auto& live = it->second;
    auto same =
        std::find_if(live.begin(), live.end(), [&](const Value& v) { return Same{}(v, expected); });
    if (same == live.end()) return false;
    live.erase(same);
    // An id is present only while it has a registration, so lookups never meet an empty list.
    if (live.empty()) entries_.erase(it);
    return true;
  }

  // Ids with at least one registration.
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Live registrations under `id`.
  std::size_t Registrations(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? 0 : it->second.size();
  }

  // Every registration, in no particular order (one registered under two ids comes twice).
  std::vector<Value> All() const {
    std::lock_guard lock(mutex_);
    std::vector<Value> all;
    for (const auto& [id, live] : entries_) all.insert(all.end(), live.begin(), live.end());
    return all;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Value>> entries_;
};

// Holds one registration in a registry (anything with Insert and Remove by id and value) for as
// long as it lives; for the registering task's every way out.
template <class Registry, class Value>
class ScopedRegistration {
 public:
  ScopedRegistration(Registry& registry, std::string id, Value value)
      : registry_(registry), id_(std::move(id)), value_(std::move(value)) {
    registry_.Insert(id_, value_);
  }
  ~ScopedRegistration() { registry_.Remove(id_, value_); }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  Registry& registry_;
  std::string id_;
  Value value_;
};

}  // namespace tolvane::containers

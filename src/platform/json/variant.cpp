/*
 * Holds an optional JSON value on the heap, where a null pointer means absent. Readers go through
 * get(), which substitutes a shared null, so absent and stored null look the same to toJson() and
 * comparison; emplace() allocates when nothing is held.
 */
#include "platform/json/variant.hpp"

#include <boost/json/value.hpp>

#include "platform/json/value_writer.hpp"

namespace tolvane::json {

namespace {
const boost::json::value& nullValue() {
  // One lasting constant, so that get() can return a reference even when there is no value.
  static const boost::json::value null;
  return null;
}
}  // namespace

Variant::Variant() noexcept = default;
Variant::Variant(const boost::json::value& value)
    : value_(std::make_unique<boost::json::value>(value)) {}
Variant::Variant(boost::json::value&& value)
    : value_(std::make_unique<boost::json::value>(std::move(value))) {}
Variant::Variant(const Variant& other)
    : value_(other.value_ ? std::make_unique<boost::json::value>(*other.value_) : nullptr) {}
Variant::Variant(Variant&& other) noexcept = default;
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is built before the old value is released, so a failed allocation leaves this
    // variant unchanged.
    value_ = other.value_ ? std::make_unique<boost::json::value>(*other.value_) : nullptr;
  }
  return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept = default;
Variant::~Variant() = default;

bool Variant::isNull() const {
  return !value_ || value_->is_null();
}

const boost::json::value& Variant::get() const {
  return value_ ? *value_ : nullValue();
}

boost::json::value& Variant::emplace() {
  if (!value_) value_ = std::make_unique<boost::json::value>();
  return *value_;
}

void Variant::reset() noexcept {
  value_.reset();
}

std::string Variant::toJson(Options options) const {
  return json::toJson(get(), options);
}

bool operator==(const Variant& a, const Variant& b) {
  return a.get() == b.get();
}

}  // namespace tolvane::json

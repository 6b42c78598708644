// A field that may hold any JSON value the client sent, with value semantics: copying a record
// copies its variant. The DOM type stays out of this header so that records holding a variant
// can be included everywhere; code that inspects or changes the value includes
// <boost/json/value.hpp> in its .cpp and works on get() / emplace().
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>

#include "platform/json/writer.hpp"

namespace tolvane::json {

class Variant {
 public:
  Variant() noexcept;  // absent, which reads and writes as JSON null
  explicit Variant(const boost::json::value& value);
  explicit Variant(boost::json::value&& value);
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Absent or JSON null.
  bool isNull() const;
  // The value; JSON null when absent.
  const boost::json::value& get() const;
  // The value for changing it in place; an absent variant becomes JSON null first.
  boost::json::value& emplace();
  void reset() noexcept;

  // Compact JSON with object members in ascending byte order of their keys; "null" when absent.
  // Throws std::invalid_argument for a NaN or infinite number.
  std::string toJson(Options options = {}) const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  std::unique_ptr<boost::json::value> value_;
};

}  // namespace tolvane::json

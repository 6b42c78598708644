/*
 * Turns the values of errc into readable text through an error category, which make_error_code
 * pairs with the number in each error code.
 */
#include "platform/process/error.hpp"

#include <string>

namespace tolvane::process {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "process"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::not_started:
        return "process not started";
      case errc::already_started:
        return "process already started";
      case errc::already_finished:
        return "process already finished";
      case errc::draining:
        return "pipe is being drained";
    }
    return "unknown process error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // One shared instance matters: Boost compares categories like this one by address, so codes from
  // two instances would never be equal.
  static const Category instance;
  return instance;
}

}  // namespace tolvane::process

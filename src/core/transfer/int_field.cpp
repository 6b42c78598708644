/*
 * Reads a report field as a number, answering text that does not parse with a warning and -1,
 * which a genuine "-1" also gives.
 */
#include "core/transfer/int_field.hpp"

#include "platform/log/logger.hpp"
#include "platform/text/numbers.hpp"

namespace tolvane::core::transfer {

std::int64_t GetInt46(const std::string& text) {
  std::int64_t value = 0;
  std::string complaint;
  if (!text::parseInt64(text, value, complaint)) {
    log::warning("Error in converting string ({}) to int64. Returning value -1.", text);
    return -1;
  }
  return value;
}

}  // namespace tolvane::core::transfer

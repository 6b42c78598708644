/*
 * Stamps a message with the local time and writes it to standard error, looping over partial
 * writes and giving up on the first error.
 */
#include "platform/log/plain_log.hpp"

#include <time.h>
#include <unistd.h>

#include <string>

namespace tolvane::log {

void plainWrite(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  // The stamp keeps line non-empty even for an empty message, so back() is valid.
  if (line.back() != '\n') line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tolvane::log

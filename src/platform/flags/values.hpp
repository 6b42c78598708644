// Option values that the command line accepts besides plain numbers and texts:
// durations such as 1h30m or 1.5s, and decimal byte sizes such as 1MiB (= 1,000,000 bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::flags {

using Duration = std::chrono::nanoseconds;

// A decimal number with an optional fraction and a unit (ns, us, µs, ms, s, m, h), several of
// which may follow each other, with an optional leading sign; "0" alone needs no unit.
// Returns the complaint on failure.
std::optional<std::string> parseDuration(std::string_view text, Duration& value);

// A number (fraction allowed), an optional blank, an optional unit letter k, m, g, t or p in
// either case multiplying by powers of 1000, optionally "i", optionally "B" or "b".
std::optional<std::string> parseByteSize(std::string_view text, std::uint64_t& value);

// Shortest text that parses back to the same duration, e.g. 1h30m0s, 15s, 0s.
std::string formatDuration(Duration value);

}  // namespace tolvane::flags

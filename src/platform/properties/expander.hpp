// The ${name} expansion engine behind Properties. It walks references with an explicit stack, so
// no input can exhaust the call stack, and memoises every finished name, so shared references
// cost their length once instead of once per path.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::properties::detail {

using Entries = std::map<std::string, std::string, std::less<>>;
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Most names that may be in expansion at once (the outermost key counts).
inline constexpr std::size_t kMaxNesting = 64;
// References may not make a result longer than this (or than its raw text, if that is longer).
inline constexpr std::size_t kMaxExpandedSize = std::size_t{1} << 20;

class Expander {
 public:
  // kLengthOnly runs the same walk and reports the same errors without building the text, which
  // lets a whole file be checked in time and memory linear in its size.
  enum class Mode { kText, kLengthOnly };

  struct Result {
    std::string text;  // empty in kLengthOnly mode
    std::size_t length = 0;
  };

  // Both referents must outlive the Expander. Finished names are memoised for its lifetime, so
  // use one Expander per consistent view of the file and the environment.
  Expander(const Entries& entries, const EnvironmentLookup& environment, Mode mode);

  // The value of `name` (from the file, else the environment) with its references expanded.
  Result expandName(std::string_view name);
  // Arbitrary text with its references expanded.
  Result expandText(std::string_view text);

 private:
  struct Frame;
  struct Memo {
    std::string text;
    std::size_t length = 0;
    std::size_t height = 0;  // names in the longest reference chain from this one, itself included
  };

  Result run(std::vector<Frame>& stack);
  void push(std::vector<Frame>& stack, std::string_view name);
  void append(Frame& frame, std::string_view piece, std::size_t length);

  const Entries* entries_;
  const EnvironmentLookup* environment_;
  Mode mode_;
  std::map<std::string, Memo, std::less<>> memo_;
};

}  // namespace tolvane::properties::detail

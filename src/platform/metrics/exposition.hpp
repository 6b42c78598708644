// Writes the Prometheus text exposition format (version 0.0.4): per metric family a HELP and a
// TYPE line, then its samples, one per line, label values escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::metrics {

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
 public:
  // Starts a family: type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);

  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void head(std::string_view name, std::initializer_list<Label> labels);
  std::string text_;
};

// The content type of the format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A float in the format's notation: the shortest text that reads back as the same value, "+Inf",
// "-Inf" or "NaN".
std::string formatValue(double value);

}  // namespace tolvane::metrics

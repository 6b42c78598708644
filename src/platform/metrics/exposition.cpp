/*
 * Builds metrics text by appending to one string. A caller opens a family, then adds its samples:
 * head writes the name and labels up to the blank, and the sample overloads add the value and line
 * end. Metric names and label keys go in unescaped, so callers must pass valid ones.
 */
#include "platform/metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tolvane::metrics {

namespace {

// Help text needs only backslashes and line ends escaped; label values sit between quotes, so
// quoteToo escapes those as well.
void appendEscaped(std::string& out, std::string_view text, bool quoteToo) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quoteToo) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  // Handled before fmt, which would write inf rather than the +Inf the format expects.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::head(std::string_view name, std::initializer_list<Label> labels) {
  text_ += name;
  // Without labels the braces are left out: hits 3, as against hits{code="200"} 3.
  if (labels.size() == 0) {
    text_ += ' ';
    return;
  }
  text_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += key;
    text_ += "=\"";
    appendEscaped(text_, value, true);
    text_ += '"';
  }
  text_ += "} ";
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  head(name, labels);
  fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
  head(name, labels);
  fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels);
  text_ += formatValue(value);
  text_ += '\n';
}

}  // namespace tolvane::metrics

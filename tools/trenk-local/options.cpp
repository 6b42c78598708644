/*
 * Turns the argument list into an Options value or throws UsageError at the first thing it cannot
 * accept. parseOptions walks the arguments once: flags are set on the spot, options with a value
 * go through takesValue and then applyValue, and the rest is collected as positionals. Those are
 * interpreted last, by applyPositionals, because their meaning depends on --mode, which may stand
 * anywhere on the line. The small checkers put the option's name into their message, so the user
 * sees which argument was refused.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace trenk {
namespace {

constexpr std::string_view kStdioTar = "stdio-tar://";

// Accepts a whole decimal number within min and max, both included. std::from_chars stops at the
// first foreign character, so "12x" is caught by comparing ptr with the end; it also takes no
// leading blank or plus sign, and reports overflow through ec.
std::int64_t parseInt(std::string_view option, std::string_view value, std::int64_t min,
                      std::int64_t max) {
  std::int64_t out = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, out);
  if (value.empty() || ec != std::errc{} || ptr != end || out < min || out > max) {
    throw UsageError("invalid value '" + std::string(value) + "' for " + std::string(option));
  }
  return out;
}

std::uint16_t parsePort(std::string_view option, std::string_view value, std::int64_t min) {
  // The upper bound of 65535 is what keeps this narrowing cast from losing bits.
  return static_cast<std::uint16_t>(parseInt(option, value, min, 65535));
}

void requireOneOf(std::string_view option, const std::string& value,
                  std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    throw UsageError("invalid value '" + value + "' for " + std::string(option));
  }
}

// Has to list the same names as applyValue: a name missing here is refused as unknown, while one
// missing there would have its value dropped without a word.
bool takesValue(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kWithValue = {
      "-M", "-u", "--mode",   "-L",     "-i",     "-c", "--file-crypt", "-O",
      "-m", "-l", "--policy", "--host", "--user", "-P", "--tags64",     "--file-list"};
  return std::find(kWithValue.begin(), kWithValue.end(), name) != kWithValue.end();
}

void applyValue(Options& o, std::string_view name, const std::string& value) {
  if (name == "-M") {
    o.mgmtPort = parsePort(name, value, 1);
  } else if (name == "-u") {
    o.userString = value;
  } else if (name == "--mode") {
    requireOneOf(name, value, {"send", "recv"});
    Mode m = value == "send" ? Mode::Send : Mode::Recv;
    // Repeating the same mode is accepted; only a contradiction is an error.
    if (o.mode && *o.mode != m) throw UsageError("conflicting --mode values");
    o.mode = m;
  } else if (name == "-L") {
    o.logDir = value;
  } else if (name == "-i") {
    o.keyFile = value;
  } else if (name == "-c") {
    requireOneOf(name, value, {"aes-128", "aes-192", "aes-256", "none"});
    o.cipher = value;
  } else if (name == "--file-crypt") {
    requireOneOf(name, value, {"encrypt", "decrypt"});
    o.fileCrypt = value;
  } else if (name == "-O") {
    o.zorvPort = parsePort(name, value, 0);
  } else if (name == "-m") {
    o.minRate = parseInt(name, value, 0, INT64_MAX);
  } else if (name == "-l") {
    // The gateway passes a negative target rate through unchanged; it means no limit here.
    o.targetRate = parseInt(name, value, INT64_MIN, INT64_MAX);
  } else if (name == "--policy") {
    requireOneOf(name, value, {"fixed", "high", "fair", "low"});
    o.policy = value;
  } else if (name == "--host") {
    o.host = value;
  } else if (name == "--user") {
    o.user = value;
  } else if (name == "-P") {
    o.sshPort = parsePort(name, value, 0);
  } else if (name == "--tags64") {
    if (!isBase64(value)) throw UsageError("--tags64 is not valid Base64");
    o.tags64 = value;
  } else if (name == "--file-list") {
    if (value.empty()) throw UsageError("empty value for --file-list");
    o.fileList = value;
  }
}

void applyPositionals(Options& o, std::vector<std::string> pos) {
  if (!o.mode) throw UsageError("--mode send|recv is required");
  if (*o.mode == Mode::Recv) {
    if (pos.empty() || pos.back() != kStdioTar) {
      throw UsageError("recv expects the sources followed by stdio-tar://");
    }
    pos.pop_back();
    // With a file list the positional sources may be absent; runRecv appends the listed ones to
    // those given here.
    if (pos.empty() && o.fileList.empty()) throw UsageError("no source given");
    o.sources = std::move(pos);
  } else {
    if (pos.size() != 2 || pos[0] != kStdioTar) {
      throw UsageError("send expects stdio-tar:// followed by the destination");
    }
    if (!o.fileList.empty()) throw UsageError("--file-list is only for --mode recv");
    o.destination = pos[1];
  }
}

}  // namespace

// Empty text passes as zero groups of four. "QQ==" is accepted, while "QQ=Q" fails because a
// letter follows padding.
bool isBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return false;  // padding only in the last two places
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  return true;
}

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  bool onlyPositional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and counts as positional, as does everything after
    // "--".
    if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--no-mgmt-port-files") {
      o.noMgmtPortFiles = true;
    } else if (arg == "-d") {
      o.createDir = true;
    } else if (arg.find_first_not_of('D', 1) == std::string::npos) {
      // The number of D's is the level, so -DDD gives 3. A later group replaces an earlier one
      // instead of adding to it.
      o.debugLevel = static_cast<int>(arg.size() - 1);
    } else if (arg.rfind("--overwrite=", 0) == 0) {
      o.overwrite = arg.substr(12);
      requireOneOf("--overwrite", o.overwrite, {"always", "never"});
    } else {
      std::string name = arg;
      std::optional<std::string> value;
      // Only long options can carry their value after "="; the split is at the first one, so
      // "--user=a=b" yields "a=b".
      if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
      if (!takesValue(name)) throw UsageError("unknown option '" + arg + "'");
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError("missing value for " + name);
        // The next argument is taken whatever it looks like, which lets "-l -1" pass a negative
        // rate.
        value = args[++i];
      }
      applyValue(o, name, *value);
    }
  }
  // A version request needs neither mode nor positionals, but the options beside it have been
  // checked all the same.
  if (o.version) return o;
  applyPositionals(o, std::move(positional));
  return o;
}

}  // namespace trenk

/*
 * Reads key=value lines into a Settings and answers per-host lookups from it. loadSettings()
 * starts from the defaults, trims and splits each line, and hands values to parseRate() or
 * parseSimulation(). Their errors pass back through it to gain the path and line number. A host
 * without an entry gets the general rate and no simulation.
 */
#include "settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

#include "text.hpp"

namespace trenk {
namespace {

Simulation parseSimulation(std::string_view v) {
  if (v == "refuse-login") return Simulation::RefuseLogin;
  if (v == "die-mid-file") return Simulation::DieMidFile;
  if (v == "file-error") return Simulation::FileError;
  if (v == "exit-3") return Simulation::Exit3;
  if (v == "no-management") return Simulation::NoManagement;
  if (v == "garbage") return Simulation::Garbage;
  if (v == "hang") return Simulation::Hang;
  if (v == "none") return Simulation::None;
  throw SettingsError("unknown simulation '" + std::string(v) + "'");
}

std::string directoryOf(const std::string& path) {
  // "/a.conf" gives "/", "conf/a.conf" gives "conf", and a bare "a.conf" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::uint64_t Settings::rateLimitFor(const std::string& host) const {
  auto it = hostRateLimits.find(host);
  // An entry of 0 still counts, so one host can run unlimited under a general limit.
  return it == hostRateLimits.end() ? rateLimitBytesPerSec : it->second;
}

Simulation Settings::simulationFor(const std::string& host) const {
  auto it = simulations.find(host);
  return it == simulations.end() ? Simulation::None : it->second;
}

namespace {

std::uint64_t parseRate(std::string_view key, std::string_view value) {
  std::uint64_t rate = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
  // from_chars stops at the first non-digit: "10k" yields 10 with ptr short of the end, and is
  // refused. Overflow shows up in ec.
  if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size()) {
    throw SettingsError("invalid " + std::string(key) + " '" + std::string(value) + "'");
  }
  return rate;
}

}  // namespace

Settings loadSettings(const std::string& path) {
  Settings s;
  std::ifstream in(path);
  if (!in) {
    // Other open failures, such as denied permission, must not pass silently for defaults.
    if (errno == ENOENT) return s;
    throw SettingsError("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    // The first '=' splits the line, so a value may itself contain one.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      throw SettingsError(path + ":" + std::to_string(number) + ": expected key=value");
    }
    std::string_view key = trim(text.substr(0, eq));
    std::string_view value = trim(text.substr(eq + 1));
    try {
      if (key == "root") {
        if (value.empty()) throw SettingsError("empty root");
        s.root = value.front() == '/' ? std::string(value)
                                      : directoryOf(path) + "/" + std::string(value);
      } else if (key == "rate_limit_bytes_per_sec") {
        s.rateLimitBytesPerSec = parseRate(key, value);
      } else if (key.rfind("rate_limit.", 0) == 0 && key.size() > 11) {
        // 11 is the length of "rate_limit.", so "rate_limit.a=500" stores 500 under "a". A bare
        // prefix falls through to the unknown key error, and a repeated host takes the last value.
        s.hostRateLimits[std::string(key.substr(11))] = parseRate(key, value);
      } else if (key.rfind("simulate.", 0) == 0 && key.size() > 9) {
        s.simulations[std::string(key.substr(9))] = parseSimulation(value);
      } else {
        throw SettingsError("unknown key '" + std::string(key) + "'");
      }
    } catch (const SettingsError& e) {
      throw SettingsError(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  return s;
}

std::string executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  // readlink() adds no terminator; its count sets the length.
  buf.resize(static_cast<std::size_t>(n));
  return directoryOf(buf);
}

}  // namespace trenk

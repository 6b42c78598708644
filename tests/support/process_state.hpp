// What the test process itself has: children, its own account.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/accounts/accounts.hpp"

namespace tolvane::testing {

// True while the test process has any child, running or not yet reaped.
inline bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The account the tests run as.
inline accounts::User ownUser() {
  return std::get<accounts::User>(accounts::lookupUserById(::getuid()));
}

inline std::string ownGroupName() {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(1 << 16);
  if (::getgrgid_r(::getgid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    throw std::runtime_error("no entry for the test's own group");
  return entry.gr_name;
}

}  // namespace tolvane::testing

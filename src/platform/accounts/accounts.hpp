// Lookups in the local account databases (/etc/passwd and /etc/group through NSS).
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>

namespace tolvane::accounts {

struct User {
  std::string name;
  std::string fullName;  // the GECOS field up to its first comma
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

struct Group {
  std::string name;
  gid_t gid = 0;
};

// Why a lookup found no account: a text such as "user: unknown user nobody2", and the system's
// error when the lookup itself failed (0 for an unknown account).
struct LookupFailure {
  std::string text;
  int error = 0;
  // The lookup failed for want of descriptors or memory: the system's shortage, not a wrong name.
  bool lackOfResources() const;
};

// Each returns the account, or why there is none.
std::variant<User, LookupFailure> lookupUserById(uid_t uid);
std::variant<User, LookupFailure> lookupUser(const std::string& name);
std::variant<Group, LookupFailure> lookupGroup(const std::string& name);
std::variant<Group, LookupFailure> lookupGroupById(gid_t gid);

// Whether a system error stands for a shortage of descriptors, memory or processes.
bool isLackOfResources(int error);

}  // namespace tolvane::accounts

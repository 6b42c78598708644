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

// Each returns the account, or an error text such as "user: unknown user nobody2".
std::variant<User, std::string> lookupUserById(uid_t uid);
std::variant<User, std::string> lookupUser(const std::string& name);
std::variant<Group, std::string> lookupGroup(const std::string& name);
std::variant<Group, std::string> lookupGroupById(gid_t gid);

}  // namespace tolvane::accounts

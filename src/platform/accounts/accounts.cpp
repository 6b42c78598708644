/*
 * Looks up users and groups by name or id through the reentrant getpw*_r and getgr*_r calls. Each
 * lookup supplies its own buffer, enlarges it while the system finds it too small, and copies the
 * result into strings before the buffer goes. A nonzero return code becomes a failure carrying
 * that code; a zero code with no entry becomes an unknown account with error 0.
 */
#include "platform/accounts/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fmt/format.h"

namespace tolvane::accounts {

namespace {

// sysconf gives -1 when it has no figure. The result is only a first size, since the lookups grow
// the buffer.
size_t bufferSize(int name) {
  long n = sysconf(name);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

// "Print Service,Room 4" gives the full name "Print Service"; without a comma the whole field is
// kept.
User fromPasswd(const passwd& pw) {
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  return User{pw.pw_name, gecos.substr(0, gecos.find(',')), pw.pw_uid, pw.pw_gid,
              pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace

std::variant<User, LookupFailure> lookupUserById(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
  int rc;
  // ERANGE means the buffer was too small. Starting from 16384 bytes, eight doublings reach the
  // limit of 4194304; if that is still too small, the loop ends and ERANGE is reported as the
  // error.
  while ((rc = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0)
    return LookupFailure{fmt::format("user: lookup userid {}: {}", uid, std::strerror(rc)), rc};
  if (!found) return LookupFailure{fmt::format("user: unknown userid {}", uid)};
  // The entry's texts point into the local buffer, so they must be copied before returning.
  return fromPasswd(pw);
}

std::variant<User, LookupFailure> lookupUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0)
    return LookupFailure{fmt::format("user: lookup username {}: {}", name, std::strerror(rc)), rc};
  // An empty name counts as unknown even if the database returns an entry for it.
  if (!found || name.empty()) return LookupFailure{fmt::format("user: unknown user {}", name)};
  return fromPasswd(pw);
}

std::variant<Group, LookupFailure> lookupGroup(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
  int rc;
  // A group entry includes its member list, so a large group can need several doublings.
  while ((rc = getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0)
    return LookupFailure{fmt::format("group: lookup groupname {}: {}", name, std::strerror(rc)),
                         rc};
  if (!found || name.empty()) return LookupFailure{fmt::format("group: unknown group {}", name)};
  return Group{gr.gr_name, gr.gr_gid};
}

std::variant<Group, LookupFailure> lookupGroupById(gid_t gid) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
  int rc;
  while ((rc = getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0)
    return LookupFailure{fmt::format("group: lookup groupid {}: {}", gid, std::strerror(rc)), rc};
  if (!found) return LookupFailure{fmt::format("group: unknown groupid {}", gid)};
  return Group{gr.gr_name, gr.gr_gid};
}

// EMFILE is the process's own descriptor limit, ENFILE the system-wide one.
bool isLackOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

// False for an unknown account, whose error is 0.
bool LookupFailure::lackOfResources() const {
  return isLackOfResources(error);
}

}  // namespace tolvane::accounts

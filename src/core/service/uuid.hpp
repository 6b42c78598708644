// Transfer identifiers: random version 4 UUIDs.
#pragma once

#include <string>

namespace tolvane::core::service {

// A random (version 4, RFC 4122) UUID in its 36-character lower-case form, from the kernel's
// cryptographically strong source (getrandom), or OpenSSL's when that is unavailable. Throws
// std::runtime_error when neither can supply bytes.
std::string NewUUID();

}  // namespace tolvane::core::service

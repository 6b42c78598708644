// The part of an HTTP request that a transfer keeps (its tags record it).
#pragma once

#include "models/client_request.hpp"
#include "platform/http/request.hpp"

namespace tolvane::apis::util {

// Header names are matched without regard to letter case; the first value of each counts.
models::ClientRequest ClientRequestOf(const http::Request& request);

}  // namespace tolvane::apis::util

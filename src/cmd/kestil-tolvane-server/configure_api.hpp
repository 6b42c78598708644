// Wiring of the API registry: the operation handlers and the global middleware. It lives with
// the process entry because it is the one place that knows both the route frame and the handlers.
#pragma once

#include "platform/http/request.hpp"
#include "restapi/kestil_tolvane_api.hpp"

namespace tolvane::cmd {

// Sets the handlers of the operations that have one and returns the registry's handler wrapped
// in the global middleware. Called once, before serving.
http::Handler configureAPI(restapi::KestilTolvaneAPI& api);

}  // namespace tolvane::cmd

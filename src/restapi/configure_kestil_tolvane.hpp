// Wiring of the API registry: the operation handlers and the global middleware.
#pragma once

#include "platform/http/request.hpp"
#include "restapi/kestil_tolvane_api.hpp"

namespace tolvane::restapi {

// Sets the handlers of the operations that have one and returns the registry's handler wrapped
// in the global middleware. Called once, before serving.
http::Handler configureAPI(KestilTolvaneAPI& api);

}  // namespace tolvane::restapi

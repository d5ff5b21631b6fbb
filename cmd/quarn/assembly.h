// Builds every service object in order and returns the handler chain that
// the process serves.
#pragma once

#include "internal/platform/http/types.h"

namespace quarn::cmd {

// Until the routes exist every request is answered 404.
http::Handler Assemble();

}  // namespace quarn::cmd

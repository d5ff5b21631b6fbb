// Builds every service object in order, wires the routes and the
// protection layers around them, logs the start line, and returns the
// handler chain that the process serves.
#pragma once

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"
#include "internal/platform/log/log.h"

namespace quarn::cmd {

// Everything it builds lives as long as the returned handler. A failure is
// fatal for the process; its text is the whole message to log.
[[nodiscard]] Result<http::Handler> Assemble(const config::Config& cfg, const log::Logger& logger);

}  // namespace quarn::cmd

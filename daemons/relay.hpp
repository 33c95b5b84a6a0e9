#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::daemons {

constexpr int default_port = 8768;

// Timings of the inactivity watchdog. The Python entry always uses these
// defaults; tests shorten them.
struct RelayTimings {
    std::chrono::nanoseconds idle_limit = std::chrono::seconds(600);
    std::chrono::nanoseconds check_interval = std::chrono::seconds(30);
};

// `MORVEK_STUDIO_PORT`: base-10 with leading white space and one sign; reading
// stops at the first non-digit. No digit or a value outside the signed 32-bit
// range gives the default port. The value is not range-checked here.
int parse_port(const std::optional<std::string>& value);

// http(s)://localhost, 127.0.0.1 or [::1], with or without a port.
bool is_loopback_origin(std::string_view origin);

// Whether a WebSocket upgrade with this `Origin` header may proceed: no header
// (native clients), a loopback origin, or one listed in `allowed` (the
// comma-separated `MORVEK_STUDIO_ORIGINS`, where "*" allows every origin).
bool origin_allowed(const std::optional<std::string>& origin,
                    const std::optional<std::string>& allowed);

}  // namespace morvek::daemons

namespace morvek::studio {

// The relay's main function: forwards WebSocket messages between the clients
// of "/library" and the peers of every other path until its event loop ends.
// argv[1] is the state directory, argv[2] may be "--close-automatically".
// Returns -1 without a state directory, 1 when it cannot start (another
// instance, unwritable pid file, listen failure), 0 when it has served.
int start_daemon(int argc, const char* const* argv,
                 const daemons::RelayTimings& timings = {});

}  // namespace morvek::studio

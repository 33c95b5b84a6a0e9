#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvek::daemons {

// The API base URL fixed at build time (CMake cache variable
// MORVEK_TELEMETRY_API_URL).
std::string default_telemetry_base_url();

// Where and when the telemetry uploader sends. The Python entry always uses
// these defaults; tests point it at a local server with shorter waits.
struct TelemetrySettings {
    std::string base_url = default_telemetry_base_url();
    std::chrono::nanoseconds quiet_period = std::chrono::seconds(60);
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(12);
    // The whole request (connect, TLS, send, status line and headers) is
    // broken off after this; a request cut short counts as not accepted.
    std::chrono::nanoseconds upload_deadline = std::chrono::seconds(60);
};

// A log larger than this is uploaded without waiting for the quiet period
// (its complete lines; an unfinished last line stays for the next upload).
constexpr std::uintmax_t telemetry_size_trigger = 512 * 1024;

// A response whose status line and headers take more than this is not
// accepted: the upload counts as failed and the log stays.
constexpr std::size_t telemetry_max_response_head = 64 * 1024;

// Uploads "telemetry.log" of the state directory argv[1] once, as a JSON array
// in an HTTPS PUT to "/v1/log/plan", and on status 200 removes what was
// uploaded from the log. Returns -1 without a state directory, 1 when another
// instance runs, -1 when the log cannot be read or the upload is not answered
// with 200, and 0 after an accepted upload. The log is opened only as a
// regular file, never through a link.
int run_telemetry_daemon(int argc, const char* const* argv,
                         const TelemetrySettings& settings = {});

// The request body for the log text (already cut at its first NUL byte):
// white space trimmed at both ends, blank lines skipped, the remaining lines
// joined by "," inside "[" and "]".
std::string build_telemetry_body(std::string_view text);

}  // namespace morvek::daemons

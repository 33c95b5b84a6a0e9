// Runs the telemetry uploader against a chosen URL with short waits:
//   telemetry_probe <base-url> <quiet-ms> <poll-ms> <deadline-ms> <argv0> [<state-dir> ...]
// Prints "result <n>" with the uploader's result.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "daemons/telemetry.hpp"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <base-url> <quiet-ms> <poll-ms> <deadline-ms> <argv0> [args...]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // as in a Python process
    morvek::daemons::TelemetrySettings settings;
    settings.base_url = argv[1];
    settings.quiet_period = std::chrono::milliseconds(std::atoll(argv[2]));
    settings.poll_interval = std::chrono::milliseconds(std::atoll(argv[3]));
    settings.upload_deadline = std::chrono::milliseconds(std::atoll(argv[4]));
    try {
        const int result = morvek::daemons::run_telemetry_daemon(argc - 5, argv + 5, settings);
        std::printf("result %d\n", result);
    } catch (const std::exception& error) {
        std::printf("error %s\n", error.what());
    }
    return 0;
}

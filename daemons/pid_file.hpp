#pragma once

#include <filesystem>

namespace morvek {

// Single-instance guard of the daemons. Returns true when the caller must not
// start: a live process owns the pid file, or the file cannot be written.
// Returns false after writing the caller's pid into the file.
//
// The check and the write happen under an exclusive lock on the file, so of
// two daemons started at the same instant only one can pass.
bool check_daemon_pid_file(const std::filesystem::path& path);

}  // namespace morvek

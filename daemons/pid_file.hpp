#pragma once

#include <filesystem>

namespace morvek::daemons {

// Single-instance guard of the daemons. True when the caller must not start:
// a live process owns the pid file (the caller itself included), or the file
// cannot be written. False after writing the caller's pid into the file.
//
// The check and the write happen under an exclusive lock on the file, so of
// two daemons started at the same instant only one can pass. A pid file that
// is not a regular file of its own (a link, a FIFO, a hard link) is replaced
// by a new file, never followed, read or written through.
bool pid_file_forbids_start(const std::filesystem::path& path);

// The guard under the name other components know it by; same result.
inline bool check_daemon_pid_file(const std::filesystem::path& path) {
    return pid_file_forbids_start(path);
}

}  // namespace morvek::daemons

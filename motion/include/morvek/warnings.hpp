#pragma once

// Warnings of the library: what it reads and accepts but a user should know
// of (a material a URDF file names without defining it). They go to the
// receiver the host program sets (the Python module sends them to its log);
// without one they are dropped.

#include <string>

namespace morvek {

using WarningReceiver = void (*)(const std::string& component, const std::string& message);

// Sets the receiver of every later warning (none: drop them); any thread.
void set_warning_receiver(WarningReceiver receiver);

// Hands one warning to the receiver, on the calling thread.
void warn(const std::string& component, const std::string& message);

}  // namespace morvek

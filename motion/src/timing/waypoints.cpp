// Motion through waypoints without stopping.

#include <morvek/timing.hpp>

namespace morvek::timing {
}  // namespace morvek::timing

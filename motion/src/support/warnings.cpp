/*
 * Sends warnings to one process-wide receiver, held in an atomic so that it may be replaced while
 * other threads warn. While none is set, warnings are dropped.
 */
#include <morvek/warnings.hpp>

#include <atomic>

namespace morvek {

namespace detail::warnings {

std::atomic<WarningReceiver> receiver{nullptr};

}  // namespace detail::warnings

void set_warning_receiver(WarningReceiver receiver) { detail::warnings::receiver.store(receiver); }

void warn(const std::string& component, const std::string& message) {
    if (const WarningReceiver receiver = detail::warnings::receiver.load()) receiver(component, message);
}

}  // namespace morvek

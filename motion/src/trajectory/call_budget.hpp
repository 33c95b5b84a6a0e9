#pragma once

// The budget of one plan call for the trajectories it samples, kept for the
// thread that runs the call: its clock (the end of `max_calculation_duration`,
// and stop_all_plans), which the sampling loops look at, and one cap on the
// memory of its whole result (the trajectories of every motion of a list
// together), checked before a trajectory is allocated. The planner installs
// one per call; outside a call a trajectory is bounded alone
// (`max_trajectory_samples`) and sampling has no clock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvek {
class Trajectory;
}

namespace morvek::detail {

// The memory of one sample of `dof` joints in a trajectory (its time stamp
// and its three rows with their headers and allocations), as
// `max_trajectory_samples` counts it.
std::size_t trajectory_sample_bytes(std::uint64_t dof);

class CallBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Thrown by a sampling loop when the call's time is up or cannot do: the
    // call answers PathNotFound.
    struct Spent {};

    // Installs the budget for this thread until it is destroyed. `end`: when
    // the call's time is up (none: no budget); `stopped`: set when every plan
    // must end.
    CallBudget(std::optional<Clock::time_point> end, const std::atomic<bool>& stopped);
    ~CallBudget();
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;

    // The most samples of `dof` joints the next trajectory may hold: what the
    // call's kept trajectories leave of `max_trajectory_bytes`, and never
    // more than `max_trajectory_samples`.
    static std::size_t most_samples(std::uint64_t dof);
    // Counts a trajectory the call returns (a motion of a list done): the
    // later ones get what it leaves.
    static void keep(const Trajectory& trajectory);
    // Throws Spent when the call's time is up or every plan must end; nothing
    // outside a call. For loops whose steps are not samples (the search for
    // passing states through many positions).
    static void look();

    // The clock of one sampling loop of `total` samples, made when the loop
    // begins. Freeing the rows made takes about as long as making them, so a
    // loop stops as soon as its pace shows that it cannot end in time, not
    // only once the time is up.
    class Pace {
    public:
        // Samples a loop takes between two looks (some 0.2 ms), and before
        // its pace counts.
        static constexpr std::size_t kSamplesPerLook = 1024;
        static constexpr std::size_t kWarmSamples = 4 * kSamplesPerLook;

        explicit Pace(std::size_t total);
        // Before sample `done` (every kSamplesPerLook-th): throws Spent when
        // the call's time is up, or when the samples taken so far (at least
        // kWarmSamples) show that the rest would not be taken before it is.
        void look(std::size_t done) const {
            if (budget_ && done % kSamplesPerLook == 0) look_now(done);
        }

    private:
        void look_now(std::size_t done) const;

        const CallBudget* budget_;
        std::size_t total_;
        Clock::time_point began_;
    };

private:
    std::optional<Clock::time_point> end_;
    const std::atomic<bool>* stopped_;
    std::size_t bytes_left_;
    CallBudget* outer_;
};

}  // namespace morvek::detail

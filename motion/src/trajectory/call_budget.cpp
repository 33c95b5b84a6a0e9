/*
 * Keeps a chain of call budgets per thread: each CallBudget makes itself the thread's current
 * budget when built and restores the one it replaced when destroyed, so nested budgets must be
 * destroyed in the reverse order of their creation. The static members and Pace read only the
 * innermost budget. most_samples caps the next trajectory by the bytes left, keep spends those
 * bytes, and look and Pace::look_now throw Spent when the stop flag is set or the deadline has
 * passed. With no budget installed, most_samples falls back to the per-trajectory cap, and the
 * other checks do nothing.
 */
#include "call_budget.hpp"

#include <algorithm>
#include <vector>

#include <morvek/trajectory.hpp>

namespace morvek::detail {

namespace call_budget {

thread_local CallBudget* current = nullptr;

}  // namespace call_budget

std::size_t trajectory_sample_bytes(std::uint64_t dof) {
    // A row: its values, its vector's header and the allocator's overhead.
    constexpr std::size_t kRowOverhead = sizeof(std::vector<double>) + 16;
    // The joint count is clamped, so a huge dof cannot overflow the product. With a 24-byte vector
    // header, 6 joints give 8 + 3 * (40 + 48) = 272 bytes.
    const std::uint64_t joints = std::min<std::uint64_t>(dof, Trajectory::max_degrees_of_freedom);
    return sizeof(double) + 3 * (kRowOverhead + sizeof(double) * static_cast<std::size_t>(joints));
}

CallBudget::CallBudget(std::optional<Clock::time_point> end, const std::atomic<bool>& stopped)
    : end_(end), stopped_(&stopped), bytes_left_(max_trajectory_bytes), outer_(call_budget::current) {
    call_budget::current = this;
}

CallBudget::~CallBudget() { call_budget::current = outer_; }

std::size_t CallBudget::most_samples(std::uint64_t dof) {
    const std::size_t most = max_trajectory_samples(dof);
    const CallBudget* budget = call_budget::current;
    // The integer division rounds down, so a sample is only granted when all of its bytes fit.
    return budget ? std::min(most, budget->bytes_left_ / trajectory_sample_bytes(dof)) : most;
}

void CallBudget::keep(const Trajectory& trajectory) {
    CallBudget* budget = call_budget::current;
    if (!budget) return;
    const std::size_t bytes = trajectory.size() * trajectory_sample_bytes(trajectory.degrees_of_freedom);
    // Subtracting at most what is left keeps the unsigned count from wrapping below zero. Once it
    // reaches 0, most_samples returns 0 for every later trajectory.
    budget->bytes_left_ -= std::min(bytes, budget->bytes_left_);
}

void CallBudget::look() {
    const CallBudget* budget = call_budget::current;
    if (!budget) return;
    if (budget->stopped_->load(std::memory_order_relaxed)) throw Spent{};
    if (budget->end_ && Clock::now() >= *budget->end_) throw Spent{};
}

CallBudget::Pace::Pace(std::size_t total) : budget_(call_budget::current), total_(total) {
    // began_ is set only when there is a deadline, because look_now reads it only after its check
    // of end_.
    if (budget_ && budget_->end_) began_ = Clock::now();
}

void CallBudget::Pace::look_now(std::size_t done) const {
    if (budget_->stopped_->load(std::memory_order_relaxed)) throw Spent{};
    if (!budget_->end_) return;
    const Clock::time_point now = Clock::now();
    if (now >= *budget_->end_) throw Spent{};
    // The rest at the pace so far, once the first samples (cold caches) no
    // longer set it.
    if (done < kWarmSamples || done >= total_) return;
    // For example, 4096 of 10000 samples taken in 0.1 s predict 0.1 * 5904 / 4096 ≈ 0.144 s more;
    // if less time is left, the loop gives up now.
    const double rest = std::chrono::duration<double>(now - began_).count() * static_cast<double>(total_ - done) /
                        static_cast<double>(done);
    if (rest > std::chrono::duration<double>(*budget_->end_ - now).count()) throw Spent{};
}

}  // namespace morvek::detail

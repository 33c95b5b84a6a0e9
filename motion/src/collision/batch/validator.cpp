// The query context of the batch checks: gathers configurations into lanes,
// runs the kernel of the chosen path, and hands the lanes it cannot decide
// to the exact check once every certain answer is in.

#include <algorithm>
#include <cmath>
#include <string>

#include <morvek/error.hpp>

#include "batch.hpp"

namespace morvek::collision::batch {

namespace {

[[noreturn]] void fail(const std::string& message) { throw MorvekError("environment", message); }

// Edges longer than this many steps are refused: a resolution that fine is a mistake.
constexpr double kMaxSteps = 1e7;

// i (below 2^bits) with its bits in reverse order.
std::size_t reversed(std::size_t i, int bits) {
    std::size_t out = 0;
    for (int b = 0; b < bits; ++b) out |= ((i >> b) & 1u) << (bits - 1 - b);
    return out;
}

}  // namespace

Validator::Validator(std::shared_ptr<const Model> model, Exact exact, Path path)
    : model_(std::move(model)), exact_(std::move(exact)), path_(path), lanes_(lanes(path)) {
    if (!model_) fail("The batch check needs a model.");
    if (!exact_) fail("The batch check needs the exact check.");
    if (!supported(path)) fail(std::string("This CPU cannot run the batch path ") + to_string(path) + ".");
    q_.assign(model_->dof * static_cast<std::size_t>(lanes_), 0.0);
    scratch_.assign(model_->scratch_doubles(lanes_), 0.0);
    config_.assign(model_->dof, 0.0);
}

void Validator::check_values(const double* q, const char* what) const {
    for (std::size_t j = 0; j < model_->dof; ++j) {
        if (!std::isfinite(q[j])) fail(std::string(what) + " must hold finite numbers.");
    }
}

bool Validator::flush(std::size_t filled, const std::size_t* ids) {
    const std::size_t lanes = static_cast<std::size_t>(lanes_);
    // Spare lanes repeat the first configuration.
    for (std::size_t j = 0; j < model_->dof; ++j) {
        for (std::size_t l = filled; l < lanes; ++l) q_[j * lanes + l] = q_[j * lanes];
    }
    const LaneResult result = run_kernel(path_, *model_, q_.data(), scratch_.data());
    const std::uint32_t used = (1u << filled) - 1u;
    if (result.hit & used) return false;
    for (std::size_t l = 0; l < filled; ++l) {
        if (result.unsure & (1u << l)) pending_.push_back(ids[l]);
    }
    return true;
}

template <typename Config>
bool Validator::resolve_pending(Config&& config) {
    for (std::size_t id : pending_) {
        config(id, config_.data());
        ++exact_checks_;
        if (exact_(config_)) return false;
    }
    return true;
}

bool Validator::configs_free(const double* configs, std::size_t count) {
    const std::size_t dof = model_->dof;
    if (count > 0 && !configs) fail("No configurations given.");
    for (std::size_t c = 0; c < count; ++c) check_values(configs + c * dof, "A configuration");
    const std::size_t lanes = static_cast<std::size_t>(lanes_);
    std::size_t ids[32];
    std::size_t filled = 0;
    pending_.clear();
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t j = 0; j < dof; ++j) q_[j * lanes + filled] = configs[c * dof + j];
        ids[filled++] = c;
        if (filled == lanes) {
            if (!flush(filled, ids)) return false;
            filled = 0;
        }
    }
    if (filled > 0 && !flush(filled, ids)) return false;
    return resolve_pending([&](std::size_t id, double* out) { std::copy_n(configs + id * dof, dof, out); });
}

bool Validator::configs_free(const std::vector<std::vector<double>>& configs) {
    std::vector<double> flat;
    flat.reserve(configs.size() * model_->dof);
    for (const auto& q : configs) {
        if (q.size() != model_->dof) {
            fail("A configuration must hold " + std::to_string(model_->dof) + " values, got " +
                 std::to_string(q.size()) + ".");
        }
        flat.insert(flat.end(), q.begin(), q.end());
    }
    return configs_free(flat.data(), configs.size());
}

bool Validator::edge_free(const std::vector<double>& q0, const std::vector<double>& q1, double resolution) {
    const std::size_t dof = model_->dof;
    if (q0.size() != dof || q1.size() != dof) {
        fail("Both ends of an edge must hold " + std::to_string(dof) + " values.");
    }
    check_values(q0.data(), "The start of an edge");
    check_values(q1.data(), "The end of an edge");
    if (!std::isfinite(resolution) || !(resolution > 0.0)) fail("The resolution of an edge must be positive.");
    double largest = 0.0;
    for (std::size_t j = 0; j < dof; ++j) largest = std::max(largest, std::fabs(q1[j] - q0[j]));
    const double steps = std::ceil(largest / resolution);
    if (!(steps <= kMaxSteps)) fail("The edge needs more than 10,000,000 steps at that resolution.");
    const std::size_t n = static_cast<std::size_t>(steps);

    // Configuration k of the edge: the ends exactly, else q0 + k/n (q1 - q0).
    const auto config = [&](std::size_t k, double* out) {
        if (k == 0) {
            std::copy(q0.begin(), q0.end(), out);
        } else if (k == n) {
            std::copy(q1.begin(), q1.end(), out);
        } else {
            const double t = static_cast<double>(k) / static_cast<double>(n);
            for (std::size_t j = 0; j < dof; ++j) out[j] = q0[j] + t * (q1[j] - q0[j]);
        }
    };
    const std::size_t lanes = static_cast<std::size_t>(lanes_);
    std::size_t ids[32];
    std::size_t filled = 0;
    pending_.clear();
    const auto add = [&](std::size_t k) {
        config(k, config_.data());
        for (std::size_t j = 0; j < dof; ++j) q_[j * lanes + filled] = config_[j];
        ids[filled++] = k;
        if (filled < lanes) return true;
        filled = 0;
        return flush(lanes, ids);
    };
    // Coarse to fine: both ends, then the interior in bit-reversed order
    // (the middle, the quarters, the eighths...).
    if (!add(0)) return false;
    if (n > 0 && !add(n)) return false;
    int bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    for (std::size_t i = 1; i < (std::size_t{1} << bits); ++i) {
        const std::size_t k = reversed(i, bits);
        if (k < n && !add(k)) return false;
    }
    if (filled > 0 && !flush(filled, ids)) return false;
    return resolve_pending(config);
}

}  // namespace morvek::collision::batch

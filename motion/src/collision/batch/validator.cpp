// The query context of the batch checks: gathers configurations into lanes,
// runs the kernel of the chosen path, and hands the lanes it cannot decide
// to the exact check once every certain answer is in.

#include <algorithm>
#include <cmath>
#include <string>

#include <morvek/error.hpp>

#include "../world.hpp"
#include "batch.hpp"

namespace morvek::collision::batch {

namespace {

[[noreturn]] void fail(const std::string& message) { throw MorvekError("environment", message); }

// Edges longer than this many steps are refused: a resolution that fine is a mistake.
constexpr double kMaxSteps = 1e7;
// Free edges: chunks of at most kMaxStride configurations are checked at
// their middles with room for the motion to their ends, at most kSkipRoom [m].
constexpr std::size_t kMaxStride = 16;
constexpr double kSkipRoom = 0.08;
static_assert(kSkipRoom <= kNearRoom, "the lists of bodies near obstacles hold for edges' room");
// Chunks of an edge refined together (bounds the memory of very long edges).
constexpr std::size_t kChunkGroup = 256;
// Calls of the lanes that skip the float screen after it left most of its
// lanes unsure.
constexpr int kScreenRest = 8;

// i (below 2^bits) with its bits in reverse order.
std::size_t reversed(std::size_t i, int bits) {
    std::size_t out = 0;
    for (int b = 0; b < bits; ++b) out |= ((i >> b) & 1u) << (bits - 1 - b);
    return out;
}

}  // namespace

Validator::Validator(std::shared_ptr<const Model> model, Path path, Screen screen)
    : Validator(std::move(model), Exact(), path, screen, true) {}

Validator::Validator(std::shared_ptr<const Model> model, Exact exact, Path path, Screen screen)
    : Validator(std::move(model), std::move(exact), path, screen, false) {}

Validator::Validator(std::shared_ptr<const Model> model, Exact exact, Path path, Screen screen, bool own_check)
    : model_(std::move(model)), exact_(std::move(exact)), path_(path), lanes_(lanes(path)) {
    if (!model_) fail("The batch check needs a model.");
    if (own_check) {
        if (!model_->scene || model_->robot >= model_->scene->robots.size()) {
            fail("The batch model holds no scene to check in.");
        }
        context_ = std::make_unique<QueryContext>();
    } else if (!exact_) {
        fail("The batch check needs the exact check.");
    }
    if (!supported(path)) fail(std::string("This CPU cannot run the batch path ") + to_string(path) + ".");
    screen_ = screen == Screen::on && model_->screen != nullptr;
    width_ = static_cast<std::size_t>(screen_ ? screen_lanes(path) : lanes_);
    q_.assign(model_->dof * width_, 0.0);
    qd_.assign(model_->dof * static_cast<std::size_t>(lanes_), 0.0);
    scratch_.assign(model_->scratch_doubles(static_cast<int>(width_)), 0.0);
    config_.assign(model_->dof, 0.0);
}

Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;
Validator::~Validator() = default;

bool Validator::exact(const std::vector<double>& q) {
    ++exact_checks_;
    if (exact_) return exact_(q);
    return context_->robot_collides(*model_->scene, model_->scene->robots[model_->robot], q);
}

void Validator::check_values(const double* q, std::size_t count, const char* what) const {
    // x - x is 0 for a finite x, NaN for an infinity or a NaN; four sums
    // that the compiler keeps in vector registers.
    const std::size_t values = count * model_->dof;
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= values; i += 4) {
        for (int k = 0; k < 4; ++k) sum[k] += q[i + k] - q[i + k];
    }
    for (; i < values; ++i) sum[0] += q[i] - q[i];
    if (!(sum[0] + sum[1] + sum[2] + sum[3] == 0.0)) fail(std::string(what) + " must hold finite numbers.");
}

bool Validator::run_double(const std::size_t* which, std::size_t count, const std::size_t* ids,
                           std::vector<std::size_t>& unsure, const double* grow, const double* pair_grow) {
    const std::size_t lanes = static_cast<std::size_t>(lanes_);
    const std::size_t dof = model_->dof;
    for (std::size_t first = 0; first < count; first += lanes) {
        const std::size_t filled = std::min(lanes, count - first);
        // Spare lanes repeat the first configuration.
        for (std::size_t j = 0; j < dof; ++j) {
            for (std::size_t l = 0; l < lanes; ++l) {
                qd_[j * lanes + l] = q_[j * width_ + which[first + (l < filled ? l : 0)]];
            }
        }
        const LaneResult result = run_kernel(path_, *model_, qd_.data(), scratch_.data(), grow, pair_grow);
        const std::uint32_t used = (1u << filled) - 1u;
        if (result.hit & used) return false;
        for (std::size_t l = 0; l < filled; ++l) {
            if (result.unsure & (1u << l)) unsure.push_back(ids[which[first + l]]);
        }
    }
    return true;
}

bool Validator::flush(std::size_t filled, const std::size_t* ids, std::vector<std::size_t>& unsure,
                      const double* grow, const double* pair_grow) {
    std::size_t which[32];
    std::size_t count = 0;
    lane_checks_ += filled;
    // The screen, where it applies (it was built for a limited room) and
    // pays: for more configurations than one call of the double lanes
    // takes, and not just after it left most of its lanes to them (near
    // obstacles, where it only adds its own cost).
    bool screen = screen_ && filled > static_cast<std::size_t>(lanes_);
    if (screen && screen_rest_ > 0) {
        --screen_rest_;
        screen = false;
    }
    if (screen && grow) {
        for (std::size_t i = 0; i < model_->bodies.size(); ++i) screen &= grow[i] <= model_->screen_room;
        for (std::size_t p = 0; p < model_->self_pairs.size(); ++p) screen &= pair_grow[p] <= model_->screen_room;
    }
    if (screen) {
        // Spare lanes repeat the first configuration.
        for (std::size_t j = 0; j < model_->dof; ++j) {
            for (std::size_t l = filled; l < width_; ++l) q_[j * width_ + l] = q_[j * width_];
        }
        const LaneResult result = run_screen(path_, *model_->screen, q_.data(), scratch_.data(), grow, pair_grow);
        for (std::size_t l = 0; l < filled; ++l) {
            if (result.unsure & (1u << l)) which[count++] = l;
        }
        screened_ += filled - count;
        if (2 * count > filled) screen_rest_ = kScreenRest;
    } else {
        for (std::size_t l = 0; l < filled; ++l) which[count++] = l;
    }
    return run_double(which, count, ids, unsure, grow, pair_grow);
}

template <typename Config>
bool Validator::resolve_pending(Config&& config) {
    for (std::size_t id : pending_) {
        config(id, config_.data());
        if (exact(config_)) return false;
    }
    return true;
}

bool Validator::configs_free(const double* configs, std::size_t count) {
    const std::size_t dof = model_->dof;
    if (count > 0 && !configs) fail("No configurations given.");
    check_values(configs, count, "A configuration");
    const std::size_t lanes = width_;
    std::size_t ids[32];
    std::size_t filled = 0;
    pending_.clear();
    for (std::size_t c = 0; c < count; ++c) {
        double* lane = q_.data() + filled;
        const double* config = configs + c * dof;
        for (std::size_t j = 0; j < dof; ++j, lane += lanes) *lane = config[j];
        ids[filled++] = c;
        if (filled == lanes) {
            if (!flush(filled, ids, pending_)) return false;
            filled = 0;
        }
    }
    if (filled > 0 && !flush(filled, ids, pending_)) return false;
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
    check_values(q0.data(), 1, "The start of an edge");
    check_values(q1.data(), 1, "The end of an edge");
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
    const std::size_t lanes = width_;
    std::size_t ids[32];
    std::size_t filled = 0;
    pending_.clear();
    const double* grow = nullptr;
    const double* pair_grow = nullptr;
    // Buffers configuration k under the id `id`; runs the lanes when they are full.
    const auto add = [&](std::size_t k, std::size_t id, std::vector<std::size_t>& unsure) {
        config(k, config_.data());
        for (std::size_t j = 0; j < dof; ++j) q_[j * lanes + filled] = config_[j];
        ids[filled++] = id;
        if (filled < lanes) return true;
        filled = 0;
        return flush(lanes, ids, unsure, grow, pair_grow);
    };
    const auto finish = [&](std::vector<std::size_t>& unsure) {
        const std::size_t count = filled;
        filled = 0;
        return count == 0 || flush(count, ids, unsure, grow, pair_grow);
    };
    // Calls visit(m) for m = 0..last coarse to fine: both ends, then the
    // interior in bit-reversed order (the middle, the quarters, the eighths...).
    const auto bisect = [](std::size_t last, auto&& visit) {
        if (!visit(0)) return false;
        if (last > 0 && !visit(last)) return false;
        int bits = 0;
        while ((std::size_t{1} << bits) < last) ++bits;
        for (std::size_t i = 1; i < (std::size_t{1} << bits); ++i) {
            const std::size_t m = reversed(i, bits);
            if (m < last && !visit(m)) return false;
        }
        return true;
    };

    const std::size_t stride = skip_stride(q0, q1, n);
    if (stride <= 1) {
        if (!bisect(n, [&](std::size_t k) { return add(k, k, pending_); })) return false;
        if (!finish(pending_)) return false;
        return resolve_pending(config);
    }
    // Chunks of `stride` configurations, coarse to fine, a group at a time.
    // A chunk's middle configuration free with room for the motion to the
    // chunk's ends (the levers bound how far any body point moves per step)
    // makes the whole chunk free; else its halves are taken the same way,
    // down to single configurations checked as they are.
    const std::size_t chunks = n / stride + 1;
    spans_.clear();
    const auto refine = [&]() {
        while (!spans_.empty()) {
            std::size_t room = 0;
            for (const Span& span : spans_) room = std::max(room, (span.hi - span.lo + 1) / 2);
            for (std::size_t i = 0; i < step_.size(); ++i) grow_[i] = step_[i] * static_cast<double>(room);
            for (std::size_t p = 0; p < pair_step_.size(); ++p) pair_grow_[p] = pair_step_[p] * static_cast<double>(room);
            grow = room > 0 ? grow_.data() : nullptr;
            pair_grow = room > 0 ? pair_grow_.data() : nullptr;
            unsure_.clear();
            for (std::size_t i = 0; i < spans_.size(); ++i) {
                if (!add(spans_[i].lo + (spans_[i].hi - spans_[i].lo) / 2, i, unsure_)) return false;
            }
            if (!finish(unsure_)) return false;
            failed_.assign(spans_.size(), 0);
            for (std::size_t i : unsure_) failed_[i] = 1;
            next_.clear();
            for (std::size_t i = 0; i < spans_.size(); ++i) {
                const Span span = spans_[i];
                const std::size_t mid = span.lo + (span.hi - span.lo) / 2;
                if (room > 0) {
                    // Not free with room: the middle is still unknown.
                    if (!failed_[i]) continue;
                    if (span.lo == span.hi) {
                        next_.push_back(span);
                        continue;
                    }
                    next_.push_back({span.lo, mid});
                    next_.push_back({mid + 1, span.hi});
                } else if (failed_[i]) {
                    pending_.push_back(mid);
                }
            }
            spans_.swap(next_);
        }
        return true;
    };
    const bool free = bisect(chunks - 1, [&](std::size_t m) {
        spans_.push_back({m * stride, std::min(n, m * stride + stride - 1)});
        return spans_.size() < kChunkGroup || refine();
    });
    if (!free || !refine()) return false;
    return resolve_pending(config);
}

bool Validator::motion_free(const std::vector<std::vector<double>>& configs, const std::vector<double>& pad,
                            double resolution) {
    const std::size_t dof = model_->dof;
    if (!pad.empty() && pad.size() != dof) fail("The pad of a motion must hold " + std::to_string(dof) + " values.");
    // Finite values only, as check_values finds them (x - x is 0 or NaN).
    double sum = 0.0;
    for (const auto& q : configs) {
        if (q.size() != dof) {
            fail("A configuration must hold " + std::to_string(dof) + " values, got " + std::to_string(q.size()) + ".");
        }
        for (double x : q) sum += x - x;
    }
    if (!(sum == 0.0)) fail("A configuration must hold finite numbers.");
    return motion_through([&](std::size_t k) { return configs[k].data(); }, configs.size(),
                          pad.empty() ? nullptr : pad.data(), resolution);
}

bool Validator::motion_free(const double* configs, std::size_t count, const double* pad, double resolution) {
    if (count > 0 && !configs) fail("No configurations given.");
    check_values(configs, count, "A configuration");
    const std::size_t dof = model_->dof;
    return motion_through([&](std::size_t k) { return configs + k * dof; }, count, pad, resolution);
}

template <typename Rows>
bool Validator::motion_through(Rows q, std::size_t count, const double* pad, double resolution) {
    const Model& model = *model_;
    const std::size_t dof = model.dof;
    if (!(resolution > 0.0)) fail("The resolution of a motion must be positive.");
    for (std::size_t j = 0; pad && j < dof; ++j) {
        if (!(pad[j] >= 0.0)) fail("The pad of a motion must hold numbers of at least 0.");
    }
    // Steps proven by no room: their ends as configurations, then their
    // interiors as edges where they need more than the ends.
    steps_.clear();
    const auto steps_free = [&]() {
        pending_.clear();
        for (std::size_t k : steps_) pending_.push_back(k);
        for (std::size_t k : steps_) pending_.push_back(k + 1);
        std::sort(pending_.begin(), pending_.end());
        pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
        gather_.resize(pending_.size() * dof);
        for (std::size_t i = 0; i < pending_.size(); ++i) std::copy_n(q(pending_[i]), dof, gather_.data() + i * dof);
        if (!configs_free(gather_.data(), pending_.size())) return false;
        std::vector<double> a(dof), b(dof);
        for (std::size_t k : steps_) {
            double largest = 0.0;
            for (std::size_t j = 0; j < dof; ++j) largest = std::max(largest, std::fabs(q(k + 1)[j] - q(k)[j]));
            if (largest <= resolution) continue;
            a.assign(q(k), q(k) + dof);
            b.assign(q(k + 1), q(k + 1) + dof);
            if (!edge_free(a, b, resolution)) return false;
        }
        return true;
    };
    if (count < 2 || !model.levers) {
        for (std::size_t k = 0; k + 1 < count; ++k) steps_.push_back(k);
        return count == 0 || (count == 1 ? configs_free(q(0), 1) : steps_free());
    }

    // Spans of steps (configurations lo..hi), at most kMaxStride steps each
    // to begin with. A span's middle configuration free with room for every
    // configuration of the span's box (grown by the pad) proves the motion
    // through it free: the levers bound how far any body point moves from
    // the middle to there. A span without that room is halved; a single
    // step without it is checked as an edge.
    extent_.resize(dof);
    spread_.assign(dof, 0.0);  // per joint the longest lever of any body or self pair
    for (const ModelBody& body : model.bodies) {
        for (std::size_t j = 0; j < dof; ++j) spread_[j] = std::max(spread_[j], body.lever[j]);
    }
    for (const SelfPair& pair : model.self_pairs) {
        for (std::size_t j = 0; j < dof; ++j) spread_[j] = std::max(spread_[j], pair.lever[j]);
    }
    grow_.resize(model.bodies.size());
    pair_grow_.resize(model.self_pairs.size());
    std::vector<double> group_extent(dof);
    spans_.clear();
    for (std::size_t lo = 0; lo + 1 < count; lo += kMaxStride) spans_.push_back({lo, std::min(lo + kMaxStride, count - 1)});
    const auto split = [&](const Span& span) {
        if (span.hi - span.lo <= 1) {
            steps_.push_back(span.lo);
        } else {
            const std::size_t mid = span.lo + (span.hi - span.lo) / 2;
            next_.push_back({span.lo, mid});
            next_.push_back({mid, span.hi});
        }
    };
    // With a relative hair for the rounding of the sums.
    const auto room = [&](const std::vector<double>& lever) {
        double sum = 0.0;
        for (std::size_t j = 0; j < dof; ++j) sum += group_extent[j] * lever[j];
        return sum * (1.0 + 1e-12);
    };
    std::size_t ids[32];
    while (!spans_.empty()) {
        next_.clear();
        for (std::size_t first = 0; first < spans_.size();) {
            std::fill(group_extent.begin(), group_extent.end(), 0.0);
            std::size_t filled = 0;
            for (; first < spans_.size() && filled < width_; ++first) {
                const Span span = spans_[first];
                const double* mid = q(span.lo + (span.hi - span.lo) / 2);
                std::fill(extent_.begin(), extent_.end(), 0.0);
                for (std::size_t k = span.lo; k <= span.hi; ++k) {
                    const double* at = q(k);
                    for (std::size_t j = 0; j < dof; ++j) extent_[j] = std::max(extent_[j], std::fabs(at[j] - mid[j]));
                }
                double bound = 0.0;
                for (std::size_t j = 0; j < dof; ++j) {
                    if (pad) extent_[j] += pad[j];
                    bound += extent_[j] * spread_[j];
                }
                if (!(bound * (1.0 + 1e-12) <= kSkipRoom)) {
                    split(span);
                    continue;
                }
                for (std::size_t j = 0; j < dof; ++j) {
                    group_extent[j] = std::max(group_extent[j], extent_[j]);
                    q_[j * width_ + filled] = mid[j];
                }
                ids[filled++] = first;
            }
            if (filled == 0) continue;
            for (std::size_t i = 0; i < model.bodies.size(); ++i) grow_[i] = room(model.bodies[i].lever);
            for (std::size_t p = 0; p < model.self_pairs.size(); ++p) pair_grow_[p] = room(model.self_pairs[p].lever);
            unsure_.clear();
            if (!flush(filled, ids, unsure_, grow_.data(), pair_grow_.data())) return false;
            for (std::size_t i : unsure_) split(spans_[i]);
        }
        spans_.swap(next_);
    }
    return steps_free();
}

std::size_t Validator::skip_stride(const std::vector<double>& q0, const std::vector<double>& q1, std::size_t n) {
    const Model& model = *model_;
    if (!model.levers || n < 2 * kMaxStride) return 1;
    // The most any body point moves in one step, per body and per self
    // pair, with a relative hair for the rounding of the sum.
    const auto motion = [&](const std::vector<double>& lever) {
        double sum = 0.0;
        for (std::size_t j = 0; j < model.dof; ++j) sum += std::fabs(q1[j] - q0[j]) * lever[j];
        return sum / static_cast<double>(n) * (1.0 + 1e-12);
    };
    step_.resize(model.bodies.size());
    pair_step_.resize(model.self_pairs.size());
    grow_.resize(model.bodies.size());
    pair_grow_.resize(model.self_pairs.size());
    double largest = 0.0;
    for (std::size_t i = 0; i < model.bodies.size(); ++i) largest = std::max(largest, step_[i] = motion(model.bodies[i].lever));
    for (std::size_t p = 0; p < model.self_pairs.size(); ++p) {
        largest = std::max(largest, pair_step_[p] = motion(model.self_pairs[p].lever));
    }
    // The widest stride whose half keeps the room within kSkipRoom.
    std::size_t stride = kMaxStride;
    while (stride >= 4 && static_cast<double>(stride / 2) * largest > kSkipRoom) stride /= 2;
    return stride < 4 ? 1 : stride;
}

}  // namespace morvek::collision::batch

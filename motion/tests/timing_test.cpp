// The timing engine: input checks, degenerate cases, and seeded random
// problems whose every phase and sample must keep the limits and meet the
// boundary states.

#include <morvek/timing.hpp>

#include "../src/timing/joint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace morvek::timing {
namespace {

constexpr double rel = 1e-9;

struct Problem {
    Limits limits;
    Input input;
};

Problem rest_to_rest(std::vector<double> from, std::vector<double> to, double v = 1.0, double a = 2.0,
                     double j = 10.0) {
    const std::size_t n = from.size();
    Problem p;
    p.limits = {std::vector<double>(n, -10.0), std::vector<double>(n, 10.0), std::vector<double>(n, v),
                std::vector<double>(n, a), std::vector<double>(n, j)};
    p.input.current_position = std::move(from);
    p.input.target_position = std::move(to);
    return p;
}

double at(const std::vector<double>& list, std::size_t i) { return list.empty() ? 0.0 : list[i]; }

// The first joint of a problem as the per-joint step sees it.
detail::Task first_joint(const Problem& q) {
    return {q.input.current_position[0], q.input.current_velocity[0], q.input.current_acceleration[0],
            q.input.target_position[0],  q.input.target_velocity[0],  q.input.target_acceleration[0],
            q.limits.max_velocity[0],    q.limits.max_acceleration[0], q.limits.max_jerk[0]};
}

// The problem, to replay a failure.
std::string show(const Problem& p) {
    std::string text;
    char line[400];
    for (std::size_t i = 0; i < p.input.current_position.size(); ++i) {
        std::snprintf(line, sizeof line, "\n  joint %zu: %.17g %.17g %.17g -> %.17g %.17g %.17g  limits %.17g %.17g %.17g", i,
                      p.input.current_position[i], at(p.input.current_velocity, i), at(p.input.current_acceleration, i),
                      p.input.target_position[i], at(p.input.target_velocity, i), at(p.input.target_acceleration, i),
                      p.limits.max_velocity[i], p.limits.max_acceleration[i], p.limits.max_jerk[i]);
        text += line;
    }
    return text;
}

// Joint i's own problem.
detail::Task task_of(const Problem& p, std::size_t i, bool position = true) {
    return {p.input.current_position[i], at(p.input.current_velocity, i), at(p.input.current_acceleration, i),
            p.input.target_position[i],  at(p.input.target_velocity, i),  at(p.input.target_acceleration, i),
            p.limits.max_velocity[i],    p.limits.max_acceleration[i],    p.limits.max_jerk[i],
            position};
}

// Every phase within the limits (after the braking part), every joint ending
// in its target at the result's duration; the duration no shorter than any
// joint's own minimum (found here on its own).
void expect_valid(const Problem& pr, const Options& options, const Result& result, const std::string& label) {
    const bool position = options.control_interface == LowLevelMotion::Position;
    const std::size_t n = pr.input.current_position.size();
    ASSERT_EQ(result.profiles.size(), n) << label;
    ASSERT_TRUE(std::isfinite(result.duration)) << label;
    for (std::size_t i = 0; i < n; ++i) {
        const double V = pr.limits.max_velocity[i], A = pr.limits.max_acceleration[i], J = pr.limits.max_jerk[i];
        const Profile& pf = result.profiles[i];
        detail::Extremals own;
        ASSERT_TRUE(detail::extremal_profiles(task_of(pr, i, position), own)) << label << " joint " << i;
        EXPECT_GE(result.duration, own.durations[0] * (1 - 1e-12)) << label << " joint " << i;
        double sum = 0.0;
        for (std::size_t k = 0; k < pf.count; ++k) {
            const Phase& ph = pf.phases[k];
            sum += ph.duration;
            ASSERT_GE(ph.duration, 0.0) << label;
            ASSERT_LE(std::abs(ph.jerk), J * (1 + rel)) << label;
            if (k < pf.braking) continue;
            const double t = ph.duration;
            const double a1 = ph.acceleration + t * ph.jerk;
            const double v1 = ph.velocity + t * (ph.acceleration + 0.5 * t * ph.jerk);
            ASSERT_LE(std::abs(ph.acceleration), A * (1 + rel)) << label << " joint " << i << " phase " << k;
            ASSERT_LE(std::abs(a1), A * (1 + rel)) << label << " joint " << i << " phase " << k;
            if (position) {
                ASSERT_LE(std::abs(ph.velocity), V * (1 + rel)) << label << " joint " << i << " phase " << k;
                ASSERT_LE(std::abs(v1), V * (1 + rel)) << label << " joint " << i << " phase " << k;
                if (ph.jerk != 0.0) {
                    const double tz = -ph.acceleration / ph.jerk;
                    if (tz > 0.0 && tz < t) {
                        ASSERT_LE(std::abs(ph.velocity + tz * (ph.acceleration + 0.5 * tz * ph.jerk)), V * (1 + rel))
                            << label;
                    }
                }
            }
        }
        EXPECT_NEAR(sum, pf.duration, 1e-12 * std::max(1.0, sum)) << label;
        double p, v, a, j;
        pf.at_time(result.duration, p, v, a, j);
        // Positions to 1e-9 relative to the motion's position scale (a start
        // far beyond the limits may carry the joint far out).
        double pscale = std::max(1.0, std::abs(pr.input.target_position[i]));
        for (std::size_t k = 0; k < pf.count; ++k) pscale = std::max(pscale, std::abs(pf.phases[k].position));
        if (position) EXPECT_NEAR(p, pr.input.target_position[i], 1e-9 * pscale) << label << " joint " << i;
        EXPECT_NEAR(v, at(pr.input.target_velocity, i), 1e-9 * std::max(V, std::abs(at(pr.input.current_velocity, i))))
            << label << " joint " << i;
        EXPECT_NEAR(a, at(pr.input.target_acceleration, i), 1e-9 * A) << label << " joint " << i;
        pf.at_time(0.0, p, v, a, j);
        EXPECT_EQ(p, pr.input.current_position[i]) << label;
    }
}

// The sampled trajectory: exact ends, steps of delta_time, limits kept, and
// jerk (from finite differences of the sampled accelerations) within limits.
void expect_samples_valid(const Problem& pr, const Result& result, double dt, const std::string& label) {
    Trajectory tr;
    ASSERT_EQ(result.sample(dt, tr), Error::Ok) << label;
    ASSERT_NO_THROW(tr.check());
    const std::size_t n = pr.input.current_position.size();
    ASSERT_GE(tr.size(), 1u);
    EXPECT_EQ(tr.times.front(), 0.0);
    EXPECT_EQ(tr.times.back(), result.duration);
    EXPECT_EQ(tr.positions.front(), pr.input.current_position);
    EXPECT_EQ(tr.positions.back(), pr.input.target_position);
    for (std::size_t k = 1; k < tr.size(); ++k) {
        const double step = tr.times[k] - tr.times[k - 1];
        ASSERT_GT(step, 0.0) << label;
        ASSERT_LE(step, dt * (1 + 1e-12)) << label;
        if (k + 1 < tr.size()) ASSERT_NEAR(step, dt, 1e-12 * std::max(1.0, tr.times[k])) << label;
    }
    std::vector<double> braking(n, 0.0);  // the end of each joint's braking part
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < result.profiles[i].braking; ++k) braking[i] += result.profiles[i].phases[k].duration;
    }
    for (std::size_t k = 0; k < tr.size(); ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            if (tr.times[k] >= braking[i]) {
                ASSERT_LE(std::abs(tr.velocities[k][i]), pr.limits.max_velocity[i] * (1 + rel)) << label;
                ASSERT_LE(std::abs(tr.accelerations[k][i]), pr.limits.max_acceleration[i] * (1 + rel)) << label;
            }
            if (k > 0) {
                const double jerk = (tr.accelerations[k][i] - tr.accelerations[k - 1][i]) / (tr.times[k] - tr.times[k - 1]);
                ASSERT_LE(std::abs(jerk), pr.limits.max_jerk[i] * (1 + 1e-6)) << label;
            }
        }
    }
}

// --- input checks ----------------------------------------------------------

TEST(Timing, RefusesBadInputWithCodes) {
    struct Case {
        const char* name;
        void (*edit)(Problem&, Options&);
        Error expected;
    };
    const Case cases[] = {
        {"no joints", [](Problem& p, Options&) { p.input.current_position.clear(); }, Error::SizeMismatch},
        {"short target", [](Problem& p, Options&) { p.input.target_position.pop_back(); }, Error::SizeMismatch},
        {"short velocity", [](Problem& p, Options&) { p.input.current_velocity = {0.0}; }, Error::SizeMismatch},
        {"short limits", [](Problem& p, Options&) { p.limits.max_jerk.pop_back(); }, Error::SizeMismatch},
        {"NaN position", [](Problem& p, Options&) { p.input.current_position[1] = NAN; }, Error::NotFinite},
        {"infinite velocity", [](Problem& p, Options&) { p.input.current_velocity = {0.0, INFINITY}; }, Error::NotFinite},
        {"zero jerk limit", [](Problem& p, Options&) { p.limits.max_jerk[0] = 0.0; }, Error::InvalidLimits},
        {"NaN velocity limit", [](Problem& p, Options&) { p.limits.max_velocity[0] = NAN; }, Error::InvalidLimits},
        {"reversed position limits", [](Problem& p, Options&) { p.limits.min_position[0] = 20.0; }, Error::InvalidLimits},
        {"target outside", [](Problem& p, Options&) { p.input.target_position[0] = 10.5; }, Error::TargetOutsidePositionLimits},
        {"target velocity", [](Problem& p, Options&) { p.input.target_velocity = {0.0, -1.5}; }, Error::TargetVelocityBeyondLimit},
        {"target acceleration", [](Problem& p, Options&) { p.input.target_acceleration = {2.5, 0.0}; }, Error::TargetAccelerationBeyondLimit},
        // Arriving at 0.9 with 2 (ramped at 10) means coming from 0.9 - 0.2: fine;
        // arriving at -0.9 with 2 means coming from -1.1, beyond the limit.
        {"target reached from beyond", [](Problem& p, Options&) {
             p.input.target_velocity = {-0.9, 0.0};
             p.input.target_acceleration = {2.0, 0.0};
         }, Error::TargetAccelerationBeyondLimit},
        {"negative minimum duration", [](Problem&, Options& o) { o.minimum_duration = -1.0; }, Error::InvalidDuration},
        {"zero control cycle", [](Problem&, Options& o) {
             o.duration_discretization = LowLevelMotion::Discrete;
             o.control_cycle = 0.0;
         }, Error::InvalidDuration},
    };
    Generator generator;
    for (const Case& c : cases) {
        Problem p = rest_to_rest({0.0, 1.0}, {1.0, -1.0});
        Options options;
        c.edit(p, options);
        Result result;
        EXPECT_EQ(generator.calculate(p.limits, p.input, options, result), c.expected) << c.name;
    }
    EXPECT_EQ(to_planning_error(Error::TargetOutsidePositionLimits).code(), PlanningError::GoalOutsideLimits.code());
    EXPECT_EQ(to_planning_error(Error::SizeMismatch).code(), PlanningError::DegreesOfFreedom.code());
    EXPECT_STREQ(describe(Error::NotFinite), "a state value is not finite");
}

TEST(Timing, VelocityInterfaceIgnoresPositionsAndTheVelocityLimit) {
    Problem p = rest_to_rest({0.0}, {100.0});  // the target position would lie outside
    p.input.target_velocity = {3.0};            // beyond the velocity limit
    Options options;
    options.control_interface = LowLevelMotion::Velocity;
    Result result;
    Generator generator;
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    // 0 -> 3 with a <= 2, j <= 10: 0.2 s ramps and a 1.3 s hold.
    EXPECT_NEAR(result.duration, 1.7, 1e-12);
}

// --- degenerate cases ------------------------------------------------------

TEST(Timing, DegenerateCases) {
    struct Case {
        const char* name;
        Problem problem;
        double duration;  // expected, or < 0 to check validity only
    };
    Problem beyond = rest_to_rest({0.0}, {1.0});
    beyond.input.current_velocity = {1.5};  // beyond the velocity limit 1
    Problem tiny = rest_to_rest({0.0, 0.0}, {1e-6, -1e-6}, 1e-6, 1e-6, 1e-6);
    Problem huge = rest_to_rest({0.0, 0.0}, {1.0, -2.0}, 1e6, 1e6, 1e6);
    const Case cases[] = {
        {"zero move", rest_to_rest({0.5, -0.5}, {0.5, -0.5}), 0.0},
        // One joint moving 1 with v 1, a 2, j 10: 0.2 s ramps and a 0.3 s hold
        // to full speed (0.35 covered), the same down, a 0.3 s cruise.
        {"one joint moving", rest_to_rest({0.0, 0.0}, {1.0, 0.0}), 0.7 + 0.3 + 0.7},
        // A short move never reaches a or v: four jerk ramps, d = 2 j t^3, t = (0.001/20)^(1/3).
        {"short move", rest_to_rest({0.0}, {0.001}), 4.0 * std::cbrt(0.001 / 20.0)},
        {"limits 1e-6", tiny, -1.0},
        {"limits 1e6", huge, -1.0},
        {"start beyond the velocity limit", beyond, -1.0},
    };
    Generator generator;
    for (const Case& c : cases) {
        Result result;
        Options options;
        ASSERT_EQ(generator.calculate(c.problem.limits, c.problem.input, options, result), Error::Ok) << c.name;
        expect_valid(c.problem, options, result, c.name);
        if (c.duration >= 0.0) EXPECT_NEAR(result.duration, c.duration, 1e-9) << c.name;
    }
    // The braking start: the velocity comes down before anything else.
    Result result;
    ASSERT_EQ(generator.calculate(beyond.limits, beyond.input, Options{}, result), Error::Ok);
    EXPECT_GT(result.profiles[0].braking, 0u);
    double p, v, a, j;
    result.profiles[0].at_time(1e-3, p, v, a, j);
    EXPECT_LT(a, 0.0);
}

// A joint stretched to a very long motion (about 3e5 s) from a start beyond
// its limits: the rounded phase durations add up to a few ulps of the
// duration more than it, and at the end the last ramp (jerk J) would then
// miss the target acceleration by J times those ulps.
TEST(Timing, LongMotionEndsOnItsTargetState) {
    Problem p = rest_to_rest({-0.75608111051070548}, {-1.210111883662222}, 41.54370046917122, 0.98834732220842092,
                             22.401498638793942);
    p.input.current_velocity = {66.87635333696646};
    p.input.current_acceleration = {0.035937059360189268};
    p.input.target_velocity = {37.243677112058201};
    p.input.target_acceleration = {-0.34226353721066116};
    Options options;
    options.minimum_duration = 289330.05793810292;
    Result result;
    Generator generator;
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_EQ(result.duration, *options.minimum_duration);
    expect_valid(p, options, result, "long motion");
}

// --- random problems -------------------------------------------------------

struct RandomProblems {
    std::mt19937_64 rng;
    explicit RandomProblems(std::uint64_t seed) : rng(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    double magnitude(double lo_exp, double hi_exp) { return std::pow(10.0, uniform(lo_exp, hi_exp)); }

    // Limits spread over orders of magnitude around `scale`; boundary states
    // within them, or (outside) a start beyond them.
    Problem make(std::size_t n, bool at_rest, bool outside) {
        Problem p;
        const double scale = magnitude(-2, 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = scale * magnitude(-1, 1), a = scale * magnitude(-1, 1), j = scale * magnitude(-1, 1);
            const double range = scale * magnitude(-1, 1);
            p.limits.min_position.push_back(-range);
            p.limits.max_position.push_back(range);
            p.limits.max_velocity.push_back(v);
            p.limits.max_acceleration.push_back(a);
            p.limits.max_jerk.push_back(j);
            p.input.current_position.push_back(uniform(-range, range));
            p.input.target_position.push_back(uniform(-range, range));
            if (at_rest) continue;
            const double out = outside ? uniform(1.0, 3.0) : 1.0;
            // Within the limits also means the velocity can settle within
            // them: v0 + a0|a0|/2j inside the band.
            double v0 = uniform(-v, v), a0 = uniform(-a, a);
            if (!outside) a0 = std::copysign(std::min(std::abs(a0), std::sqrt(2 * j * (v - std::copysign(v0, a0)))), a0);
            p.input.current_velocity.push_back(v0 * out);
            p.input.current_acceleration.push_back(a0 * (outside ? uniform(0.5, 2.0) : 1.0));
            // A target acceleration must be reachable with its velocity: keep
            // v + a|a|/2j within the limit.
            const double af = uniform(-a, a) * (uniform(0, 1) < 0.3 ? 0.0 : 1.0);
            const double room = v - af * af / (2 * j);
            p.input.target_velocity.push_back(room > 0 ? uniform(-room, room) : 0.0);
            p.input.target_acceleration.push_back(room > 0 ? af : 0.0);
        }
        return p;
    }
};

void run_random(std::uint64_t seed, std::size_t n, int count, bool at_rest, bool outside, Synchronization sync,
                ControlInterface control = LowLevelMotion::Position) {
    RandomProblems random(seed);
    Generator generator;
    Result result;
    Options options;
    options.synchronization = sync;
    options.control_interface = control;
    int failures = 0;
    for (int k = 0; k < count; ++k) {
        const Problem p = random.make(n, at_rest, outside);
        const std::string label = "seed " + std::to_string(seed) + " problem " + std::to_string(k) + show(p);
        const Error error = generator.calculate(p.limits, p.input, options, result);
        ASSERT_EQ(error, Error::Ok) << label;
        expect_valid(p, options, result, label);
        if (sync != LowLevelMotion::None) {
            for (const Profile& pf : result.profiles) EXPECT_NEAR(pf.duration, result.duration, 1e-9 * result.duration);
        }
        if (k % 20 == 0 && control == LowLevelMotion::Position) {
            expect_samples_valid(p, result, std::max(result.duration / 50.0, 1e-6), label);
        }
        if (::testing::Test::HasFailure() && ++failures > 3) return;
    }
}

TEST(TimingRandom, RestToRestWithinLimits) {
    for (std::size_t n : {1, 2, 6, 7}) run_random(100 + n, n, 2500, true, false, LowLevelMotion::Time);
}

TEST(TimingRandom, GeneralStatesWithinLimits) {
    for (std::size_t n : {1, 2, 6, 7}) run_random(200 + n, n, 2500, false, false, LowLevelMotion::Time);
}

TEST(TimingRandom, StartsOutsideTheLimits) {
    for (std::size_t n : {1, 2, 6, 7}) run_random(300 + n, n, 1000, false, true, LowLevelMotion::Time);
}

TEST(TimingRandom, VelocityInterface) {
    for (std::size_t n : {1, 7}) {
        run_random(600 + n, n, 1000, false, false, LowLevelMotion::Time, LowLevelMotion::Velocity);
        run_random(700 + n, n, 500, false, true, LowLevelMotion::Time, LowLevelMotion::Velocity);
    }
}

// With non-zero boundary states the earliest duration at or above a given
// minimum must not grow past a later minimum the joints can take: a minimum
// duration T2 that is itself the answer bounds the answer for every T1 < T2.
TEST(Timing, MinimumDurationAnswersDoNotOvertakeReachableOnes) {
    struct Row {
        double p0, v0, a0, pf, vf, af, t1, t2;
    };
    // A minimal profile whose acceleration never reaches 0: the fit's cruise
    // at acceleration 0 could not take 0.26, which was answered with 0.328;
    // 0.298 to 0.311 need the acceleration held at the start's and again
    // before the last ramp (0.30 was answered 0.3115).
    const Row rows[] = {{0.67105728513839902, -0.21993144884729185, 0.66253865999993777, 0.63692654909191615,
                         0.0012471071611486659, 0.79647524075164544, 0.26, 0.325},
                        {0.67105728513839902, -0.21993144884729185, 0.66253865999993777, 0.63692654909191615,
                         0.0012471071611486659, 0.79647524075164544, 0.30, 0.30},
                        {0.67105728513839902, -0.21993144884729185, 0.66253865999993777, 0.63692654909191615,
                         0.0012471071611486659, 0.79647524075164544, 0.298, 0.311}};
    Generator generator;
    Result result;
    Options options;
    options.synchronization = LowLevelMotion::Time;
    for (const Row& row : rows) {
        Problem p = rest_to_rest({row.p0}, {row.pf});
        p.input.current_velocity = {row.v0};
        p.input.current_acceleration = {row.a0};
        p.input.target_velocity = {row.vf};
        p.input.target_acceleration = {row.af};
        options.minimum_duration = row.t2;
        ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
        EXPECT_DOUBLE_EQ(result.duration, row.t2);
        options.minimum_duration = row.t1;
        ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
        EXPECT_GE(result.duration, row.t1);
        EXPECT_LE(result.duration, row.t2);
        expect_valid(p, options, result, "table row");
    }
    RandomProblems random(811);
    for (std::size_t n : {1, 1, 2, 6}) {
        for (int k = 0; k < 400; ++k) {
            const Problem p = random.make(n, false, false);
            const std::string label = "problem " + std::to_string(k) + show(p);
            options.minimum_duration.reset();
            ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok) << label;
            const double least = result.duration;
            std::vector<double> asked, answers;
            for (double factor : {1.02, 1.1, 1.25, 1.5, 2.0, 3.0}) {
                asked.push_back(least * factor * random.uniform(0.98, 1.02));
            }
            std::sort(asked.begin(), asked.end());
            for (double minimum : asked) {
                options.minimum_duration = minimum;
                ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok) << label;
                expect_valid(p, options, result, label);
                EXPECT_GE(result.duration, minimum * (1 - 1e-12)) << label;
                answers.push_back(result.duration);
            }
            for (std::size_t b = 0; b < asked.size(); ++b) {
                if (answers[b] != asked[b]) continue;  // not itself reachable
                for (std::size_t a = 0; a < b; ++a) {
                    EXPECT_LE(answers[a], asked[b] * (1 + 1e-9)) << label << " minimum " << asked[a] << " vs " << asked[b];
                }
            }
            if (HasFailure()) return;
        }
    }
}

// A joint at its velocity limit at both ends, 0.05 apart (limits 1, 2, 10):
// its minimum is the cruise, 0.05 s; a little longer it only slows down and
// speeds up again, which loses too much distance, so it cannot take
// durations from just above 0.05 s up to turning back: from 1 down to c and
// up again, (1 + c)(Δ/2 + A/J) = 0.05 with Δ = 1 - c = 0.8 + sqrt(1.34),
// lasting Δ + 0.4 = 1.2 + sqrt(1.34) s. A minimum duration, or another
// joint's minimum, inside that interval is answered at its end.
TEST(Timing, DurationsAJointCannotTakeAreSkipped) {
    const double turning_back = 1.2 + std::sqrt(1.34);
    Generator generator;
    Result result;
    Options options;
    options.synchronization = LowLevelMotion::Time;
    Problem p = rest_to_rest({0.0}, {0.05});
    p.input.current_velocity = {1.0};
    p.input.target_velocity = {1.0};
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_NEAR(result.duration, 0.05, 1e-12);
    for (double minimum : {0.06, 1.0, 2.3}) {
        options.minimum_duration = minimum;
        ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
        EXPECT_NEAR(result.duration, turning_back, 1e-9) << minimum;
        expect_valid(p, options, result, "minimum " + std::to_string(minimum));
    }
    options.minimum_duration.reset();
    // With a second joint at rest at both ends whose minimum is about 1 s.
    Problem two = rest_to_rest({0.0, 0.0}, {0.05, 0.6});
    two.input.current_velocity = {1.0, 0.0};
    two.input.target_velocity = {1.0, 0.0};
    options.joint_minima = true;
    ASSERT_EQ(generator.calculate(two.limits, two.input, options, result), Error::Ok);
    ASSERT_GT(result.minimum_durations[1], 0.5);
    ASSERT_LT(result.minimum_durations[1], turning_back);
    EXPECT_NEAR(result.duration, turning_back, 1e-9);
    expect_valid(two, options, result, "two joints");
}

TEST(TimingRandom, NoSynchronisation) {
    for (std::size_t n : {1, 6}) run_random(400 + n, n, 1000, false, false, LowLevelMotion::None);
}

// Time synchronisation finds the extremal profiles only of the joints that
// may bound the duration and fits the others to it; asked for every joint's
// minimum, it searches them all. Both end at the same duration, to the bit.
// Twins: joints with the same limits and the same move (or its mirror, or
// shifted) whose minima tie.
TEST(TimingRandom, SynchronisationFromBoundsEndsWhereTheFullSearchDoes) {
    struct Case {
        const char* name;
        bool outside, twins, minimum, discrete;
        Synchronization sync;
    };
    const Case cases[] = {
        {"within the limits", false, false, false, false, LowLevelMotion::Time},
        {"starts outside the limits", true, false, false, false, LowLevelMotion::Time},
        {"twins", false, true, false, false, LowLevelMotion::Time},
        {"minimum duration", false, false, true, false, LowLevelMotion::Time},
        {"discrete", false, false, false, true, LowLevelMotion::TimeIfNecessary},
        {"twins, discrete, minimum duration", true, true, true, true, LowLevelMotion::Time},
    };
    RandomProblems random(1901);
    Generator generator;
    Result bounded, full;
    for (const Case& c : cases) {
        for (std::size_t n : {2, 7}) {
            for (int k = 0; k < 300; ++k) {
                Problem p = random.make(n, false, c.outside);
                for (std::size_t i = 1; c.twins && i < n; ++i) {
                    const double pick = random.uniform(0.0, 3.0);
                    if (pick < 1.0) continue;
                    for (auto* limit : {&p.limits.min_position, &p.limits.max_position, &p.limits.max_velocity,
                                        &p.limits.max_acceleration, &p.limits.max_jerk}) {
                        (*limit)[i] = (*limit)[0];
                    }
                    // Mirrored, or shifted where the shift keeps the target inside.
                    const double sign = pick < 2.0 ? -1.0 : 1.0;
                    double shift = pick < 2.0 ? 0.0 : random.uniform(-0.1, 0.1) * p.limits.max_position[0];
                    if (std::abs(p.input.target_position[0] + shift) > p.limits.max_position[0]) shift = 0.0;
                    for (auto* list : {&p.input.current_velocity, &p.input.current_acceleration,
                                       &p.input.target_velocity, &p.input.target_acceleration}) {
                        (*list)[i] = sign * (*list)[0];
                    }
                    p.input.current_position[i] = sign * p.input.current_position[0] + shift;
                    p.input.target_position[i] = sign * p.input.target_position[0] + shift;
                }
                Options options;
                options.synchronization = c.sync;
                options.joint_minima = true;
                const std::string label = std::string(c.name) + " problem " + std::to_string(k) + show(p);
                ASSERT_EQ(generator.calculate(p.limits, p.input, options, full), Error::Ok) << label;
                if (c.minimum) options.minimum_duration = full.duration * random.uniform(0.5, 1.5);
                if (c.discrete) {
                    options.duration_discretization = LowLevelMotion::Discrete;
                    options.control_cycle = full.duration * random.uniform(1e-3, 0.3);
                }
                ASSERT_EQ(generator.calculate(p.limits, p.input, options, full), Error::Ok) << label;
                ASSERT_EQ(full.minimum_durations.size(), n) << label;
                options.joint_minima = false;
                ASSERT_EQ(generator.calculate(p.limits, p.input, options, bounded), Error::Ok) << label;
                EXPECT_TRUE(bounded.minimum_durations.empty()) << label;
                EXPECT_EQ(bounded.duration, full.duration) << label;
                EXPECT_EQ(bounded.synchronization, full.synchronization) << label;
                expect_valid(p, options, bounded, label);
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace morvek::timing

namespace morvek::timing {
namespace {

// Whether every joint lies on the straight line from start to target at
// `samples` instants.
void expect_on_line(const Problem& p, const Result& result, const std::string& label) {
    const std::size_t n = p.input.current_position.size();
    std::vector<double> q(n);
    double dd = 0.0;
    for (std::size_t i = 0; i < n; ++i) dd += std::pow(p.input.target_position[i] - p.input.current_position[i], 2);
    for (int k = 0; k <= 40; ++k) {
        result.at_time(result.duration * k / 40.0, q.data(), nullptr, nullptr);
        double along = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            along += (q[i] - p.input.current_position[i]) * (p.input.target_position[i] - p.input.current_position[i]);
        }
        along /= dd;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = p.input.target_position[i] - p.input.current_position[i];
            ASSERT_NEAR(q[i], p.input.current_position[i] + along * d, 1e-9 * std::max(1.0, std::sqrt(dd))) << label;
        }
    }
}

TEST(TimingRandom, PhaseSynchronisedRestToRestFollowsTheLine) {
    for (std::size_t n : {1, 2, 6, 7}) {
        RandomProblems random(500 + n);
        Generator generator;
        Result result, timed;
        Options options;  // phase synchronisation by default
        options.joint_minima = true;
        Options time = options;
        time.synchronization = LowLevelMotion::Time;
        for (int k = 0; k < 1500; ++k) {
            const Problem p = random.make(n, true, false);
            const std::string label = "problem " + std::to_string(k) + show(p);
            ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok) << label;
            ASSERT_EQ(result.synchronization, LowLevelMotion::Phase) << label;
            expect_valid(p, options, result, label);
            expect_on_line(p, result, label);
            // The joints' minima (in closed form from rest to rest) are those
            // of the general search, and the line takes no less than time
            // synchronisation.
            ASSERT_EQ(generator.calculate(p.limits, p.input, time, timed), Error::Ok) << label;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_NEAR(result.minimum_durations[i], timed.minimum_durations[i], 1e-12 * timed.duration)
                    << label << " joint " << i;
            }
            EXPECT_GE(result.duration, timed.duration * (1 - 1e-12)) << label;
            // One joint is its own line: the line's profile (in closed form)
            // takes exactly what the general search finds.
            if (n == 1) EXPECT_NEAR(result.duration, timed.duration, 1e-12 * timed.duration) << label;
            if (k % 50 == 0) expect_samples_valid(p, result, std::max(result.duration / 40.0, 1e-6), label);
            if (HasFailure()) return;
        }
    }
}

TEST(Timing, PhaseSynchronisationNeedsStatesAlongTheLine) {
    Problem along = rest_to_rest({0.0, 0.0, 1.0}, {1.0, -2.0, 1.0});
    along.input.current_velocity = {0.2, -0.4, 0.0};
    along.input.target_acceleration = {-0.5, 1.0, 0.0};
    Problem across = along;
    across.input.current_velocity = {0.2, 0.4, 0.0};
    Generator generator;
    Result result;
    Options options;
    ASSERT_EQ(generator.calculate(along.limits, along.input, options, result), Error::Ok);
    EXPECT_EQ(result.synchronization, LowLevelMotion::Phase);
    expect_valid(along, options, result, "along");
    expect_on_line(along, result, "along");
    ASSERT_EQ(generator.calculate(across.limits, across.input, options, result), Error::Ok);
    EXPECT_EQ(result.synchronization, LowLevelMotion::Time);
    expect_valid(across, options, result, "across");
}

// Every duration from a joint's minimum on that its extremal durations do
// not block can be fitted. Two velocity changes that turn the same way
// without the acceleration reaching 0 between them (down to -A, up towards
// 0, down again, up to a target acceleration of 7.88) took no fit between
// the cruise shape's two ranges: 0.427 to 0.444 s were answered 0.444 s, and
// a passing state through waypoints was refused for it.
TEST(Timing, FitTakesEveryDurationOutsideTheBlockedIntervals) {
    Problem p = rest_to_rest({1.9378383823518299}, {1.2879066562844055}, 2.61, 8.7, 174.0);
    p.input.target_velocity = {-2.4166626681108068};
    p.input.target_acceleration = {7.8780139993753542};
    Generator generator;
    Result result;
    Options options;
    options.synchronization = LowLevelMotion::Time;
    for (double minimum : {0.428, 0.432, 0.4325, 0.435, 0.44}) {
        options.minimum_duration = minimum;
        ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
        EXPECT_DOUBLE_EQ(result.duration, minimum);
        expect_valid(p, options, result, "minimum " + std::to_string(minimum));
    }
    // Durations where a turn meets a cruise at the velocity limit (the turn
    // alone would pass beyond the limit, the cruise alone does not fit), and
    // the last two, where the turn holds the acceleration it meets at.
    struct Row {
        detail::Task task;
        double duration;
    };
    const Row rows[] = {
        {{-28.000129390638502, 15.247045192315095, 22.550512341162037, 3.6662109840416406, -28.41064099844856,
          7.7238331198754402, 31.806080662064918, 24.49315507166742, 15.354928364574128},
         6.888047613116318},
        {{-28.000129390638502, 15.247045192315095, 22.550512341162037, 3.6662109840416406, -28.41064099844856,
          7.7238331198754402, 31.806080662064918, 24.49315507166742, 15.354928364574128},
         7.0132848424457057},
        {{1.5890456799806669, -40.509008364158809, -3.5158668280381882, 1.0343831361252707, 30.38357804640443,
          -14.104518405675407, 41.903481293582061, 27.428788129934741, 13.044548696431292},
         7.6144182314404265},
        {{-0.78767283227346929, 0.21896383599641706, 0.08114976388969776, 0.12944994285386702,
          -0.089076915422050512, 0.0, 0.2719068168113512, 0.12142788502880071, 0.062192230943446593},
         7.3324560154480034},
        {{0.25176451885309281, 0.58710107846943704, 0.37165262197112098, 0.69065825557660365, -0.3450621683719256,
          0.37229064497099706, 0.64991387732653405, 0.94795784836191843, 1.0995026008334174},
         3.0919848351645176},
        {{-0.14270086955644068, 0.073716980821541239, 0.21119195166701629, 0.083056458838231317,
          -0.10852689323779555, 0.14000763442621997, 0.21812119156957036, 0.22753550702367195, 0.17479730887047698},
         5.8539846563665527},
        {{-5.9173832448863131, -0.73629652632643738, -0.3144178053585639, -2.9325231883529441, 0.50225957854574754,
          -0.78876656141795753, 1.3367497997893245, 0.80402576472501297, 0.37529502700843326},
         8.3763193890846495},
    };
    for (const Row& row : rows) {
        detail::Extremals extremals;
        ASSERT_TRUE(detail::extremal_profiles(row.task, extremals));
        ASSERT_EQ(extremals.count, 1u);  // no blocked interval: every longer duration is reachable
        Profile profile;
        ASSERT_TRUE(detail::fit(row.task, row.duration, profile)) << "duration " << row.duration;
        EXPECT_DOUBLE_EQ(profile.duration, row.duration);
        EXPECT_TRUE(detail::verify(row.task, profile));
    }
    // Seeded one-joint problems, durations up to twice the minimum.
    RandomProblems random(1801);
    for (int k = 0; k < 2000; ++k) {
        const Problem q = random.make(1, false, false);
        const detail::Task task = first_joint(q);
        detail::Extremals extremals;
        ASSERT_TRUE(detail::extremal_profiles(task, extremals)) << show(q);
        for (int step = 1; step <= 50; ++step) {
            const double duration = extremals.durations[0] * (1.0 + step / 50.0);
            bool blocked = false;
            for (std::size_t b = 1; b + 1 < extremals.count; b += 2) {
                blocked = blocked || (duration > extremals.durations[b] * (1 - 1e-9) &&
                                      duration < extremals.durations[b + 1] * (1 + 1e-9));
            }
            Profile profile;
            if (blocked) continue;
            // The fit checks its profile as it builds it: the whole check agrees.
            EXPECT_TRUE(detail::fit(task, duration, profile) && detail::verify(task, profile))
                << show(q) << " duration " << duration;
        }
        if (HasFailure()) return;
    }
}

// The other way round: no duration below a joint's minimum, nor inside one of
// its blocked intervals, can be fitted (every shape tried). A shape the
// extremal step passes over without cause (a held peak, say) would show here
// as a minimum too long or an interval blocked wrongly.
TEST(Timing, NoFitBelowTheMinimumNorInsideABlockedInterval) {
    RandomProblems random(1803);
    int blocked_intervals = 0;
    for (int k = 0; k < 3000; ++k) {
        const Problem q = random.make(1, false, k % 4 == 3);
        const detail::Task task = first_joint(q);
        detail::Extremals extremals;
        ASSERT_TRUE(detail::extremal_profiles(task, extremals)) << show(q);
        Profile profile;
        const double below = extremals.durations[0] * (1.0 - 1e-6);
        EXPECT_FALSE(detail::fit(task, below, profile)) << show(q) << " duration " << below;
        for (std::size_t b = 1; b + 1 < extremals.count; b += 2, ++blocked_intervals) {
            const double inside = 0.5 * (extremals.durations[b] + extremals.durations[b + 1]);
            EXPECT_FALSE(detail::fit(task, inside, profile)) << show(q) << " duration " << inside;
        }
        if (HasFailure()) return;
    }
    EXPECT_GE(blocked_intervals, 20);  // the seed holds enough of them to matter
}

TEST(Timing, DurationOptions) {
    Problem p = rest_to_rest({0.0, 0.0}, {1.0, 0.3});
    Generator generator;
    Result result;
    Options options;
    options.synchronization = LowLevelMotion::Time;
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    const double free = result.duration;
    EXPECT_NEAR(free, 1.7, 1e-12);

    options.duration_discretization = LowLevelMotion::Discrete;
    options.control_cycle = 0.004;
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_NEAR(result.duration, 1.7 + 0.004 * (std::ceil(1.7 / 0.004 - 1e-9) - 1.7 / 0.004), 1e-12);
    EXPECT_NEAR(std::remainder(result.duration, 0.004), 0.0, 1e-12);
    expect_valid(p, options, result, "discrete");

    options.duration_discretization = LowLevelMotion::Continuous;
    options.minimum_duration = 2.5;
    for (auto sync : {LowLevelMotion::Time, LowLevelMotion::Phase}) {
        options.synchronization = sync;
        ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
        EXPECT_DOUBLE_EQ(result.duration, 2.5);
        expect_valid(p, options, result, "minimum duration");
        expect_samples_valid(p, result, 0.01, "minimum duration");
    }
    options.minimum_duration = 0.5;  // shorter than possible: no effect
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_NEAR(result.duration, free, 1e-12);
}

TEST(Timing, TimeIfNecessarySynchronisesOnlyMovingTargets) {
    Problem p = rest_to_rest({0.0, 0.0}, {1.0, 0.3});
    Generator generator;
    Result result;
    Options options;
    options.synchronization = LowLevelMotion::TimeIfNecessary;
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_EQ(result.synchronization, LowLevelMotion::None);
    EXPECT_LT(result.profiles[1].duration, result.duration);  // the short joint ends early and waits
    expect_valid(p, options, result, "rest");
    expect_samples_valid(p, result, 0.01, "rest");
    p.input.target_velocity = {0.0, 0.1};
    ASSERT_EQ(generator.calculate(p.limits, p.input, options, result), Error::Ok);
    EXPECT_EQ(result.synchronization, LowLevelMotion::Time);
    expect_valid(p, options, result, "moving");
}

TEST(Timing, SamplingSteps) {
    Problem p = rest_to_rest({0.0}, {1.0});  // 1.7 s
    Generator generator;
    Result result;
    ASSERT_EQ(generator.calculate(p.limits, p.input, Options{}, result), Error::Ok);
    Trajectory tr;
    ASSERT_EQ(result.sample(0.5, tr), Error::Ok);
    EXPECT_EQ(tr.times, (std::vector<double>{0.0, 0.5, 1.0, 1.5, 1.7}));
    EXPECT_EQ(tr.degrees_of_freedom, 1u);
    EXPECT_DOUBLE_EQ(tr.duration, 1.7);
    EXPECT_EQ(tr.velocities.back(), std::vector<double>{0.0});
    // Positions are the analytic ones: at 0.5 s the joint has ramped (0.2 s),
    // held (0.3 s): p = j t1^3/6 + ... evaluated directly.
    double q, v, a, j;
    result.profiles[0].at_time(0.5, q, v, a, j);
    EXPECT_EQ(tr.positions[1][0], q);
    EXPECT_NEAR(v, 0.2 + 2.0 * 0.3, 1e-12);
    ASSERT_EQ(result.sample(1.7 / 2, tr), Error::Ok);  // a stamp on the end is merged into it
    EXPECT_EQ(tr.size(), 3u);
    EXPECT_EQ(result.sample(0.0, tr), Error::InvalidDuration);
    EXPECT_EQ(result.sample(1e-9, tr), Error::TooManySamples);
    // A step far longer than the motion: the start and the goal, never the
    // goal alone.
    for (const double step : {1.7 * 2e9, 1e300}) {
        ASSERT_EQ(result.sample(step, tr), Error::Ok);
        EXPECT_EQ(tr.times, (std::vector<double>{0.0, 1.7})) << step;
        EXPECT_EQ(tr.positions, (std::vector<std::vector<double>>{{0.0}, {1.0}})) << step;
    }

    Problem still = rest_to_rest({0.5}, {0.5});
    ASSERT_EQ(generator.calculate(still.limits, still.input, Options{}, result), Error::Ok);
    ASSERT_EQ(result.sample(0.1, tr), Error::Ok);
    EXPECT_EQ(tr.times, std::vector<double>{0.0});
    EXPECT_EQ(tr.positions, std::vector<std::vector<double>>{{0.5}});
}

}  // namespace
}  // namespace morvek::timing

namespace morvek::timing {
namespace {

// Random joint paths: each segment a valid state-to-state motion through the
// positions exactly, never longer in total than stopping at each position.
TEST(TimingWaypoints, PassWithoutStopping) {
    std::mt19937_64 rng(800);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    Generator generator;
    for (std::size_t n : {1, 6}) {
        for (int trial = 0; trial < 40; ++trial) {
            Problem p = rest_to_rest(std::vector<double>(n), std::vector<double>(n));
            std::vector<std::vector<double>> waypoints(trial % 2 ? 3 : 8, std::vector<double>(n));
            for (auto* q : {&p.input.current_position, &p.input.target_position}) {
                for (double& x : *q) x = u(rng);
            }
            for (auto& q : waypoints) {
                for (double& x : q) x = u(rng);
            }
            Options options;
            std::vector<Result> segments;
            ASSERT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, options, segments), Error::Ok);
            ASSERT_EQ(segments.size(), waypoints.size() + 1);
            double total = 0.0, stopping = 0.0;
            for (std::size_t k = 0; k < segments.size(); ++k) {
                // The segment's own problem, rebuilt from its ends.
                Problem s = p;
                s.input.current_position = k == 0 ? p.input.current_position : waypoints[k - 1];
                s.input.target_position = k + 1 == segments.size() ? p.input.target_position : waypoints[k];
                Trajectory tr;
                ASSERT_EQ(segments[k].sample(1.0, tr), Error::Ok);
                s.input.current_velocity = tr.velocities.front();
                s.input.target_velocity = tr.velocities.back();
                s.input.current_acceleration = tr.accelerations.front();
                s.input.target_acceleration = tr.accelerations.back();
                expect_valid(s, options, segments[k], "segment " + std::to_string(k));
                total += segments[k].duration;
                Problem rest = s;
                rest.input.current_velocity.clear();
                rest.input.target_velocity.clear();
                rest.input.current_acceleration.clear();
                rest.input.target_acceleration.clear();
                Result alone;
                ASSERT_EQ(generator.calculate(rest.limits, rest.input, options, alone), Error::Ok);
                stopping += alone.duration;
            }
            EXPECT_LE(total, stopping * (1 + 1e-12));
            Trajectory joined;
            ASSERT_EQ(sample(segments, 0.01, joined), Error::Ok);
            EXPECT_NEAR(joined.duration, total, 1e-12 * total);
            EXPECT_EQ(joined.positions.front(), p.input.current_position);
            EXPECT_EQ(joined.positions.back(), p.input.target_position);
            // Every sample between the ends is its segment's state at that
            // time, to the bit.
            std::vector<double> q(n), v(n), a(n);
            std::size_t segment = 0;
            double offset = 0.0;
            for (std::size_t k = 1; k + 1 < joined.size(); ++k) {
                const double t = joined.times[k];
                while (segment + 1 < segments.size() && t >= offset + segments[segment].duration) {
                    offset += segments[segment++].duration;
                }
                segments[segment].at_time(t - offset, q.data(), v.data(), a.data());
                ASSERT_EQ(joined.positions[k], q) << k;
                ASSERT_EQ(joined.velocities[k], v) << k;
                ASSERT_EQ(joined.accelerations[k], a) << k;
            }
            for (std::size_t k = 0; k < joined.size(); ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_LE(std::abs(joined.velocities[k][i]), 1.0 * (1 + 1e-9));
                    ASSERT_LE(std::abs(joined.accelerations[k][i]), 2.0 * (1 + 1e-9));
                    if (k > 0) {
                        const double jerk = (joined.accelerations[k][i] - joined.accelerations[k - 1][i]) /
                                            (joined.times[k] - joined.times[k - 1]);
                        ASSERT_LE(std::abs(jerk), 10.0 * (1 + 1e-6));
                    }
                }
            }
        }
    }
}

double total_duration(const std::vector<Result>& segments) {
    double total = 0.0;
    for (const auto& s : segments) total += s.duration;
    return total;
}

// Positions on a straight line: every joint keeps its way, so passing them is
// far faster than stopping at each, and no faster than the direct motion.
TEST(TimingWaypoints, PassingCollinearPositionsApproachesTheDirectMotion) {
    Generator generator;
    for (std::size_t count : {1, 3, 8}) {
        Problem p = rest_to_rest({0.0, 0.0}, {2.0, -1.0});
        std::vector<std::vector<double>> waypoints;
        for (std::size_t k = 1; k <= count; ++k) {
            const double s = static_cast<double>(k) / (count + 1);
            waypoints.push_back({2.0 * s, -s});
        }
        std::vector<Result> segments;
        ASSERT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, Options{}, segments), Error::Ok);
        Result direct, leg;
        ASSERT_EQ(generator.calculate(p.limits, p.input, Options{}, direct), Error::Ok);
        Problem first = rest_to_rest({0.0, 0.0}, waypoints[0]);
        ASSERT_EQ(generator.calculate(first.limits, first.input, Options{}, leg), Error::Ok);
        const double stopping = leg.duration * (count + 1);  // equal legs
        const double total = total_duration(segments);
        EXPECT_GE(total, direct.duration * (1 - 1e-9)) << count;
        EXPECT_LE(total, (count == 1 ? 0.8 : 0.7) * stopping) << count;
        EXPECT_LE(total, 1.1 * direct.duration) << count;
    }
}

// Times the motion from the first of `points` through the others to the
// last, within p's limits (p's start and target become the ends).
void pass_through(Generator& generator, const std::vector<std::vector<double>>& points, Problem& p,
                  std::vector<Result>& segments) {
    p.input.current_position = points.front();
    p.input.target_position = points.back();
    const std::vector<std::vector<double>> waypoints(points.begin() + 1, points.end() - 1);
    ASSERT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, Options{}, segments), Error::Ok);
    ASSERT_EQ(segments.size(), points.size() - 1);
}

// A joint that keeps its way never passes a position against it (one that
// turns back may pass moving either way, overshooting and coming back).
// Positions near the position limits: no segment leaves them at any instant.
TEST(TimingWaypoints, KeepsTheWayAndThePositionLimits) {
    std::mt19937_64 rng(801);
    Generator generator;
    for (std::size_t n : {1, 2, 7}) {
        for (int trial = 0; trial < 30; ++trial) {
            Problem p = rest_to_rest(std::vector<double>(n), std::vector<double>(n), 1.0, 2.0, 10.0);
            std::uniform_real_distribution<double> near(trial % 2 ? 0.6 : -1.0, 1.0);
            p.limits.min_position.assign(n, -1.0);
            p.limits.max_position.assign(n, 1.0);
            std::vector<std::vector<double>> points(2 + trial % 6, std::vector<double>(n));
            for (auto& q : points) {
                for (double& x : q) x = near(rng);
            }
            std::vector<Result> segments;
            ASSERT_NO_FATAL_FAILURE(pass_through(generator, points, p, segments));
            const std::vector<std::vector<double>> waypoints(points.begin() + 1, points.end() - 1);
            if (trial % 3 == 0) {  // a minimum duration stretches the same passing states
                Options slower;
                slower.minimum_duration = 1.5 * total_duration(segments);
                ASSERT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, slower, segments), Error::Ok);
                EXPECT_NEAR(total_duration(segments), *slower.minimum_duration, 1e-9 * *slower.minimum_duration);
            }
            for (std::size_t k = 0; k < segments.size(); ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    const Profile& profile = segments[k].profiles[i];
                    for (int step = 0; step <= 400; ++step) {
                        double x, v, a, j;
                        profile.at_time(segments[k].duration * step / 400.0, x, v, a, j);
                        ASSERT_GE(x, -1.0 - 1e-9) << "segment " << k << " joint " << i << show(p);
                        ASSERT_LE(x, 1.0 + 1e-9) << "segment " << k << " joint " << i << show(p);
                    }
                    if (k == 0) continue;
                    const double in = points[k][i] - points[k - 1][i], out = points[k + 1][i] - points[k][i];
                    double x, v, a, j;
                    profile.at_time(0.0, x, v, a, j);
                    if (in * out > 0.0) EXPECT_GE(v * out, 0.0) << "position " << k << " joint " << i;
                }
            }
        }
    }
}

// Paths as a planner makes them (positions near the straight line from start
// to goal, most joints turning back somewhere): each segment is exactly the
// time-synchronised motion between the states it joins, each passing state
// holds an acceleration its velocity can settle from, joints that turn back
// may pass moving, and the motion is well faster than stopping at each.
TEST(TimingWaypoints, PlannerLikePathsPassEveryStateValidly) {
    std::mt19937_64 rng(802);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Generator generator;
    Options time;
    time.synchronization = LowLevelMotion::Time;
    std::size_t turning = 0, turning_moving = 0;
    std::vector<double> ratios;
    for (int trial = 0; trial < 16; ++trial) {
        const std::size_t n = trial % 2 ? 7 : 3;
        Problem p = rest_to_rest(std::vector<double>(n), std::vector<double>(n), 2.0, 7.0, 150.0);
        std::vector<std::vector<double>> points(trial % 4 < 2 ? 5 : 10, std::vector<double>(n));
        for (double& x : points.front()) x = -2.0 + 4.0 * unit(rng);
        for (double& x : points.back()) x = -2.0 + 4.0 * unit(rng);
        for (std::size_t w = 1; w + 1 < points.size(); ++w) {
            const double s = static_cast<double>(w) / (points.size() - 1);
            for (std::size_t i = 0; i < n; ++i) {
                points[w][i] = points.front()[i] + s * (points.back()[i] - points.front()[i]) + 0.4 * (unit(rng) - 0.5);
            }
        }
        std::vector<Result> segments;
        ASSERT_NO_FATAL_FAILURE(pass_through(generator, points, p, segments));
        double total = 0.0, stopping = 0.0;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            Problem leg = rest_to_rest(points[k], points[k + 1], 2.0, 7.0, 150.0);
            Result alone;
            ASSERT_EQ(generator.calculate(leg.limits, leg.input, Options{}, alone), Error::Ok);
            stopping += alone.duration;
            total += segments[k].duration;
            for (auto* list : {&leg.input.current_velocity, &leg.input.current_acceleration,
                               &leg.input.target_velocity, &leg.input.target_acceleration}) {
                list->resize(n);
            }
            std::vector<double> at(n);
            segments[k].at_time(0.0, at.data(), leg.input.current_velocity.data(), leg.input.current_acceleration.data());
            EXPECT_EQ(at, points[k]);
            segments[k].at_time(segments[k].duration, at.data(), leg.input.target_velocity.data(),
                                leg.input.target_acceleration.data());
            Result again;
            ASSERT_EQ(generator.calculate(leg.limits, leg.input, time, again), Error::Ok);
            EXPECT_NEAR(again.duration, segments[k].duration, 1e-9 * again.duration) << "segment " << k;
            expect_valid(leg, time, segments[k], "segment " + std::to_string(k));
            if (k == 0) continue;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = leg.input.current_velocity[i], a = leg.input.current_acceleration[i];
                // The velocity settles within the limit whichever way the acceleration ramps to 0.
                EXPECT_LE(std::abs(v) + a * a / (2.0 * 150.0), 2.0 * (1 + 1e-9)) << "position " << k << " joint " << i;
                if ((points[k][i] - points[k - 1][i]) * (points[k + 1][i] - points[k][i]) <= 0.0) {
                    ++turning;
                    turning_moving += v != 0.0;
                }
            }
        }
        EXPECT_LE(total, stopping * (1 + 1e-12));
        ratios.push_back(total / stopping);
    }
    EXPECT_GT(turning_moving, turning / 2);
    std::sort(ratios.begin(), ratios.end());
    EXPECT_LE(ratios[ratios.size() / 2], 0.8);
}

// Whether the motion of `segments` passes every one of `positions`, in
// their order, within `tolerance` per joint: each at an instant no earlier
// than the one before (looked at every `step` seconds).
bool passes_in_order(const std::vector<Result>& segments, const std::vector<std::vector<double>>& positions,
                     double tolerance, double step) {
    std::vector<std::vector<double>> trace;
    for (const Result& segment : segments) {
        for (double t = 0.0; t < segment.duration + step; t += step) {
            std::vector<double> q(segment.profiles.size());
            segment.at_time(std::min(t, segment.duration), q.data(), nullptr, nullptr);
            trace.push_back(std::move(q));
        }
    }
    std::size_t from = 0;
    for (const auto& position : positions) {
        const auto near = [&](const std::vector<double>& q) {
            for (std::size_t i = 0; i < q.size(); ++i) {
                if (std::abs(q[i] - position[i]) > tolerance) return false;
            }
            return true;
        };
        const auto found = std::find_if(trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end(), near);
        if (found == trace.end()) return false;
        from = static_cast<std::size_t>(found - trace.begin());
    }
    return true;
}

TEST(TimingWaypoints, ManyPositionsAreFilteredFirst) {
    // 40 positions near a polyline with two corners: within 1e-3 of it except the corners.
    std::vector<std::vector<double>> waypoints;
    for (int k = 1; k <= 40; ++k) {
        const double s = k / 41.0;
        const double wiggle = (k % 2 ? 1 : -1) * 4e-4;
        waypoints.push_back({s, (s < 0.5 ? s : 1.0 - s) + wiggle});
    }
    const std::vector<double> tolerance{1e-3, 1e-3};
    const auto kept = filter_waypoints({0.0, 0.0}, waypoints, {1.0, 0.0}, tolerance, 15);
    ASSERT_GE(kept.size(), 1u);
    EXPECT_LE(kept.size(), 3u);
    EXPECT_LE(filter_waypoints({0.0, 0.0}, waypoints, {1.0, 0.0}, {1e-9, 1e-9}, 15).size(), 15u);

    Problem p = rest_to_rest({0.0, 0.0}, {1.0, 0.0});
    Generator generator;
    std::vector<Result> segments;
    waypoints[3][1] = 50.0;  // outside the position limits
    EXPECT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, Options{}, segments),
              Error::TargetOutsidePositionLimits);
    waypoints[3] = {0.1};
    EXPECT_EQ(generator.calculate_waypoints(p.limits, p.input, waypoints, Options{}, segments), Error::SizeMismatch);
}

// More positions than are passed exactly: those Douglas–Peucker keeps are
// passed exactly, every other one within the tolerance, in order, as one
// motion; a list that goes back and forth along one line (which
// Douglas–Peucker alone drops whole) included.
TEST(TimingWaypoints, ManyPositionsAreAllPassedInOrder) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> positions;
    };
    std::vector<Case> cases(3);
    cases[0].name = "near a polyline with two corners";
    for (int k = 1; k <= 40; ++k) {
        const double s = k / 41.0;
        cases[0].positions.push_back({s, (s < 0.5 ? s : 1.0 - s) + (k % 2 ? 1 : -1) * 4e-4});
    }
    cases[1].name = "back and forth along the straight line";
    for (int k = 0; k < 12; ++k) {
        for (const double s : {0.5, 0.0, 1.0}) cases[1].positions.push_back({s, 0.0});
    }
    cases[2].name = "a dense wave";
    for (int k = 1; k <= 200; ++k) cases[2].positions.push_back({k / 201.0, 0.2 * std::sin(k / 10.0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const double tolerance : {1e-3, 1e-2}) {
            Problem p = rest_to_rest({0.0, 0.0}, {1.0, 0.0});
            Options options;
            options.waypoint_tolerance.assign(2, tolerance);
            Generator generator;
            std::vector<Result> segments;
            ASSERT_EQ(generator.calculate_waypoints(p.limits, p.input, c.positions, options, segments), Error::Ok);
            const auto kept = filter_waypoints({0.0, 0.0}, c.positions, {1.0, 0.0}, options.waypoint_tolerance,
                                               c.positions.size());
            EXPECT_GE(segments.size(), kept.size() + 1);
            EXPECT_TRUE(passes_in_order(segments, c.positions, tolerance, 1e-4));
            // One motion: each segment goes on in the state the one before ends in.
            for (std::size_t k = 1; k < segments.size(); ++k) {
                std::vector<double> end(6), begin(6);
                segments[k - 1].at_time(segments[k - 1].duration, &end[0], &end[2], &end[4]);
                segments[k].at_time(0.0, &begin[0], &begin[2], &begin[4]);
                for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(end[i], begin[i], 1e-9) << "segment " << k;
            }
        }
    }
}

}  // namespace
}  // namespace morvek::timing

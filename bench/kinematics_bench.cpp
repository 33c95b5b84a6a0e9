// Forward and inverse kinematics per call, on poses made by forward kinematics of random
// configurations inside the joint limits. Prints a table; not a test.
//
// References measured in the same run: forward kinematics written the plain way (one Eigen
// isometry product per joint from origin xyz/rpy and an angle-axis turn), and the library's own
// numerical solver on the six-axis arms that have a closed form and on the seven-axis arms that
// have the swept form (the same arm and samples, one after the other).
//
// With an argument only the seven-axis table runs, for the arms whose name contains it
// ("" for all of them): `kinematics_bench iiwa`.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <morvek/kinematics.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "kinematics_models.hpp"

namespace {

using morvek::Frame;
using morvek::IkMethod;
using morvek::JointCoupling;
using morvek::KinematicChain;
using morvek::UrdfJoint;
namespace models = morvek::test_models;
using Clock = std::chrono::steady_clock;

// One catalogue entry: a name, the URDF joints to build from and a flag that, when set, makes
// build pass models::fanuc_coupling() instead of an empty JointCoupling.
struct Arm {
    const char* name;
    const std::vector<UrdfJoint>* joints;
    bool fanuc;
};

const Arm kArms[] = {
    {"ABB IRB 1200", &models::kABBIRB1200590, false},  {"Fanuc M-20iD/25", &models::kFanucM20iD25, true},
    {"KUKA KR6 R700", &models::kKukaKR6R700sixx, false}, {"UR5e", &models::kUniversalUR5e, false},
    {"Franka Panda", &models::kFrankaPanda, false},
};

// Both extra frames are default-constructed Frame() values, so every reference and timing here is
// taken at the chain's own base and flange.
KinematicChain build(const Arm& a) {
    return KinematicChain::from_urdf(*a.joints, Frame(), Frame(), a.fanuc ? models::fanuc_coupling() : JointCoupling{});
}

// One value per chain joint, in the order of chain.joints(), each drawn between that joint's min
// and max limits; the sampler advances, so a fixed seed and call order give the same
// configurations each run.
std::vector<double> random_in_limits(const KinematicChain& chain, morvek::JointSampler& rng) {
    std::vector<double> q;
    for (const morvek::ChainJoint& j : chain.joints()) q.push_back(rng.draw(j.limits.min_position, j.limits.max_position));
    return q;
}

// Forward kinematics the plain way, as a reference.
struct PlainChain {
    std::vector<Eigen::Isometry3d> origins;
    std::vector<Eigen::Vector3d> axes;
    Eigen::Isometry3d flange = Eigen::Isometry3d::Identity();

    // Each joint's origin is folded into `pending`; fixed joints only accumulate, so their offsets
    // merge into the next moving joint's origin, and what is left after the last moving joint
    // becomes the flange. Example: revolute, fixed, revolute, fixed gives origins {o0, o1*o2} and
    // flange o3.
    explicit PlainChain(const std::vector<UrdfJoint>& joints) {
        Eigen::Isometry3d pending = Eigen::Isometry3d::Identity();
        for (const UrdfJoint& j : joints) {
            Eigen::Isometry3d o = Eigen::Isometry3d::Identity();
            o.translate(Eigen::Vector3d(j.origin_xyz[0], j.origin_xyz[1], j.origin_xyz[2]));
            // The rotation is Rz(yaw)·Ry(pitch)·Rx(roll), the URDF rpy order.
            o.rotate(Eigen::AngleAxisd(j.origin_rpy[2], Eigen::Vector3d::UnitZ()) *
                     Eigen::AngleAxisd(j.origin_rpy[1], Eigen::Vector3d::UnitY()) *
                     Eigen::AngleAxisd(j.origin_rpy[0], Eigen::Vector3d::UnitX()));
            pending = pending * o;
            if (j.type == UrdfJoint::Type::Fixed) continue;
            origins.push_back(pending);
            axes.push_back(Eigen::Vector3d(j.axis[0], j.axis[1], j.axis[2]).normalized());
            pending.setIdentity();
        }
        flange = pending;
    }

    // Frame i is the product of every origin and turn up to joint i; `out` must hold
    // origins.size() + 2 entries and `q` at least origins.size() values. The last two entries both
    // hold the flange pose, which gives the dof + 2 frames the table counts.
    void link_frames(const std::vector<double>& q, std::vector<Eigen::Isometry3d>& out) const {
        Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
        for (std::size_t i = 0; i < origins.size(); ++i) {
            t = t * origins[i] * Eigen::AngleAxisd(q[i], axes[i]);
            out[i] = t;
        }
        out[origins.size()] = t * flange;
        out[origins.size() + 1] = out[origins.size()];
    }
};

// Mean wall time of `calls` runs of f(index), including the loop and the lambda's own work.
template <typename F>
double ns_per_call(int calls, F&& f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// Median and 99th-percentile solve times in microseconds, and success as a percentage of all
// samples.
struct IkFigures {
    double median_us;
    double p99_us;
    double success;
    // Medians over the compared samples [rad]; NaN when not measured: the answer's distance to the
    // reference, the nearest listed solution's, and the answer's excess over the nearest listed.
    double distance;
    double nearest;
    double excess;
};

// Euclidean joint-space distance over a's length; b must be at least as long.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(d);
}

// Nearness (against every solution found by the chain itself and the `judges`) is measured on
// the first `compared` samples, outside the timing.
IkFigures measure_ik(const KinematicChain& chain, int samples, bool nearby_reference, std::uint64_t seed,
                     int compared = 0, const std::vector<const KinematicChain*>& judges = {}) {
    morvek::JointSampler rng(seed);
    std::vector<double> times, answer, nearest, excess;
    int ok = 0;
    for (int s = 0; s < samples; ++s) {
        const std::vector<double> q = random_in_limits(chain, rng);
        // The random reference is drawn even when it is then replaced by q plus a uniform step of
        // up to 0.3 rad per joint.
        std::vector<double> reference = random_in_limits(chain, rng);
        if (nearby_reference)
            for (std::size_t i = 0; i < q.size(); ++i)
                reference[i] = q[i] + rng.draw(-0.3, 0.3);
        // The target comes from forward kinematics of an in-limit q, so at least one exact
        // in-limit solution exists.
        const Frame pose = chain.tcp(q);
        // Only the inverse_kinematics call is timed; the nearness listings and checks below are
        // not.
        const auto t0 = Clock::now();
        const auto solution = chain.inverse_kinematics(pose, reference);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The front of each listing is the solution whose distance is measured; a sample where no
        // listing returns anything adds nothing to the three medians.
        if (solution && s < compared) {
            double best = std::numeric_limits<double>::infinity();
            std::vector<const KinematicChain*> listing = judges;
            listing.push_back(&chain);
            for (const KinematicChain* judge : listing) {
                const auto all = judge->inverse_kinematics_all(pose, reference);
                if (!all.empty()) best = std::min(best, distance(all.front(), reference));
            }
            if (std::isfinite(best)) {
                answer.push_back(distance(*solution, reference));
                nearest.push_back(best);
                // Negative when the solver's answer is nearer than every listing's front.
                excess.push_back(answer.back() - nearest.back());
            }
        }
        if (solution) {
            const Frame reached = chain.tcp(*solution);
            bool inside = true;
            for (std::size_t i = 0; i < q.size(); ++i)
                inside = inside && (*solution)[i] >= chain.joints()[i].limits.min_position &&
                         (*solution)[i] <= chain.joints()[i].limits.max_position;
            // Success needs every joint inside its limits and the reached pose within 1e-9 in
            // translation and 1e-8 in angle; failed solves still count in the times.
            if (inside && reached.translational_distance(pose) <= 1e-9 && reached.angular_distance(pose) <= 1e-8) ++ok;
        }
    }
    std::sort(times.begin(), times.end());
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        // NaN when nothing was compared, for instance with compared = 0.
        return v.empty() ? std::nan("") : v[v.size() / 2];
    };
    // Example: 5000 samples give the median at index 2500 and p99 at index 4950.
    return {times[times.size() / 2], times[times.size() * 99 / 100], 100.0 * ok / samples, median(answer),
            median(nearest), median(excess)};
}

void forward_and_six_axis_tables() {
    std::printf("Forward kinematics, all link frames (dof + 2), ns per call\n");
    std::printf("%-18s %10s %12s %8s\n", "arm", "library", "plain Eigen", "ratio");
    for (const Arm& a : kArms) {
        const KinematicChain chain = build(a);
        const PlainChain plain(*a.joints);
        morvek::JointSampler rng(7);
        std::vector<std::vector<double>> qs;
        for (int i = 0; i < 1024; ++i) qs.push_back(random_in_limits(chain, rng));
        // Both frame buffers have link_frame_count() entries, so PlainChain's dof + 2 writes fit.
        std::vector<Frame> frames(chain.link_frame_count());
        std::vector<Eigen::Isometry3d> plain_frames(chain.link_frame_count());
        // Adding one output coordinate per call and testing sink when printing keeps the timed
        // calls from being discarded.
        double sink = 0.0;
        const int calls = 2'000'000;
        // An untimed warm-up of a quarter of the calls; `& 1023` cycles through the 1024
        // configurations.
        ns_per_call(calls / 4, [&](int i) { chain.link_frames(qs[static_cast<std::size_t>(i) & 1023], frames); });
        const double lib = ns_per_call(calls, [&](int i) {
            chain.link_frames(qs[static_cast<std::size_t>(i) & 1023], frames);
            sink += frames.back()(0, 3);
        });
        const double ref = ns_per_call(calls, [&](int i) {
            plain.link_frames(qs[static_cast<std::size_t>(i) & 1023], plain_frames);
            sink += plain_frames.back()(0, 3);
        });
        std::printf("%-18s %10.1f %12.1f %8.2f%s\n", a.name, lib, ref, ref / lib, sink == 0.123 ? " " : "");
    }

    std::printf("\nInverse kinematics, poses from FK of random in-limit configurations\n");
    std::printf("%-18s %-14s %-18s %9s %9s %9s %9s %9s %9s\n", "arm", "solver", "reference", "median us", "p99 us",
                "success %", "distance", "nearest", "excess");
    for (const Arm& a : kArms) {
        KinematicChain chain = build(a);
        // Any method other than Numerical counts as closed: 100000 samples, against 5000 for the
        // numerical solver.
        const bool closed = chain.ik_method() != IkMethod::Numerical;
        const int samples = closed ? 100000 : 5000;
        auto row = [&](const char* reference, bool nearby, int n, int compared = 0) {
            const IkFigures f = measure_ik(chain, n, nearby, 11, compared);
            std::printf("%-18s %-14s %-18s %9.2f %9.2f %9.3f %9.3f %9.3f %9.3f\n", a.name,
                        morvek::to_string(chain.ik_method()), reference, f.median_us, f.p99_us, f.success, f.distance,
                        f.nearest, f.excess);
        };
        // Nearness is compared where the solver's answer is not by construction the nearest listed.
        row("random", false, samples, closed ? 0 : 300);
        if (closed) {
            // The same chain switched to the numerical solver and the same seed 11, so these rows
            // solve the same targets as the closed-form row.
            chain.set_ik_method(IkMethod::Numerical);
            row("random", false, 5000);
            row("within 0.3 rad", true, 5000);
        } else {
            row("within 0.3 rad", true, samples);
        }
    }

}

// Seven axes: the swept form against the numerical solver on the same samples; nearness
// against every solution either lists.
void seven_axis_table(const std::string& only) {
    std::printf("\nSeven-axis arms from the catalogue, random references\n");
    std::printf("%-18s %-14s %9s %9s %9s %9s %9s %9s\n", "arm", "solver", "median us", "p99 us", "success %",
                "distance", "nearest", "excess");
    const std::pair<const char*, KinematicChain> seven[] = {
        {"Franka Panda", morvek::robots::FrankaPanda().chain()},
        {"KUKA iiwa 7", morvek::robots::KukaIiwa7().chain()},
        {"xArm 7", morvek::robots::UfactoryXArm7().chain()},
        {"Kinova Gen3 7", morvek::robots::KinovaGen37DoF().chain()},
        {"Flexiv Rizon 4", morvek::robots::FlexivRizon4().chain()},
        {"ABB YuMi left", morvek::robots::ABBYuMiIRB14000::Arm("left").chain()},
    };
    for (const auto& [name, detected] : seven) {
        // An empty `only` matches every name, since find("") returns 0.
        if (std::string(name).find(only) == std::string::npos) continue;
        // A copy forced to the numerical solver; `swept` is true when detection chose another
        // method, and only then does the numerical copy get its own row.
        KinematicChain numerical = detected;
        numerical.set_ik_method(IkMethod::Numerical);
        const bool swept = detected.ik_method() != IkMethod::Numerical;
        for (const KinematicChain* chain : std::array<const KinematicChain*, 2>{&detected, &numerical}) {
            if (!swept && chain == &numerical) continue;
            // Each chain is judged against the other's listing as well as its own, so nearest is
            // over both solvers' solutions.
            const KinematicChain* other = chain == &detected ? &numerical : &detected;
            const IkFigures f = measure_ik(*chain, 5000, false, 11, 300, {other});
            std::printf("%-18s %-14s %9.2f %9.2f %9.3f %9.3f %9.3f %9.3f\n", name, morvek::to_string(chain->ik_method()),
                        f.median_us, f.p99_us, f.success, f.distance, f.nearest, f.excess);
        }
    }
}

}  // namespace

// Without an argument the forward and six-axis tables run and then every seven-axis arm; with one,
// only the seven-axis arms whose names contain it.
int main(int argc, char** argv) {
    if (argc < 2) forward_and_six_axis_tables();
    seven_axis_table(argc < 2 ? "" : argv[1]);
    return 0;
}

#pragma once

// Motion validation in batches: many configurations of one robot checked at
// once against a snapshot of the collision scene, in SIMD lanes: a screen in
// float lanes finds most free configurations (conservatively, with a bound
// on its rounding), the double lanes take the others.
//
// A `Model` is compiled once from a `Scene` (the arm chains, the robot's
// capsule and sphere bodies, the scene's spheres, capsules, boxes and
// cylinders, the other robots' bodies at their current positions) into
// flat arrays, and is immutable; it keeps the scene it was compiled from. A
// `Validator` is the per-thread query context on a model: scratch lanes plus
// the exact single-configuration check (a `QueryContext` of its own on the
// model's scene), which decides whatever the lanes cannot (meshes, clouds,
// depth maps, a cylinder's rim, lanes within `kBand` of a boundary). The
// batch answer is therefore the exact answer on that one snapshot; see
// motion/README.md ("Collision and environments", "Batches").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <morvek/kinematics.hpp>
#include <morvek/robot.hpp>

namespace morvek::collision {

class Scene;
class QueryContext;

namespace batch {

// The instruction sets the lane kernels are compiled for. `generic` runs on
// any x86-64 (two lanes, SSE2) and elsewhere.
enum class Path { generic, avx2, avx512 };

const char* to_string(Path path);
// Lanes (configurations per kernel call) of a path: 2, 4 or 8 in double,
// twice as many in the float screen.
int lanes(Path path);
inline int screen_lanes(Path path) { return 2 * lanes(path); }

// Whether a validator screens configurations in float lanes first.
enum class Screen { off, on };
// True when this CPU (and its OS) runs the path.
bool supported(Path path);
// The widest supported path, capped by the environment variable
// MORVEK_BATCH_PATH ("generic", "avx2" or "avx512") when it is set.
Path best_path();

// Lanes nearer than this to a decision boundary [m] go to the exact check:
// it bounds, many times over, the difference between the lanes' distances
// and the single check's (both in double; see the README).
constexpr double kBand = 1e-7;
// Joint values beyond this magnitude [rad] go to the exact check (the lanes'
// sine and cosine reduce the angle by a double pi/2).
constexpr double kMaxAngle = 1e4;
// The room [m] up to which a model's lists of the bodies near each obstacle
// hold (at least what edges grow bodies by).
constexpr double kNearRoom = 0.1;

// A row-major 3x3 rotation and a translation.
struct Affine {
    double R[9];
    double p[3];
    // R and p rounded to float once, for the screen (set by the model).
    float float_R[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    float float_p[3] = {0, 0, 0};
};

struct ModelJoint {
    Affine origin;
    double axis[3];
    bool turned = true;    // the origin's rotation is not the identity
    int kind = 3;          // 0, 1, 2: a turn about that coordinate axis; 3: any axis
    double sign = 1.0;     // of a coordinate axis
    bool prismatic = false;
    // When the origin's rotation is a signed permutation to within 1e-12
    // (turns by multiples of 90 degrees, as in most robot descriptions):
    // its column c is +-(unit vector k) for permuted[c] = +-(k + 1); else 0.
    // The float screen then turns the frame by moving columns, an error far
    // below its tolerance.
    int permuted[3] = {0, 0, 0};
};

struct ModelArm {
    std::size_t offset = 0;  // its first joint in the robot's joint vector
    std::size_t frame = 0;   // its link 0 among the model's frames (dof + 3 per arm)
    Affine link0;            // the base link's frame
    Affine base;             // the chain's root
    Affine flange;           // flange in the last joint's frame
    Affine tool;             // TCP in the flange's frame
    std::vector<ModelJoint> joints;
    std::vector<JointCoupling::Term> coupling;
};

// A robot body: a segment with a radius in its link's frame. Bodies of other
// shapes are their bounding sphere and not exact: near something, the
// configuration goes to the exact check.
struct ModelBody {
    std::size_t arm = 0;
    int link = 0;  // 0 the base, k after joint k, dof + 1 the flange, dof + 2 the TCP
    std::size_t frame = 0;
    double a[3], b[3];
    float float_a[3] = {0.0f, 0.0f, 0.0f}, float_b[3] = {0.0f, 0.0f, 0.0f};  // rounded once, for the screen
    double half = 0.0;     // half the segment's length
    double length_sq = 0.0, inverse_length_sq = 0.0;  // the latter 0 for a point
    double radius = 0.0;
    double reach = 0.0;    // radius + global margin + the body's own
    bool exact = true;
    // Per joint of the robot: a bound on the distance from the joint's axis
    // to any point of the body (0 for joints that do not move it). A joint
    // step dq moves no point of the body further than sum |dq_j| lever_j.
    std::vector<double> lever;
};

// Per obstacle its box grown by its reach, as six rows (low x, y, z, high x,
// y, z) padded to whole groups with empty boxes (low +infinity, high
// -infinity), so that the kernels test a group of obstacles at a time.
struct ObstacleBounds {
    static constexpr std::size_t group = 8;
    std::vector<double> rows[6];
    std::size_t count = 0;
    std::size_t groups() const { return (count + group - 1) / group; }
    void add(const double* lo, const double* hi);
};

// Obstacles as segments with a reach (radius + the obstacle's margin):
// spheres, capsules, a cylinder's inscribed capsule (exact) and its
// enclosing one (not exact), other robots' segment bodies. Structure of arrays.
struct Capsules {
    std::vector<double> ax, ay, az, bx, by, bz;
    std::vector<double> mx, my, mz, half;  // midpoint and half length
    std::vector<double> length_sq, inverse_length_sq;
    std::vector<double> reach;
    std::vector<unsigned char> exact;
    ObstacleBounds bounds;  // per capsule its box with its reach
    std::size_t size() const { return reach.size(); }
    void add(const double* a, const double* b, double reach, bool exact);
};

// Boxes with a pose: the scene's boxes (exact), and the bounds of the
// shapes the lanes cannot decide (meshes, clouds, depth maps, other robots'
// other bodies) as axis-aligned boxes that are not exact.
struct Boxes {
    std::vector<double> cx, cy, cz;
    std::vector<double> rt[9];       // box from world, row-major
    std::vector<double> hx, hy, hz;  // half extents
    std::vector<double> bound;       // circumscribed radius
    std::vector<double> reach;       // the box's margin
    std::vector<unsigned char> exact;
    ObstacleBounds bounds;           // per box the cube around its circumscribed sphere and reach
    std::size_t size() const { return reach.size(); }
    void add(const double* centre, const double* rotation_t, const double* half, double reach, bool exact);
};

struct SelfPair {
    std::uint32_t i, j;
    double reach;
    bool exact;
    std::vector<double> lever;  // as a body's, for the motion of one body relative to the other
};

// Per pair of shapes (an obstacle k and a body i at k * bodies + i, or a
// self pair): the distance between their bounding spheres' centres beyond
// which the pair is free in every lane without room, `span` (both half
// lengths and the reaches), and its square with the band added, rounded in
// each lane type as the kernels would round it.
struct Cull {
    std::vector<double> span;
    std::vector<float> screen;  // (span + screen_tolerance)^2
    std::vector<double> lanes;  // (span + kBand)^2
};

// The compiled, immutable form of one robot in one scene.
struct Model {
    // The snapshot compiled, on which the exact check runs, and the robot's
    // entry in its `robots`.
    std::shared_ptr<const Scene> scene;
    std::size_t robot = 0;
    std::size_t dof = 0;
    std::size_t frames = 0;
    std::vector<ModelArm> arms;
    std::vector<ModelBody> bodies;                          // sorted by frame
    std::vector<std::vector<std::uint32_t>> frame_bodies;  // bodies per frame
    Capsules capsules;
    Boxes boxes;
    std::vector<SelfPair> self_pairs;
    // Capsules and bodies, boxes (bounding spheres) and bodies, boxes
    // (circumscribed spheres) and body segments, self pairs.
    Cull capsule_cull, box_cull, box_outer_cull, pair_cull;
    // Per capsule and per box: the bodies that can come within kNearRoom
    // (and the bands) of it in some configuration, by the ball about their
    // arm's root that holds each body; the kernels check no other pair
    // while no body grows by more.
    std::vector<std::vector<std::uint32_t>> capsule_bodies, box_bodies;
    // True when the levers bound the motion (revolute joints, no coupling):
    // free edges may then skip configurations within a checked one's room.
    bool levers = true;
    // The float screen: this model about `screen_origin` (the first arm's
    // root, so float coordinates stay small), without the obstacles no body
    // can come within `screen_room` of; null when the screen does not apply
    // (prismatic joints, coupling). Its `screen_tolerance` [m] bounds the
    // float rounding of any distance the screen computes, many times over.
    std::shared_ptr<const Model> screen;
    double screen_origin[3] = {0.0, 0.0, 0.0};
    double screen_tolerance = 0.0;
    double screen_room = 0.0;
    // Doubles of scratch a kernel call needs.
    std::size_t scratch_doubles(int lanes) const;
};

// 1 / x for a squared length x of a segment, 0 for a point (as the closed
// forms treat lengths below 1e-12).
double inverse_length_sq(double length_sq);

// Compiles the robot of the scene, its obstacles and the other robots at
// their positions in that snapshot; a later scene needs a new model. Throws
// MorvekError("environment", ...) for an empty scene or a robot not in it.
std::shared_ptr<const Model> build_model(std::shared_ptr<const Scene> scene, const Robot& robot);

// Per-lane outcome of a kernel call: bit l set for lane l.
struct LaneResult {
    std::uint32_t hit = 0;     // certainly in collision
    std::uint32_t unsure = 0;  // for the exact check
};

// The per-thread query context.
class Validator {
public:
    // True when the robot at the joint position (the robot's whole vector)
    // collides: an exact single-configuration check.
    using Exact = std::function<bool(const std::vector<double>&)>;

    // The exact check is the single check of the model's scene, through a
    // query context the validator owns. Throws MorvekError("environment",
    // ...) for an empty model or a path this CPU cannot run.
    // The float screen runs first where the model has one and `screen` is on.
    explicit Validator(std::shared_ptr<const Model> model, Path path = best_path(), Screen screen = Screen::on);
    // Another exact check (tests watch what reaches it); an empty one throws.
    Validator(std::shared_ptr<const Model> model, Exact exact, Path path = best_path(), Screen screen = Screen::on);
    Validator(Validator&&) noexcept;
    Validator& operator=(Validator&&) noexcept;
    ~Validator();

    // True when every one of `count` configurations (dof values each,
    // one after the other) is free. Stops at the first collision.
    bool configs_free(const double* configs, std::size_t count);
    bool configs_free(const std::vector<std::vector<double>>& configs);

    // True when the straight joint-space edge is free at every
    // configuration q0 + k/n (q1 - q0), k = 0..n, with n the fewest steps
    // keeping each joint's step within `resolution` [rad or m]. Checked
    // coarse to fine (both ends, the middle, the quarters...), so a colliding
    // edge fails early. Where the robot has room, configurations near a
    // checked one are known free without a check (see the README).
    bool edge_free(const std::vector<double>& q0, const std::vector<double>& q1, double resolution);

    // True when a motion through `count` configurations (dof values each,
    // one after the other, in time order) is free: every configuration, and
    // between consecutive ones every configuration of the box they span
    // grown per joint by `pad[j]` (how far the motion between them may leave
    // that box; null: 0), wherever a configuration checked with room for
    // that box proves it (see the README). A step without such room (the
    // robot within some millimetres of something) is checked as an edge at
    // `resolution` (infinite: its ends alone). Stops at the first collision.
    bool motion_free(const double* configs, std::size_t count, const double* pad, double resolution);
    bool motion_free(const std::vector<std::vector<double>>& configs, const std::vector<double>& pad,
                     double resolution);

    Path path() const { return path_; }
    bool screens() const { return screen_; }
    std::size_t dof() const { return model_->dof; }
    // Configurations handed to the exact check so far, and to the lanes
    // (the screen's or the double ones).
    std::size_t exact_checks() const { return exact_checks_; }
    std::size_t lane_checks() const { return lane_checks_; }
    // Configurations the float screen found free.
    std::size_t screened() const { return screened_; }

private:
    // Runs the lanes over the buffered configurations; false on a certain
    // collision, else appends the others' ids to `unsure`.
    bool flush(std::size_t filled, const std::size_t* ids, std::vector<std::size_t>& unsure,
               const double* grow = nullptr, const double* pair_grow = nullptr);
    template <typename Config>
    bool resolve_pending(Config&& config);
    // motion_free of the configurations q(0) .. q(count - 1), checked finite.
    template <typename Rows>
    bool motion_through(Rows q, std::size_t count, const double* pad, double resolution);
    // The length of the chunks an edge is checked in with room (setting
    // step_ and pair_step_ to the motion per step), or 1 for one by one.
    std::size_t skip_stride(const std::vector<double>& q0, const std::vector<double>& q1, std::size_t n);
    Validator(std::shared_ptr<const Model> model, Exact exact, Path path, Screen screen, bool own_check);
    // The double lanes over configurations `lanes` (indices into q_) of the buffer.
    bool run_double(const std::size_t* which, std::size_t count, const std::size_t* ids,
                    std::vector<std::size_t>& unsure, const double* grow, const double* pair_grow);
    // Throws unless `count` configurations from q hold finite values only.
    void check_values(const double* q, std::size_t count, const char* what) const;
    bool exact(const std::vector<double>& q);

    std::shared_ptr<const Model> model_;
    Exact exact_;                            // or, when empty:
    std::unique_ptr<QueryContext> context_;  // the single check of the model's scene
    Path path_;
    int lanes_;
    bool screen_ = false;
    int screen_rest_ = 0;          // calls of the lanes left before the screen runs again
    std::size_t width_ = 0;        // configurations per flush: the screen's lanes, or the double ones
    std::vector<double> q_;        // dof x width_, lane-minor
    std::vector<double> qd_;       // dof x lanes_: the double lanes behind the screen
    std::vector<double> scratch_;
    std::vector<std::size_t> pending_;
    struct Span {
        std::size_t lo, hi;  // edge configurations lo..hi
    };
    std::vector<Span> spans_, next_;
    std::vector<std::size_t> unsure_;
    std::vector<char> failed_;
    std::vector<double> step_, pair_step_, grow_, pair_grow_;
    std::vector<double> gather_, extent_, spread_;
    std::vector<std::size_t> steps_;
    std::vector<double> config_;
    std::size_t exact_checks_ = 0;
    std::size_t lane_checks_ = 0;
    std::size_t screened_ = 0;
};

// The kernel of a path (internal: for the validator and the tests). A lane
// is free only with grow[i] more room around body i and pair_grow[p] more
// in self pair p (null: none).
LaneResult run_kernel(Path path, const Model& model, const double* q, double* scratch,
                      const double* grow = nullptr, const double* pair_grow = nullptr);
// The float screen on `model.screen` (screen_lanes(path) configurations,
// in the model's own coordinates): bit l of `unsure` clear when lane l is
// certainly free; it never reports a hit.
LaneResult run_screen(Path path, const Model& model, const double* q, double* scratch,
                      const double* grow = nullptr, const double* pair_grow = nullptr);

}  // namespace batch
}  // namespace morvek::collision

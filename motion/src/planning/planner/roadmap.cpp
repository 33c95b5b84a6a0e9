/*
 * Builds, saves, loads and searches a roadmap of collision-free configurations for one robot.
 * build_motion_plan samples free configurations in the planner's search space, joins each to its
 * nearest neighbours by free edges, and index() turns that edge list into adjacency lists.
 * scene_fingerprint hashes the obstacles, the robot's limits and kinematics, and the other robots'
 * positions, and is stored with the plan. write_motion_plan and read_motion_plan store the plan as
 * raw length-prefixed fields after a magic header; read checks every count against the bytes left.
 * roadmap_path joins start and goal to nearby nodes and runs an A* search over the result, so
 * index() must have run on any plan it is given.
 */
#include "roadmap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <functional>
#include <limits>
#include <queue>
#include <set>

#include <morvek/error.hpp>
#include <morvek/file.hpp>

namespace morvek::planning {

namespace detail::roadmap {

// The first bytes of every plan file; read_motion_plan compares them twice, in the file's head
// before reading the rest and again in the full data.
constexpr char kMagic[8] = {'M', 'V', 'K', 'P', 'L', 'A', 'N', '1'};
// Neighbours each node is joined to when the roadmap is built, and nodes the
// start and goal try to join.
constexpr std::size_t kNeighbours = 10;
// kConnections nearest nodes are tried for each of start and goal, and trying stops once kJoined
// of them are joined by free edges.
constexpr std::size_t kConnections = 16;
constexpr std::size_t kJoined = 3;  // free edges enough to stop trying
// Random configurations per arm whose tool frames enter the fingerprint, so a change of an arm's
// kinematics changes the hash.
constexpr std::size_t kProbes = 8;
// Upper bounds that read_motion_plan applies to the counts it finds in a file.
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr std::size_t kMaxDof = 1024;
// Larger than any roadmap of kMaxNodes nodes of a real robot (a 7-joint
// roadmap of a million nodes takes about 140 MB); a loaded plan takes at most
// about three times its file in memory.
constexpr FileKind kMotionPlanFile{"planning", "motion plan file", std::uint64_t{256} << 20};

// 64-bit FNV-1a: each byte is XORed into the hash, which is then multiplied by the prime. Doubles
// are hashed by their bytes, so 0.0 and -0.0 hash differently.
struct Fnv {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001b3ULL;
    }
    void number(double v) { bytes(&v, sizeof v); }
    void numbers(const double* v, std::size_t size) {
        // The length goes first so that split lists differ: {1},{2,3} and {1,2},{3} feed different
        // byte streams.
        number(static_cast<double>(size));
        for (std::size_t i = 0; i < size; ++i) number(v[i]);
    }
    void numbers(const std::vector<double>& v) { numbers(v.data(), v.size()); }
    void text(const std::string& s) {
        number(static_cast<double>(s.size()));
        bytes(s.data(), s.size());
    }
};

// Euclidean distance in joint space over a's size; b must hold at least as many values.
double joint_distance(const Config& a, const Config& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(sum);
}

// Indices of the `count` nodes nearest q (nearest first), `skip` excluded.
std::vector<std::uint32_t> nearest_nodes(const std::vector<Config>& nodes, const Config& q, std::size_t count,
                                           std::size_t skip = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::pair<double, std::uint32_t>> all;
    all.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i != skip) all.emplace_back(joint_distance(nodes[i], q), static_cast<std::uint32_t>(i));
    }
    // Clipped to the candidates left: asking 10 of 5 nodes with one skipped gives 4.
    count = std::min(count, all.size());
    // Pairs sort by distance, then by index, so ties go to the lower node.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(all[i].second);
    return out;
}

template <typename T>
void put_value(std::string& out, const T& value) {
    // Copies the value's bytes in the host's own representation and byte order.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace detail::roadmap

// Each undirected edge is added to both ends' lists; it must run again whenever edges change.
void MotionPlan::index() {
    neighbours.assign(nodes.size(), {});
    for (const auto& [a, b] : edges) {
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }
}

std::uint64_t scene_fingerprint(const Snapshot& snapshot, const RobotView& robot) {
    using namespace detail::roadmap;
    Fnv fnv;
    fnv.number(snapshot.scene->margin);
    const auto& items = *snapshot.scene->items;
    // Each coordinate list of the item bounds is hashed whole, one after another.
    for (const double* list : {items.lo_x(), items.lo_y(), items.lo_z(), items.hi_x(), items.hi_y(), items.hi_z()}) {
        fnv.numbers(list, items.size());
    }
    fnv.text(robot.name);
    fnv.numbers(robot.limits.min_position);
    fnv.numbers(robot.limits.max_position);
    for (const ArmView& arm : robot.arms) {
        // A fixed seed gives the same probes on every call, so equal kinematics give equal hashes.
        Random random(0x70726f6265ULL);  // fixed probes
        Config q(arm.dof);
        for (std::size_t k = 0; k < kProbes; ++k) {
            for (std::size_t j = 0; j < arm.dof; ++j) q[j] = random.uniform(-M_PI, M_PI);
            const Frame tcp = arm.chain.tcp(q);
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 4; ++c) fnv.number(tcp.matrix()(r, c));
            }
        }
    }
    // The robot itself is skipped by identity; the others enter by name and current joints, tying
    // the roadmap to where they stood.
    for (const RobotView& other : snapshot.robots) {
        if (other.identity == robot.identity) continue;
        fnv.text(other.name);
        fnv.numbers(other.current);
    }
    return fnv.hash;
}

MotionPlan build_motion_plan(PlanWorkspace& workspace, const Snapshot& snapshot, const RobotView& robot,
                             std::size_t nodes) {
    using namespace detail::roadmap;
    // Checked before any sampling or fingerprinting.
    if (nodes < 2 || nodes > kMaxNodes) {
        throw MorvekError("planning", "A motion plan needs between 2 and 1000000 nodes.");
    }
    // The negated comparison also rejects NaN.
    if (!(snapshot.settings.pre_eps_collision > 0.0)) {
        throw MorvekError("planning", "The planner's pre_eps_collision must be a positive number of radians.");
    }
    MotionPlan plan;
    plan.fingerprint = scene_fingerprint(snapshot, robot);
    plan.robot = robot.name;
    plan.dof = robot.dof;
    // Collision checks are set up for this robot's scene entry alone.
    PlanChecks checks(snapshot, robot, {robot.scene_index}, workspace);
    Space& space = checks.search_space(robot.current, {robot.current});
    Random random(snapshot.seed);
    Config q(robot.dof);
    // Rejection sampling capped at 50 draws per requested node: asking 100 nodes in a cramped
    // space stops after 5000 draws with however many were free.
    for (std::size_t attempt = 0; plan.nodes.size() < nodes && attempt < 50 * nodes; ++attempt) {
        for (std::size_t j = 0; j < robot.dof; ++j) q[j] = random.uniform(space.lower()[j], space.upper()[j]);
        if (space.config_free(q)) plan.nodes.push_back(q);
    }
    // Pairs are stored as (lower, higher), so an edge already tried from its other end is neither
    // checked nor added twice.
    std::set<std::pair<std::uint32_t, std::uint32_t>> tried;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        for (std::uint32_t n : nearest_nodes(plan.nodes, plan.nodes[i], kNeighbours, i)) {
            const std::pair edge{static_cast<std::uint32_t>(std::min<std::size_t>(i, n)),
                                 static_cast<std::uint32_t>(std::max<std::size_t>(i, n))};
            if (!tried.insert(edge).second) continue;
            if (space.edge_free(plan.nodes[edge.first], plan.nodes[edge.second])) plan.edges.push_back(edge);
        }
    }
    plan.index();
    return plan;
}

void write_motion_plan(const MotionPlan& plan, const std::filesystem::path& file) {
    using namespace detail::roadmap;
    // Layout: magic, fingerprint, name length and bytes, dof, node count, dof doubles per node,
    // edge count, then two 32-bit indices per edge.
    std::string out(kMagic, sizeof kMagic);
    // 40 covers the five 8-byte fields; each edge takes 8 bytes.
    out.reserve(sizeof kMagic + 40 + plan.robot.size() + plan.nodes.size() * plan.dof * sizeof(double) +
                plan.edges.size() * 8);
    put_value(out, plan.fingerprint);
    put_value(out, static_cast<std::uint64_t>(plan.robot.size()));
    out += plan.robot;
    put_value(out, static_cast<std::uint64_t>(plan.dof));
    put_value(out, static_cast<std::uint64_t>(plan.nodes.size()));
    for (const Config& node : plan.nodes) {
        for (double v : node) put_value(out, v);
    }
    put_value(out, static_cast<std::uint64_t>(plan.edges.size()));
    for (const auto& [a, b] : plan.edges) {
        put_value(out, a);
        put_value(out, b);
    }
    // Written beside the file and renamed over it: a failed save leaves the
    // old plan whole.
    replace_file(file, out, kMotionPlanFile);
}

MotionPlan read_motion_plan(const std::filesystem::path& file) {
    using namespace detail::roadmap;
    // Builds the error for the caller to throw.
    const auto fail = [&](const std::string& why) {
        return MorvekLoadProjectError("planning", "The motion plan " + file.string() + " " + why + ".");
    };
    std::string data;
    try {
        // Opened without blocking (a FIFO is refused, not waited on), regular
        // files only, the size checked and the header read before the rest.
        InputFile in(file, kMotionPlanFile);
        char head[sizeof kMagic] = {};
        if (in.read_head(head, sizeof head) != sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
            throw fail("is not a motion plan file");
        }
        data = in.read_all();
    } catch (const MorvekLoadProjectError&) {
        throw;
    } catch (const MorvekError& error) {
        // Already "cannot load motion plan file '<path>': <reason>".
        throw MorvekLoadProjectError("planning", error.message);
    }
    std::size_t at = 0;
    // Compares with the bytes left rather than at + size, which cannot overflow since at never
    // passes data.size().
    const auto take = [&](void* into, std::size_t size) {
        if (size > data.size() - at) throw fail("is truncated");
        std::memcpy(into, data.data() + at, size);
        at += size;
    };
    const auto count = [&](std::size_t max) {
        std::uint64_t n = 0;
        take(&n, sizeof n);
        if (n > max) throw fail("is malformed (a count of " + std::to_string(n) + ")");
        return static_cast<std::size_t>(n);
    };
    char magic[sizeof kMagic];
    take(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) throw fail("is not a motion plan file");
    MotionPlan plan;
    take(&plan.fingerprint, sizeof plan.fingerprint);
    // A name longer than the whole file is refused as malformed; a shorter but still too long one
    // fails in take.
    plan.robot.resize(count(data.size()));
    take(plan.robot.data(), plan.robot.size());
    plan.dof = count(kMaxDof);
    const std::size_t nodes = count(kMaxNodes);
    // The product stays below about 8.2e9 (1e6 nodes × 1024 × 8), so it cannot wrap; 1000 nodes of
    // 7 joints need 56000 bytes left.
    if (plan.dof == 0 || nodes * plan.dof * sizeof(double) > data.size() - at) throw fail("is truncated");
    plan.nodes.assign(nodes, Config(plan.dof));
    for (Config& node : plan.nodes) {
        take(node.data(), plan.dof * sizeof(double));
        if (!std::all_of(node.begin(), node.end(), [](double v) { return std::isfinite(v); })) {
            throw fail("holds a value that is not finite");
        }
    }
    // Each edge takes 8 bytes, so more edges than the remaining bytes allow is malformed.
    const std::size_t edges = count((data.size() - at) / 8);
    plan.edges.resize(edges);
    for (auto& [a, b] : plan.edges) {
        take(&a, sizeof a);
        take(&b, sizeof b);
        // Indices are checked here so index() and the search never reach past the node list.
        if (a >= nodes || b >= nodes) throw fail("has an edge to a node it does not hold");
    }
    // Trailing data is refused, so only an exact encoding loads.
    if (at != data.size()) throw fail("has bytes after its end");
    plan.index();
    return plan;
}

std::optional<JointPath> roadmap_path(const MotionPlan& plan, Space& space, const Config& start, const Config& goal) {
    using namespace detail::roadmap;
    const std::size_t n = plan.nodes.size();
    // An empty roadmap, or ends whose joint count differs from the plan's, gives no path.
    if (n == 0 || start.size() != plan.dof || goal.size() != plan.dof) return std::nullopt;
    // Graph nodes: the roadmap's, then start (n) and goal (n + 1).
    std::vector<std::vector<std::uint32_t>> extra(n + 2);
    // extra holds the edges added for this query, kept symmetric so the search can leave and reach
    // the ends.
    for (const auto& [end, index] : {std::pair{&start, n}, std::pair{&goal, n + 1}}) {
        for (std::uint32_t node : nearest_nodes(plan.nodes, *end, kConnections)) {
            if (extra[index].size() >= kJoined) break;
            if (!space.edge_free(*end, plan.nodes[node])) continue;
            extra[index].push_back(node);
            extra[node].push_back(static_cast<std::uint32_t>(index));
        }
        // An end with no free edge to any of its nearest nodes cannot be joined, so the search is
        // skipped.
        if (extra[index].empty()) return std::nullopt;
    }
    const auto at = [&](std::size_t i) -> const Config& { return i < n ? plan.nodes[i] : (i == n ? start : goal); };
    std::vector<double> cost(n + 2, std::numeric_limits<double>::infinity());
    // n + 2 marks a node not reached yet.
    std::vector<std::size_t> from(n + 2, n + 2);
    using Entry = std::pair<double, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
    cost[n] = 0.0;
    // The straight joint distance to the goal never exceeds the cost of a path there, since edges
    // cost the same distance.
    open.emplace(joint_distance(start, goal), n);
    while (!open.empty()) {
        const auto [estimate, i] = open.top();
        open.pop();
        // With that estimate, the goal's cost is final once popped.
        if (i == n + 1) break;
        // A node queued again at a lower cost leaves its older entry behind; those are skipped,
        // with a small margin for rounding.
        if (estimate > cost[i] + joint_distance(at(i), goal) + 1e-12) continue;
        const auto relax = [&](std::size_t k) {
            const double c = cost[i] + joint_distance(at(i), at(k));
            if (c < cost[k]) {
                cost[k] = c;
                from[k] = i;
                open.emplace(c + joint_distance(at(k), goal), k);
            }
        };
        if (i < n) {
            for (std::uint32_t k : plan.neighbours[i]) relax(k);
        }
        // For start and goal these are their only edges; for roadmap nodes, edges to an end joined
        // this query.
        for (std::uint32_t k : extra[i]) relax(k);
    }
    // Infinite cost: the goal's component was never reached.
    if (!std::isfinite(cost[n + 1])) return std::nullopt;
    JointPath path;
    // Walks the predecessor links back from the goal until start.
    for (std::size_t i = n + 1; i != n; i = from[i]) path.push_back(at(i));
    path.push_back(start);
    std::reverse(path.begin(), path.end());
    // The roadmap's own edges were free in this scene when it was built;
    // checked again all the same (a few edges).
    for (std::size_t i = 2; i + 1 < path.size(); ++i) {
        // The first and last edges were checked when the ends were joined; for start, a, b, goal
        // only a–b is checked here.
        if (!space.edge_free(path[i - 1], path[i])) return std::nullopt;
    }
    return path;
}

}  // namespace morvek::planning

// Compiles a robot of a collision scene, with the scene's obstacles and
// other robots, into the flat arrays the lane kernels read.

#include <algorithm>
#include <cmath>
#include <limits>

#include <morvek/error.hpp>

#include "../world.hpp"
#include "batch.hpp"

namespace morvek::collision::batch {

namespace {

Affine affine(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
    Affine out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out.R[3 * r + c] = R(r, c);
        out.p[r] = p[r];
    }
    return out;
}

Affine affine(const Eigen::Isometry3d& frame) { return affine(frame.linear(), frame.translation()); }
Affine affine(const Frame& frame) { return affine(frame.linear(), frame.translation()); }

ModelArm arm_of(const Arm& arm, std::size_t frame) {
    const KinematicChain& chain = arm.chain;
    ModelArm out;
    out.offset = arm.offset;
    out.frame = frame;
    out.link0 = affine(arm.base);
    out.base = affine(chain.base());
    out.flange = affine(chain.flange());
    out.tool = affine(chain.flange_to_tcp());
    out.coupling = chain.coupling().terms;
    for (const ChainJoint& joint : chain.joints()) {
        ModelJoint j;
        j.origin = affine(joint.origin);
        for (int k = 0; k < 3; ++k) j.axis[k] = joint.axis[k];
        j.prismatic = joint.type == ChainJoint::Type::Prismatic;
        j.turned = !joint.origin.linear().isIdentity(0.0);
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                const double v = joint.origin.linear()(k, c);
                if (std::abs(std::abs(v) - 1.0) <= 1e-12) j.permuted[c] = v > 0.0 ? k + 1 : -(k + 1);
            }
        }
        // A permutation: every column one unit entry, the rest (nearly) zero.
        const Eigen::Matrix3d rounded = joint.origin.linear().array().round().matrix();
        const bool permutation = (joint.origin.linear() - rounded).cwiseAbs().maxCoeff() <= 1e-12 &&
                                 std::abs(std::abs(rounded.determinant()) - 1.0) <= 1e-12 &&
                                 rounded.cwiseAbs().sum() == 3.0;
        if (!permutation) std::fill(j.permuted, j.permuted + 3, 0);
        // As the chain's own walk: a unit coordinate axis turns two columns.
        for (int k = 0; k < 3; ++k) {
            if (std::abs(joint.axis[k]) == 1.0) {
                j.kind = k;
                j.sign = joint.axis[k];
            }
        }
        out.joints.push_back(j);
    }
    return out;
}

// The body's segment in its link frame, or the bounding sphere of the box
// of its FCL pieces (not exact). False for a body without geometry, which
// never collides.
bool body_of(const Body& body, ModelBody& out) {
    out.exact = body.segment;
    if (body.segment) {
        for (int k = 0; k < 3; ++k) {
            out.a[k] = body.a[k];
            out.b[k] = body.b[k];
        }
        out.radius = body.radius;
        out.half = 0.5 * (body.b - body.a).norm();
        out.length_sq = (body.b - body.a).squaredNorm();
        out.inverse_length_sq = inverse_length_sq(out.length_sq);
        return true;
    }
    if (!(body.box_half.array() >= 0.0).all()) return false;
    for (int k = 0; k < 3; ++k) out.a[k] = out.b[k] = body.box_center[k];
    // Grown by a relative hair: the bound must hold whatever the rounding.
    out.radius = body.box_half.norm() * (1.0 + 1e-9) + 1e-9;
    out.half = 0.0;
    return true;
}

double norm(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The body's levers: from joint k's axis (through its frame's origin) to a
// point of the body, no further than the joint offsets along the chain to
// the body's link, plus the point's distance from that link's origin.
std::vector<double> lever_of(const ModelArm& arm, const ModelBody& body, std::size_t dof) {
    std::vector<double> lever(dof, 0.0);
    const int joints = static_cast<int>(arm.joints.size());
    double reach = std::max(norm(body.a), norm(body.b)) + (body.exact ? 0.0 : body.radius);
    if (body.link >= joints + 2) reach += norm(arm.tool.p);
    if (body.link >= joints + 1) reach += norm(arm.flange.p);
    // Joint k (1-based) turns link k and everything after it.
    for (int k = std::min(body.link, joints); k >= 1; --k) {
        lever[arm.offset + static_cast<std::size_t>(k - 1)] = reach;
        reach += norm(arm.joints[static_cast<std::size_t>(k - 1)].origin.p);
    }
    return lever;
}

void add_bounds(Boxes& boxes, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, double reach) {
    if (!(lo.array() <= hi.array()).all()) return;  // nothing to meet
    const Eigen::Vector3d centre = 0.5 * (lo + hi);
    const Eigen::Vector3d half = 0.5 * (hi - lo);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    boxes.add(centre.data(), identity, half.data(), reach, false);
}

void add_item(Model& model, const Item& item) {
    switch (item.kind) {
        case Item::Kind::sphere:
        case Item::Kind::capsule:
            model.capsules.add(item.a.data(), item.b.data(), item.radius + item.margin, true);
            return;
        case Item::Kind::cylinder:
            // The inscribed capsule decides a hit, the enclosing one a miss;
            // between them the exact check decides.
            model.capsules.add(item.inner_a.data(), item.inner_b.data(), item.inner_radius + item.margin, true);
            model.capsules.add(item.a.data(), item.b.data(), item.radius + item.margin, false);
            return;
        case Item::Kind::box: {
            double rt[9];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) rt[3 * r + c] = item.rotation_t(r, c);
            }
            const Eigen::Vector3d centre = item.pose.translation();
            model.boxes.add(centre.data(), rt, item.half.data(), item.margin, true);
            return;
        }
        case Item::Kind::cloud:
        case Item::Kind::depth_map:
        case Item::Kind::general:
            // Their bounds already hold the margin.
            add_bounds(model.boxes, item.lo, item.hi, 0.0);
            return;
    }
}

// The float screen is built for edges' room up to this [m] (the validator
// grows by at most kSkipRoom there); beyond it the double lanes decide.
constexpr double kScreenRoom = 0.5;

// The float copies of a model's constant frames.
void round_frames(Model& model) {
    const auto round = [](Affine& f) {
        for (int k = 0; k < 9; ++k) f.float_R[k] = static_cast<float>(f.R[k]);
        for (int k = 0; k < 3; ++k) f.float_p[k] = static_cast<float>(f.p[k]);
    };
    for (ModelArm& arm : model.arms) {
        for (Affine* f : {&arm.link0, &arm.base, &arm.flange, &arm.tool}) round(*f);
        for (ModelJoint& joint : arm.joints) round(joint.origin);
    }
}

double distance_to_segment(const double* p, const double* a, const double* b) {
    double d[3], w[3];
    for (int k = 0; k < 3; ++k) {
        d[k] = b[k] - a[k];
        w[k] = p[k] - a[k];
    }
    const double length_sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double t = length_sq > 0.0 ? std::clamp((w[0] * d[0] + w[1] * d[1] + w[2] * d[2]) / length_sq, 0.0, 1.0) : 0.0;
    for (int k = 0; k < 3; ++k) w[k] -= t * d[k];
    return norm(w);
}

// A bound on the distance from the body's arm's root to any point within
// its reach, in any configuration: the joint offsets along the chain up to
// its link, plus its own extent in the link's frame and its reach.
double body_extent(const Model& model, const ModelBody& body) {
    const ModelArm& arm = model.arms[body.arm];
    const int dof = static_cast<int>(arm.joints.size());
    double extent = std::max(norm(body.a), norm(body.b)) + (body.exact ? 0.0 : body.radius) + body.reach;
    if (body.link == 0) {
        double offset[3];
        for (int k = 0; k < 3; ++k) offset[k] = arm.link0.p[k] - arm.base.p[k];
        extent += norm(offset);
    }
    for (int k = 0; k < std::min(body.link, dof); ++k) extent += norm(arm.joints[static_cast<std::size_t>(k)].origin.p);
    if (body.link >= dof + 1) extent += norm(arm.flange.p);
    if (body.link >= dof + 2) extent += norm(arm.tool.p);
    return extent;
}

// The cull spans of a model, their squares with its bands, and the bodies
// near each obstacle.
void fill_culls(Model& model) {
    const auto add = [&](Cull& cull, double span) {
        cull.span.push_back(span);
        const float screen = static_cast<float>(span + model.screen_tolerance);
        cull.screen.push_back(screen * screen);
        const double lanes = span + kBand;
        cull.lanes.push_back(lanes * lanes);
    };
    model.capsule_cull = model.box_cull = model.box_outer_cull = model.pair_cull = Cull();
    const Capsules& caps = model.capsules;
    const Boxes& boxes = model.boxes;
    for (std::size_t k = 0; k < caps.size(); ++k) {
        for (const ModelBody& body : model.bodies) {
            add(model.capsule_cull, body.half + caps.half[k] + (body.reach + caps.reach[k]));
        }
    }
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        for (const ModelBody& body : model.bodies) {
            const double reach = body.reach + boxes.reach[k];
            add(model.box_cull, body.half + boxes.bound[k] + reach);
            add(model.box_outer_cull, reach + boxes.bound[k]);
        }
    }
    for (const SelfPair& pair : model.self_pairs) {
        add(model.pair_cull, model.bodies[pair.i].half + model.bodies[pair.j].half + pair.reach);
    }
    // A body is near an obstacle unless the ball about its arm's root
    // stays beyond the obstacle's reach and bound, the room and both bands.
    // Prismatic joints move bodies without bound: all are near.
    const double slack = kNearRoom + kBand + model.screen_tolerance + 1e-9;
    std::vector<double> extents;
    for (const ModelBody& body : model.bodies) extents.push_back(body_extent(model, body));
    const auto near_bodies = [&](const auto& distance_from, double reach) {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < model.bodies.size(); ++i) {
            if (!model.levers || distance_from(model.arms[model.bodies[i].arm].base.p) <= extents[i] + reach + slack) {
                out.push_back(static_cast<std::uint32_t>(i));
            }
        }
        return out;
    };
    model.capsule_bodies.clear();
    model.box_bodies.clear();
    for (std::size_t k = 0; k < caps.size(); ++k) {
        const double a[3] = {caps.ax[k], caps.ay[k], caps.az[k]};
        const double b[3] = {caps.bx[k], caps.by[k], caps.bz[k]};
        model.capsule_bodies.push_back(
            near_bodies([&](const double* root) { return distance_to_segment(root, a, b); }, caps.reach[k]));
    }
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        const double c[3] = {boxes.cx[k], boxes.cy[k], boxes.cz[k]};
        model.box_bodies.push_back(near_bodies(
            [&](const double* root) {
                const double d[3] = {c[0] - root[0], c[1] - root[1], c[2] - root[2]};
                return norm(d);
            },
            boxes.bound[k] + boxes.reach[k]));
    }
}


// The model the float screen runs on: coordinates about the first arm's
// root, only the obstacles some body can come within kScreenRoom of (each
// arm's bodies stay within a ball about its root: the joint offsets along
// the chain plus the body's own extent and reach), and the tolerance that
// bounds the float rounding of every distance the screen computes.
void build_screen(Model& model) {
    if (!model.levers || model.arms.empty()) return;
    const double* origin = model.arms[0].base.p;
    struct Ball {
        double centre[3];
        double radius = 0.0;
    };
    std::vector<Ball> balls(model.arms.size());
    std::size_t joints = 0;
    for (std::size_t a = 0; a < model.arms.size(); ++a) {
        const ModelArm& arm = model.arms[a];
        joints = std::max(joints, arm.joints.size());
        std::copy_n(arm.base.p, 3, balls[a].centre);
    }
    for (const ModelBody& body : model.bodies) {
        balls[body.arm].radius = std::max(balls[body.arm].radius, body_extent(model, body));
    }
    // The largest coordinate (about the origin) the screen computes with.
    double magnitude = 0.0;
    const auto about = [&](const double* p) {
        double d[3];
        for (int k = 0; k < 3; ++k) d[k] = p[k] - origin[k];
        return norm(d);
    };
    for (const Ball& ball : balls) magnitude = std::max(magnitude, about(ball.centre) + ball.radius);
    auto screen = std::make_shared<Model>(model);
    screen->screen = nullptr;
    screen->capsules = Capsules();
    screen->boxes = Boxes();
    for (ModelArm& arm : screen->arms) {
        for (int k = 0; k < 3; ++k) {
            arm.base.p[k] -= origin[k];
            arm.link0.p[k] -= origin[k];
        }
    }
    round_frames(*screen);
    const Capsules& caps = model.capsules;
    for (std::size_t i = 0; i < caps.size(); ++i) {
        const double a[3] = {caps.ax[i], caps.ay[i], caps.az[i]};
        const double b[3] = {caps.bx[i], caps.by[i], caps.bz[i]};
        bool near = false;
        for (const Ball& ball : balls) {
            near |= distance_to_segment(ball.centre, a, b) <= ball.radius + caps.reach[i] + kScreenRoom;
        }
        if (!near) continue;
        magnitude = std::max(magnitude, std::max(about(a), about(b)) + caps.reach[i]);
        const double la[3] = {a[0] - origin[0], a[1] - origin[1], a[2] - origin[2]};
        const double lb[3] = {b[0] - origin[0], b[1] - origin[1], b[2] - origin[2]};
        screen->capsules.add(la, lb, caps.reach[i], caps.exact[i]);
    }
    const Boxes& boxes = model.boxes;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const double c[3] = {boxes.cx[i], boxes.cy[i], boxes.cz[i]};
        bool near = false;
        for (const Ball& ball : balls) {
            double d[3];
            for (int k = 0; k < 3; ++k) d[k] = c[k] - ball.centre[k];
            near |= norm(d) <= ball.radius + boxes.bound[i] + boxes.reach[i] + kScreenRoom;
        }
        if (!near) continue;
        magnitude = std::max(magnitude, about(c) + boxes.bound[i] + boxes.reach[i]);
        double rt[9];
        for (int k = 0; k < 9; ++k) rt[k] = boxes.rt[k][i];
        const double lc[3] = {c[0] - origin[0], c[1] - origin[1], c[2] - origin[2]};
        const double half[3] = {boxes.hx[i], boxes.hy[i], boxes.hz[i]};
        screen->boxes.add(lc, rt, half, boxes.reach[i], boxes.exact[i]);
    }
    // A float rounding is at most 2^-24 of the magnitude at hand; forward
    // kinematics compounds a few per joint (sines, products of rotations and
    // offsets), each distance a few more. 64 per joint (and three more for
    // the flange, the tool and the distance) bounds them many times over.
    const double unit = std::ldexp(1.0, -24);
    screen->screen_tolerance = 64.0 * unit * static_cast<double>(joints + 3) * magnitude + 1e-6;
    screen->screen_room = kScreenRoom;
    fill_culls(*screen);
    model.screen_tolerance = screen->screen_tolerance;
    model.screen_room = kScreenRoom;
    std::copy_n(origin, 3, model.screen_origin);
    model.screen = std::move(screen);
}

}  // namespace

void ObstacleBounds::add(const double* lo, const double* hi) {
    if (count % group == 0) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (int r = 0; r < 6; ++r) rows[r].resize(count + group, r < 3 ? inf : -inf);
    }
    for (int r = 0; r < 3; ++r) {
        rows[r][count] = lo[r];
        rows[r + 3][count] = hi[r];
    }
    ++count;
}

double inverse_length_sq(double length_sq) { return length_sq > 1e-24 ? 1.0 / length_sq : 0.0; }

void Capsules::add(const double* a, const double* b, double reach_, bool exact_) {
    ax.push_back(a[0]);
    ay.push_back(a[1]);
    az.push_back(a[2]);
    bx.push_back(b[0]);
    by.push_back(b[1]);
    bz.push_back(b[2]);
    mx.push_back(0.5 * (a[0] + b[0]));
    my.push_back(0.5 * (a[1] + b[1]));
    mz.push_back(0.5 * (a[2] + b[2]));
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    half.push_back(0.5 * std::sqrt(dx * dx + dy * dy + dz * dz));
    length_sq.push_back(dx * dx + dy * dy + dz * dz);
    inverse_length_sq.push_back(batch::inverse_length_sq(length_sq.back()));
    reach.push_back(reach_);
    exact.push_back(exact_);
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(a[k], b[k]) - reach_;
        hi[k] = std::max(a[k], b[k]) + reach_;
    }
    bounds.add(lo, hi);
}

void Boxes::add(const double* centre, const double* rotation_t, const double* half, double reach_, bool exact_) {
    cx.push_back(centre[0]);
    cy.push_back(centre[1]);
    cz.push_back(centre[2]);
    for (int k = 0; k < 9; ++k) rt[k].push_back(rotation_t[k]);
    hx.push_back(half[0]);
    hy.push_back(half[1]);
    hz.push_back(half[2]);
    bound.push_back(std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]));
    reach.push_back(reach_);
    exact.push_back(exact_);
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = centre[k] - (bound.back() + reach_);
        hi[k] = centre[k] + (bound.back() + reach_);
    }
    bounds.add(lo, hi);
}

std::size_t Model::scratch_doubles(int lanes) const {
    std::size_t widest = 0;
    for (const ModelArm& arm : arms) widest = std::max(widest, arm.joints.size());
    // Bodies and sines and cosines in the lane type, the chain in double,
    // then the indices of the bodies or self pairs near one obstacle.
    return (9 * bodies.size() + 3 * widest + 1) * static_cast<std::size_t>(lanes) +
           std::max(bodies.size(), self_pairs.size());
}

std::shared_ptr<const Model> build_model(std::shared_ptr<const Scene> scene, const Robot& robot) {
    if (!scene) throw MorvekError("environment", "The batch model needs a collision scene.");
    const SceneRobot* entry = scene->find(&robot);
    if (!entry) throw MorvekError("environment", "The robot " + robot.name + " is not in the collision scene.");
    const RobotModel* source = entry->model.get();
    auto model = std::make_shared<Model>();
    model->robot = static_cast<std::size_t>(entry - scene->robots.data());
    for (const Arm& arm : source->arms) {
        model->arms.push_back(arm_of(arm, model->frames));
        model->levers &= arm.chain.coupling().terms.empty();
        for (const ModelJoint& joint : model->arms.back().joints) model->levers &= !joint.prismatic;
        model->dof += arm.dof;
        model->frames += arm.dof + 3;
    }
    model->frame_bodies.resize(model->frames);

    // Bodies keep the scene's order, so its self-collision pairs apply.
    std::vector<bool> present(source->bodies.size(), false);
    std::vector<std::uint32_t> index(source->bodies.size(), 0);
    for (std::size_t i = 0; i < source->bodies.size(); ++i) {
        const Body& body = source->bodies[i];
        ModelBody out;
        if (!body_of(body, out)) continue;
        out.arm = body.arm;
        out.link = body.link;
        out.frame = model->arms[body.arm].frame + static_cast<std::size_t>(body.link);
        out.lever = lever_of(model->arms[body.arm], out, model->dof);
        out.reach = out.radius + scene->margin + body.margin;
        for (int k = 0; k < 3; ++k) {
            out.float_a[k] = static_cast<float>(out.a[k]);
            out.float_b[k] = static_cast<float>(out.b[k]);
        }
        present[i] = true;
        index[i] = static_cast<std::uint32_t>(model->bodies.size());
        model->frame_bodies[out.frame].push_back(index[i]);
        model->bodies.push_back(out);
    }
    for (const auto& [i, j] : source->self_pairs) {
        if (!present[i] || !present[j]) continue;
        const ModelBody& x = model->bodies[index[i]];
        const ModelBody& y = model->bodies[index[j]];
        SelfPair pair{index[i], index[j], x.radius + y.radius, x.exact && y.exact, y.lever};
        if (x.arm == y.arm) {
            // Joints up to the nearer link move both bodies as one.
            const ModelArm& arm = model->arms[x.arm];
            const ModelBody& near = x.link < y.link ? x : y;
            const ModelBody& far = x.link < y.link ? y : x;
            pair.lever = far.lever;
            for (int k = 0; k < near.link && k < static_cast<int>(arm.joints.size()); ++k) {
                pair.lever[arm.offset + static_cast<std::size_t>(k)] = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < model->dof; ++k) pair.lever[k] += x.lever[k];
        }
        model->self_pairs.push_back(std::move(pair));
    }

    for (std::size_t i = 0; i < scene->items->size(); ++i) add_item(*model, (*scene->items)[i]);
    // The other robots at their positions in the scene, as obstacles whose
    // margin is their body's own (the global one is in our bodies' reach).
    for (const SceneRobot& other : scene->robots) {
        if (&other == entry) continue;
        for (const PlacedBody& placed : *other.current) {
            const double margin = placed.body->margin;
            if (placed.is_segment) {
                model->capsules.add(placed.segment.a.data(), placed.segment.b.data(), placed.segment.radius + margin,
                                    true);
            } else {
                add_bounds(model->boxes, placed.lo, placed.hi, margin);
            }
        }
    }
    model->scene = std::move(scene);
    round_frames(*model);
    build_screen(*model);
    fill_culls(*model);
    return model;
}

}  // namespace morvek::collision::batch

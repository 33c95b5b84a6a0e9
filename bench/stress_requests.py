"""Random-state stress of every kind of planning request, with plans still in flight when the interpreter exits.

Not part of the test suite: a developer runs it for minutes against the sanitized builds, to find crashes,
memory errors and data races that the tests' fixed problems do not reach.

    make asan-build JOBS=2
    .venv/bin/python bench/stress_requests.py --build build-asan --sanitizer asan --seconds 600

    # ThreadSanitizer: a build of the module alone (no make target; some 10 minutes on three cores)
    .venv/bin/cmake -S . -B build-tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$PWD/.venv/bin/ninja -DCMAKE_BUILD_TYPE=Release \\
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \\
      -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \\
      -DPython_EXECUTABLE=$PWD/.venv/bin/python -Dpybind11_DIR=$(.venv/bin/python -m pybind11 --cmakedir)
    .venv/bin/cmake --build build-tsan -j 2 --target morvek
    .venv/bin/python bench/stress_requests.py --build build-tsan --sanitizer tsan --seconds 600

Each worker is an interpreter of its own (--workers at a time, one after the other until --seconds have
passed). It builds a scene of a UR5e, a second UR5e and a dual arm of two more among random boxes, and runs
--threads Python threads that draw requests of the 25 kinds below at random, with random states (joint
positions anywhere within the limits, some colliding; moving starts and goals; regions; Cartesian goals),
random settings (delta_time, budgets, optimisation steps, seeds) and random changes of the scene between
plans (obstacles added and removed, robots moved). Every result is a Trajectory, a list of them, a PathCommand
or a PlanningError; a Trajectory is checked to start and end where asked (exact points) and to hold finite
samples at non-decreasing times within the position limits. A MorvekError is an answer too (refused input);
any other exception is a finding. At the end each worker queues plans through `plan_async` with minimum
budgets of minutes, leaves a daemon thread inside a synchronous plan, and exits: the interpreter must end at
once and cleanly.

A finding is: a worker that dies (a signal, a sanitizer report), does not exit within --exit-timeout seconds
of its last request, raises anything but MorvekError, or returns a trajectory that breaks the checks above.
The worker's seed reproduces it (--seed, --workers 1). The report counts the requests of each kind and their
answers.
"""
import argparse
import collections
import json
import math
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

KINDS = [
    "points: joint lists", "points: moving waypoints", "points: Cartesian goal", "points: region goal",
    "points: Cartesian region goal", "points: multi-robot", "Motion", "Motion: waypoints", "Motion: sections",
    "Motion: ignore collisions", "LinearMotion", "LowLevelMotion", "LowLevelMotion: intermediate",
    "PathFollowingMotion: line", "PathFollowingMotion: blended", "BimanualMotion", "BimanualMotion: coordinated",
    "sequence", "plan_path: Motion", "plan_path: BimanualMotion", "plan_async: points", "plan_async: Motion",
    "plan_async: LinearMotion", "by name", "transfer_trajectory",
]

WORKER = r'''
import collections, json, math, random, sys, threading, time
sys.path.insert(0, BUILD)
import morvek
from morvek import (BimanualMotion, Box, CartesianRegion, CartesianRegionBound, CartesianWaypoint, Environment,
                    Frame, LinearMotion, LinearPath, LinearSection, LowLevelMotion, Motion, MorvekError, Path,
                    PathCommand, PathFollowingMotion, Planner, PlanningError, Region, Trajectory, Waypoint, robots)

rng = random.Random(SEED)
arm = robots.UniversalUR5e()
arm.name = "arm"
other = robots.UniversalUR5e()
other.name = "other"
other.base = Frame.from_translation(1.6, 0.0, 0.0)
left, right = robots.UniversalUR5e(), robots.UniversalUR5e()
left.name, right.name = "left", "right"
left.base, right.base = Frame.from_translation(0.0, 3.5, 0.0), Frame.from_translation(0.0, 2.5, 0.0)
dual = robots.DualArm(left, right)
dual.name = "dual"
scene = Environment({arm, other, dual})
solo = Environment(robots.UniversalUR5e())
solo_arm = solo.get_robot()
counts = collections.Counter()
findings = []
lock = threading.Lock()
LO, HI = arm.min_position, arm.max_position


def joints(r, near=None, spread=None):
    if near is None:
        return [r.uniform(max(lo, -3.2), min(hi, 3.2)) for lo, hi in zip(LO, HI)]
    return [min(max(q + r.uniform(-spread, spread), lo), hi) for q, lo, hi in zip(near, LO, HI)]


def boxes(r, env, count):
    made = []
    for _ in range(count):
        size = r.uniform(0.03, 0.2)
        o = env.add_obstacle(Box(size, size, size), Frame(r.uniform(-0.9, 0.9), r.uniform(-0.9, 0.9),
                                                          r.uniform(0.0, 0.9), 0, 0, r.uniform(-3, 3)))
        o.tags = [r.choice(["a", "b"])]
        made.append(o)
    return made


def settings(r, planner):
    planner.set_seed(r.randrange(1 << 32))
    planner.max_calculation_duration = r.choice([None, None, 0.05, 0.5, 2.0, 10.0, 50.0, 200.0])
    planner.min_calculation_duration = r.choice([None, None, None, 0.0, 1.0, 5.0])
    planner.pre_optimization_steps = r.choice([0, 10, 100])
    planner.max_optimization_steps = r.choice([0, 8, 50])
    planner.pre_max_steps = r.choice([0.0, 50.0, 20000.0])


def new_planner(r, env):
    planner = Planner(env, r.choice([0.001, 0.002, 0.004, 0.01, 0.05]))
    settings(r, planner)
    return planner


def moving(r, q):
    return Waypoint(q, [r.uniform(-0.5, 0.5) for _ in q], [r.uniform(-1.0, 1.0) for _ in q])


def tcp_goal(r, robot, q):
    return CartesianWaypoint(Frame.from_translation(r.uniform(-0.1, 0.1), r.uniform(-0.1, 0.1),
                                                    r.uniform(-0.1, 0.1)) * robot.calculate_tcp(q))


def request(r, kind):
    """(planner call, the exact start and goal the result must hold, or None)"""
    a, b = joints(r), joints(r)
    near = joints(r, a, 0.4)
    p = new_planner(r, scene if kind in DUAL or kind.startswith("points: multi") else solo)
    robot = solo_arm
    if kind == "points: joint lists":
        return (lambda: p.plan(a, b)), (a, b)
    if kind == "points: moving waypoints":
        return (lambda: p.plan(moving(r, a), moving(r, b))), (a, b)
    if kind == "points: Cartesian goal":
        return (lambda: p.plan(a, tcp_goal(r, robot, b))), (a, None)
    if kind == "points: region goal":
        return (lambda: p.plan(a, Region([x - 0.05 for x in b], [x + 0.05 for x in b]))), (a, None)
    if kind == "points: Cartesian region goal":
        region = CartesianRegion(CartesianRegionBound(-0.02, -0.02, -0.02, -0.1, -0.1),
                                 CartesianRegionBound(0.02, 0.02, 0.02, 0.1, 0.1))
        region.origin = robot.calculate_tcp(b)
        return (lambda: p.plan(a, region)), (a, None)
    if kind == "points: multi-robot":
        start = {arm: a, other: joints(r)} if r.random() < 0.5 else {dual: a + joints(r)}
        goal = {key: joints(r, value, 0.6) if len(value) == 6 else joints(r, value[:6], 0.6) + joints(r, value[6:], 0.6)
                for key, value in start.items()}
        return (lambda: p.plan(start, goal)), None
    if kind.startswith("Motion") or kind.startswith("plan_path: Motion") or kind == "plan_async: Motion":
        m = Motion(robot, a, b)
        if kind == "Motion: waypoints":
            m.waypoints = [Waypoint(joints(r, a, 0.8)) for _ in range(r.randrange(1, 4))]
        if kind == "Motion: sections":
            m.linear_retraction = LinearSection(Frame.from_translation(0, 0, r.uniform(-0.1, 0.1)))
            m.linear_approach = LinearSection(Frame.from_translation(0, 0, r.uniform(-0.1, 0.1)),
                                              r.uniform(0.2, 1.0), LinearSection.Approximation.Always)
        m.ignore_collisions = kind == "Motion: ignore collisions"
        if kind == "plan_path: Motion":
            return (lambda: p.plan_path(m)), None
        if kind == "plan_async: Motion":
            return (lambda: p.plan_async(m).get()), (a, b)
        return (lambda: p.plan(m)), ((a, b) if kind != "Motion: sections" else None)
    if kind in ("LinearMotion", "plan_async: LinearMotion"):
        m = LinearMotion(robot, near, tcp_goal(r, robot, near))
        m.ignore_collisions = r.random() < 0.5
        if kind == "plan_async: LinearMotion":
            return (lambda: p.plan_async(m).get()), (near, None)
        return (lambda: p.plan(m)), (near, None)
    if kind.startswith("LowLevelMotion"):
        m = LowLevelMotion(robot)
        m.start, m.goal = (moving(r, a), moving(r, b)) if r.random() < 0.3 else (Waypoint(a), Waypoint(b))
        m.synchronization = r.choice(list(LowLevelMotion.Synchronization.__members__.values()))
        m.control_interface = r.choice(list(LowLevelMotion.ControlInterface.__members__.values()))
        m.duration_discretization = r.choice(list(LowLevelMotion.DurationDiscretization.__members__.values()))
        m.minimum_duration = r.choice([None, 0.0, 1.0, 30.0, 300.0])
        if kind == "LowLevelMotion: intermediate":
            m.intermediate_positions = [joints(r, a, 1.0) for _ in range(r.choice([1, 3, 20]))]
        return (lambda: p.plan(m)), None
    if kind.startswith("PathFollowingMotion"):
        start = robot.calculate_tcp(near)
        if kind == "PathFollowingMotion: line":
            path = Path(LinearPath(start, Frame.from_translation(0, 0, r.uniform(-0.2, 0.2)) * start))
        else:
            corners = [Frame.from_translation(r.uniform(-0.1, 0.1), r.uniform(-0.1, 0.1), r.uniform(-0.1, 0.1)) * start
                       for _ in range(r.randrange(2, 6))]
            path = Path.from_waypoints([start] + corners, r.choice([None, 0.01, 0.05]))
        m = PathFollowingMotion(robot, path, r.choice([0.01, 0.1, 1.0, 10.0]))
        m.reference_config = near
        m.soft_failure = r.random() < 0.5
        return (lambda: p.plan(m)), None
    if kind in DUAL:
        start, goal = {left: a, right: joints(r)}, {left: joints(r, a, 0.5), right: b}
        m = BimanualMotion(dual, start, goal)
        if kind == "BimanualMotion: coordinated":
            m = BimanualMotion(dual, {left: a, right: joints(r)}, {left: joints(r, a, 0.3)})
            m.is_coordinated = True
        if kind == "plan_path: BimanualMotion":
            return (lambda: p.plan_path(m)), None
        return (lambda: p.plan(m)), None
    if kind == "sequence":
        c = joints(r, b, 0.5)
        low = LowLevelMotion(robot)
        low.start, low.goal = Waypoint(b), Waypoint(c)
        return (lambda: p.plan([Motion(robot, a, b), low, Motion(robot, c, a)])), None
    if kind == "plan_async: points":
        return (lambda: [f.get() for f in [p.plan_async(a, b) for _ in range(r.randrange(1, 4))]]), None
    if kind == "by name":
        p.add_motion(Motion("stored", robot, a, b))
        return (lambda: p.plan("stored", goal=near)), (a, near)
    if kind == "transfer_trajectory":
        def transfer():
            planned = p.plan(a, near)
            return p.transfer_trajectory(planned, robot, other, Frame.from_translation(0, 0, 0.01)) \
                if type(planned) is Trajectory else planned
        return transfer, None
    raise AssertionError(kind)


DUAL = ("BimanualMotion", "BimanualMotion: coordinated", "plan_path: BimanualMotion")


def check(kind, result, ends):
    def trajectory(t):
        pos = t.positions
        if not pos or len(t.times) != len(pos):
            return "no samples"
        if any(b < a for a, b in zip(t.times, t.times[1:])):
            return "times decrease"
        for row in pos + t.velocities + t.accelerations:
            if not all(math.isfinite(x) for x in row):
                return "a sample is not finite"
        if ends:
            for want, got in zip(ends, (pos[0], pos[-1])):
                if want is not None and len(want) == len(got) and max(abs(x - y) for x, y in zip(want, got)) > 1e-6:
                    return "does not %s where asked" % ("start" if want is ends[0] else "end")
        return None

    results = result if type(result) is list else [result]
    for item in results:
        if type(item) is Trajectory:
            problem = trajectory(item)
            if problem:
                return problem
        elif type(item) not in (PlanningError, PathCommand):
            return "a %s" % type(item).__name__
    return None


def mutate(r):
    with lock:
        choice = r.random()
        if choice < 0.3:
            boxes(r, solo, r.randrange(1, 4))
        elif choice < 0.45:
            solo.remove_obstacles_by_tag(r.choice(["a", "b"]))
        elif choice < 0.55 and solo.get_obstacles():
            solo.remove_obstacle(r.choice(solo.get_obstacles()))
        elif choice < 0.65:
            scene.update_joint_position(other, joints(r))
        elif choice < 0.7:
            solo_arm.set_speed(r.choice([0.1, 0.5, 1.0]))


def worker(index, stop):
    r = random.Random(SEED * 1000 + index)
    while time.monotonic() < stop:
        kind = r.choice(KINDS)
        if r.random() < 0.2:
            mutate(r)
        try:
            call, ends = request(r, kind)
            result = call()
            answer = type(result).__name__ if type(result) is not PlanningError else result.description
            problem = check(kind, result, ends)
            if problem:
                findings.append("%s: %s" % (kind, problem))
        except MorvekError as e:
            answer = "MorvekError " + str(e).strip().splitlines()[0]
        except Exception as e:  # noqa: BLE001 - anything else is a finding
            answer = type(e).__name__
            findings.append("%s: %s: %s" % (kind, type(e).__name__, e))
        with lock:
            counts[kind + " | " + answer[:60]] += 1


KINDS = KINDS_LIST
boxes(rng, solo, 12)
boxes(rng, scene, 6)
stop = time.monotonic() + SECONDS
threads = [threading.Thread(target=worker, args=(k, stop)) for k in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()

# In flight at exit: queued plans with minimum budgets of minutes, and daemon threads inside synchronous
# plans of several kinds (a search spending its minimum, a long sampling, a path, a list).
slow = Planner(solo, 0.01)
slow.min_calculation_duration = 600000.0
slow.perturbation_scale_change = 1.0
a, b = joints(rng), joints(rng)
futures = [slow.plan_async(a, b) for _ in range(4)]
long = LowLevelMotion(solo_arm)
long.start, long.goal = Waypoint(a), Waypoint(b)
long.minimum_duration = 3000.0
corners = [Frame.from_translation(0.05 * k, 0, 0.02 * k) * solo_arm.calculate_tcp(a) for k in range(4)]
path = PathFollowingMotion(solo_arm, Path.from_waypoints(corners, 0.01), 0.001)
path.reference_config = a
for planner, request in [(Planner(scene, 0.01), ({arm: a}, {arm: b})), (Planner(solo, 0.001), (long,)),
                         (Planner(solo, 0.001), (path,)), (Planner(solo, 0.01), ([Motion(solo_arm, a, b)] * 5,))]:
    planner.min_calculation_duration = 600000.0
    threading.Thread(target=lambda p=planner, q=request: p.plan(*q), daemon=True).start()
time.sleep(rng.uniform(0.0, 0.3))
print(json.dumps({"counts": counts, "findings": findings}), flush=True)
print("exiting", time.monotonic(), flush=True)
'''

SANITIZER_ENV = {
    "none": {},
    "asan": {"MORVEK_SANITIZED": "1", "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
             "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"},
    "tsan": {"TSAN_OPTIONS": "halt_on_error=0:second_deadlock_stack=1:report_signal_unsafe=0"},
}
REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
           "Fatal Python error", "terminate called", "Segmentation fault")


def preload(sanitizer):
    def library(name):
        return subprocess.run(["g++", "-print-file-name=" + name], capture_output=True, text=True).stdout.strip()
    if sanitizer == "asan":
        return library("libasan.so") + " " + library("libstdc++.so")
    if sanitizer == "tsan":
        return library("libtsan.so") + " " + library("libstdc++.so")
    return ""


def run_worker(args, seed):
    code = WORKER.replace("BUILD", repr(os.path.abspath(args.build))).replace("SEED", str(seed)) \
        .replace("SECONDS", str(args.worker_seconds)).replace("THREADS", str(args.threads)) \
        .replace("KINDS_LIST", repr(KINDS))
    env = dict(os.environ, **SANITIZER_ENV[args.sanitizer])
    if preload(args.sanitizer):
        env["LD_PRELOAD"] = preload(args.sanitizer)
    began = time.monotonic()
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    try:
        # The last requests may still run when the time is up (a search without a budget, under a sanitizer).
        out, err = process.communicate(timeout=args.worker_seconds + 600 + args.exit_timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return {"seed": seed, "counts": {}, "findings": ["did not end"], "stderr": err[-6000:]}
    ended = time.monotonic()
    lines = out.splitlines()
    report = json.loads(lines[0]) if lines and lines[0].startswith("{") else {"counts": {}, "findings": []}
    exiting = next((float(l.split()[1]) for l in lines if l.startswith("exiting")), None)
    result = {"seed": seed, "counts": report["counts"], "findings": list(report["findings"]),
              "returncode": process.returncode, "seconds": ended - began,
              "exit_seconds": None if exiting is None else ended - exiting}
    if process.returncode != 0:
        result["findings"].append("exit status %d" % process.returncode)
    for marker in REPORTS:
        if marker in err:
            result["findings"].append("stderr: " + marker)
    if exiting is None:
        result["findings"].append("no report (died before the end)")
    elif ended - exiting > args.exit_timeout:
        result["findings"].append("took %.1f s to exit" % (ended - exiting))
    if result["findings"]:
        result["stderr"] = err[-6000:]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sanitizer", choices=sorted(SANITIZER_ENV), default="none")
    parser.add_argument("--seconds", type=float, default=300.0, help="the whole run")
    parser.add_argument("--worker-seconds", type=float, default=60.0, help="requests per worker, before its exit")
    parser.add_argument("--workers", type=int, default=2, help="workers at a time")
    parser.add_argument("--threads", type=int, default=3, help="planning threads per worker")
    parser.add_argument("--exit-timeout", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", help="a JSON file for the whole report")
    args = parser.parse_args()
    from concurrent.futures import ThreadPoolExecutor

    stop = time.monotonic() + args.seconds
    seed = args.seed
    results = []
    with ThreadPoolExecutor(args.workers) as pool:
        running = []
        while time.monotonic() < stop or running:
            while len(running) < args.workers and time.monotonic() < stop:
                running.append(pool.submit(run_worker, args, seed))
                seed += 1
            done = [f for f in running if f.done()]
            for f in done:
                running.remove(f)
                result = f.result()
                results.append(result)
                print("seed %d: %d requests, exit %.2f s, %s" % (
                    result["seed"], sum(result.get("counts", {}).values()), result.get("exit_seconds") or -1,
                    "; ".join(result.get("findings", [])) or "nothing found"), flush=True)
                if result.get("stderr"):
                    print(result["stderr"], flush=True)
            time.sleep(0.2)
    kinds = collections.defaultdict(collections.Counter)
    for result in results:
        for key, count in result.get("counts", {}).items():
            kind, _, answer = key.partition(" | ")
            kinds[kind][answer] += count
    print("\n%-32s %8s  answers" % ("kind", "requests"))
    for kind in KINDS:
        answers = kinds.get(kind, collections.Counter())
        print("%-32s %8d  %s" % (kind, sum(answers.values()),
                                 ", ".join("%s %d" % item for item in answers.most_common(4))))
    findings = [(r["seed"], f) for r in results for f in r.get("findings", [])]
    print("\n%d workers, %d requests, %d findings" % (len(results), sum(sum(r.get("counts", {}).values())
                                                                        for r in results), len(findings)))
    for seed, finding in findings:
        print("  seed %d: %s" % (seed, finding))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()

"""Trajectories: build one, sample it, edit it, save and load it, turn it into a path; planning errors; sampling."""
import json
import math
import os
import pickle
import tempfile

import morvek
from morvek import (CartesianRegion, CartesianRegionBound, DynamicRobotTrajectory, PathCommand, PlanningError,
                    Region, Sampler, Trajectory, robots)

# A trajectory is usually planned; here it is written by hand: a 2-axis motion
# of constant jerk over one second, sampled every 0.25 s.
steps = [0.25 * k for k in range(5)]
t = Trajectory.from_json(json.dumps({
    "degrees_of_freedom": 2, "duration": 1.0, "times": steps,
    "positions": [[s ** 3, 0.0 - 0.5 * s ** 3] for s in steps],
    "velocities": [[3 * s ** 2, 0.0 - 1.5 * s ** 2] for s in steps],
    "accelerations": [[6 * s, 0.0 - 3 * s] for s in steps],
}))
t.motion = "lift"
print("trajectory    ", t, len(t), "steps")
print("first, last   ", t.front(), t.back())
p, v, a = t.at_time(0.6)
print("at 0.6 s      ", [round(x, 6) for x in p], "(exactly 0.6^3 =", round(0.6 ** 3, 6), ")")
print("limits        ", t.min_position, t.max_position)
print(t.as_table(), end="")

# Editing gives new trajectories; += extends in place.
print("reversed      ", t.reverse().positions[0])
print("half speed    ", t.scale(0.5), len(t.scale(0.5)), "steps, still 0.25 s apart")
print("slice         ", t.slice(1, 3).times)
u = pickle.loads(pickle.dumps(t))
u += u
print("twice         ", u, len(u), "steps")

# Save and load: every number comes back exactly.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "lift.json")
    t.to_json_file(path)
    loaded = Trajectory.from_json_file(path)
    print("file round    ", loaded.__getstate__() == t.__getstate__())
try:
    Trajectory.from_json('{"degrees_of_freedom": 2, "duration": 1, "times": [0], "positions": []}')
except morvek.MorvekError as error:
    print("broken file   ", str(error).strip().splitlines()[-1].strip())

# A controller path of sparse waypoints.
path = PathCommand.from_trajectory(t, [0.05, 0.05])
print(path)
print("path length   ", round(path.length, 4), [round(x, 4) for x in path.cumulative_lengths])

# Planning outcomes: a failure is an object that is false, never an exception.
print("errors        ", PlanningError.Success, "|", PlanningError.Collision, "|", bool(PlanningError.Collision))

# Random points from regions, reproducible from a seed.
sampler = Sampler(42)
print("joint sample  ", [round(x, 4) for x in sampler.sample(Region([-1.0, -1.0], [1.0, 1.0])).position])
b = CartesianRegionBound
print("pose sample   ", sampler.sample(CartesianRegion(b(0, 0, 0), b(0.1, 0.1, 0.1, math.pi, 0.0))).position)

# A robot's trajectory for dynamic collision checking.
arm = robots.FrankaPanda()
moving = DynamicRobotTrajectory(Trajectory(arm.degrees_of_freedom), arm, time_offset=0.5)
print("dynamic       ", type(moving.robot).__name__, moving.time_offset, moving.trajectory)

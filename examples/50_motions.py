"""Motions: a few motion requests, and a blended Cartesian path sampled for a path-following motion."""
import math

from morvek import (BimanualMotion, Frame, LinearMotion, LinearSection, LowLevelMotion, Motion, Path,
                    PathFollowingMotion, Waypoint, robots)

arm = robots.UniversalUR5e()
home = arm.default_position
pick = arm.calculate_tcp([0.3, -1.2, 1.4, -1.8, -1.5, 0.2])

# Point to point, ending with a 5 cm straight approach from above.
motion = Motion("pick", arm, home, pick)
motion.linear_approach = LinearSection(Frame.from_translation(0, 0, -0.05), speed=0.5)
print("motion        ", motion.name, type(motion.goal).__name__, "approach speed", motion.linear_approach.speed)

# A straight tool motion, and a fast joint-space motion with a minimum duration.
linear = LinearMotion("lift", arm, pick, pick * Frame.from_translation(0, 0, -0.1))
print("linear        ", linear.name, "ignores collisions:", linear.ignore_collisions)
low = LowLevelMotion("servo", arm)
low.start, low.goal, low.minimum_duration = Waypoint(home), Waypoint([0.0] * 6), 1.5
low.synchronization = LowLevelMotion.Synchronization.TimeIfNecessary
print("low level     ", low.name, low.synchronization, "min", low.minimum_duration, "s")

# Both arms of a dual-arm robot, each with its own start and goal.
dual = robots.DualArm(robots.UniversalUR5e(), robots.UniversalUR5e())
dual.left.name, dual.right.name = "left", "right"
both = BimanualMotion("handover", dual, {dual.left: home, dual.right: home},
                      {dual.left: [0.0] * 6, dual.right: [0.1] * 6})
print("bimanual      ", both.name, type(both.robot).__name__)

# A welding seam: a zig-zag through six taught poses with 2 cm blends, followed at
# 5 cm/s; the blends keep to the taught orientations instead of turning the tool.
seam = [Frame.from_euler(0.4 + 0.05 * i, 0.1 * (-1) ** i, 0.3, math.pi, 0.0, 0.1 * i) for i in range(6)]
path = Path.from_waypoints(seam, 0.02, keep_tool_to_surface_orientation=False)
print("path          ", [type(s).__name__ for s in path.segments])
print("length        ", round(path.length, 4), "m; half way at", path.position(path.length / 2))
samples = path.sample_positions(0.05, 0.01)  # 0.5 mm apart
gaps = [a.translational_distance(b) for a, b in zip(samples, samples[1:])]
print("samples       ", len(samples), "largest gap", round(max(gaps) * 1000, 3), "mm, ends at the last pose:",
      samples[-1].translational_distance(seam[-1]) < 1e-9)
weld = PathFollowingMotion("weld", arm, path, velocity=0.05)
print("path following", weld.name, weld.velocity, "m/s, arm:", type(weld.robot_arm()).__name__)

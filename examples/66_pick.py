"""Motion requests: a pick and place planned as a sequence (approach, grasp, retract, place), a stored
motion planned by name, a linear motion, a low-level motion and the controller's path of a motion."""
import math

from morvek import (Box, Environment, Frame, LinearMotion, LinearSection, LowLevelMotion, Motion, PathCommand,
                    Planner, Trajectory, Waypoint, robots)

arm = robots.UniversalUR5e()
env = Environment(arm, safety_margin=0.005)
env.add_obstacle("table", Box(1.6, 1.2, 0.04), Frame(0.2, 0.0, -0.05), "8b5a2b")
env.add_obstacle("wall", Box(0.02, 0.5, 0.35), Frame(0.45, 0.12, 0.15), "808080")
planner = Planner(env)

down = Frame(0, 0, 0, math.pi, 0, 0)  # the tool pointing down
home = arm.default_position
grasp = arm.inverse_kinematics(Frame(0.45, -0.3, 0.12) * down, home)
lifted = arm.inverse_kinematics(Frame(0.45, -0.3, 0.32) * down, grasp)
place = arm.inverse_kinematics(Frame(0.3, 0.45, 0.12) * down, lifted)

# The approach ends with a straight 10 cm descent along the tool's axis; the
# grasp lifts the part straight up; the place goes over the wall and ends
# with a straight descent too.
approach = Motion("approach", arm, home, grasp)
approach.linear_approach = LinearSection(Frame(0, 0, -0.1), speed=0.5)
retract = LinearMotion("retract", arm, grasp, lifted)
to_place = Motion("place", arm, lifted, place)
to_place.linear_approach = LinearSection(Frame(0, 0, -0.1), speed=0.5)

pick = planner.plan([approach, retract, to_place])
print("sequence      ", [(t.motion, round(t.duration, 3)) for t in pick])
print("joined        ", all(a.positions[-1] == b.positions[0] for a, b in zip(pick, pick[1:])))
tcp = [arm.calculate_tcp(p).translation for p in pick[1].positions]
print("retract line  ", "largest sideways drift %.1e m" % max(math.hypot(x - 0.45, y + 0.3) for x, y, _ in tcp))
print("collision-free", not any(env.check_collision(p) for t in pick for p in t.positions))

# A stored motion, planned by name; the registry keeps a copy.
planner.add_motion(approach)
approach.name = "changed after adding"
print("by name       ", planner.get_motion("approach").name, planner.plan("approach"))
print("unknown name  ", planner.plan("no such motion"))

# The controller's form: the validated joint path with its segments.
print("path command  ", isinstance(planner.plan_path(to_place), PathCommand))

# A low-level motion: the timing engine alone, no collision check.
low = LowLevelMotion("nudge", arm)
low.start = Waypoint(home)
low.goal = Waypoint([v + 0.1 for v in home])
low.minimum_duration = 1.0
print("low level     ", planner.plan(low))

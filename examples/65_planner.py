"""Planning: collision-free, jerk-limited motions around a shelf; a Cartesian goal; plans in threads and in asyncio."""
import asyncio
import math
import threading

from morvek import Box, CartesianWaypoint, Environment, Frame, Planner, PlanningError, Trajectory, robots

arm = robots.UniversalUR5e()
env = Environment(arm, safety_margin=0.01)
# A table under the arm and a shelf in front of it: two boards on four posts.
env.add_obstacle("table", Box(1.6, 1.2, 0.04), Frame(0.2, 0.0, -0.05), "8b5a2b")
for name, z in (("lower board", 0.08), ("upper board", 0.5)):
    env.add_obstacle(name, Box(0.3, 0.8, 0.02), Frame(0.6, 0.0, z), "c0c0c0")
for k, (x, y) in enumerate([(0.46, -0.39), (0.46, 0.39), (0.74, -0.39), (0.74, 0.39)]):
    env.add_obstacle("post %d" % k, Box(0.02, 0.02, 0.52), Frame(x, y, 0.25), "808080")

planner = Planner(env)  # samples at the arm's control rate
print("delta_time    ", planner.delta_time, "s")

# From a pose above the shelf to one between its boards: the straight
# joint-space motion would hit the upper board.
down = Frame(0, 0, 0, math.pi, 0, 0)  # the tool pointing down
forward = Frame(0, 0, 0, 0, math.pi / 2, 0)  # the tool pointing into the shelf
above = arm.inverse_kinematics(Frame(0.45, 0.25, 0.6) * down, arm.default_position)
inside = arm.inverse_kinematics(Frame(0.6, -0.1, 0.3) * forward, arm.default_position)
print("straight free ", not any(env.check_collision([a + (b - a) * k / 50 for a, b in zip(above, inside)])
                                 for k in range(51)))
planner.set_seed(7)
trajectory = planner.plan(above, inside)
print("planned       ", isinstance(trajectory, Trajectory), "duration %.3f s," % trajectory.duration,
      len(trajectory), "samples")
print("waypoints     ", len(planner.last_intermediate_positions), "between start and goal")
print("computed in   ", "%.2f ms" % planner.last_calculation_duration)
print("ends exact    ", trajectory.positions[0] == above, trajectory.positions[-1] == inside)
print("collision-free", not any(env.check_collision(p) for p in trajectory.positions))

# The same seed gives the same trajectory, bit for bit.
planner.set_seed(7)
print("deterministic ", planner.plan(above, inside).positions == trajectory.positions)

# A Cartesian goal: every inverse kinematics branch is a candidate.
goal = CartesianWaypoint(Frame(0.3, -0.4, 0.4) * down)
to_pose = planner.plan(inside, goal)
print("to a pose     ", "%.3f s" % to_pose.duration,
      "TCP error %.1e m" % math.dist(arm.calculate_tcp(to_pose.positions[-1]).translation, [0.3, -0.4, 0.4]))

# Failures are values, not exceptions.
print("into a board  ", planner.plan(above, arm.inverse_kinematics(Frame(0.6, 0.0, 0.51) * down, above)))
print("wrong length  ", planner.plan(above, [0.0, 0.0]))

# plan releases the interpreter lock: other threads run meanwhile.
ticks = 0
done = threading.Event()


def count():
    global ticks
    while not done.is_set():
        ticks += 1


ticker = threading.Thread(target=count)
ticker.start()
planner.min_calculation_duration = 50.0  # [ms] spent improving the trajectory
improved = planner.plan(above, inside)
done.set()
ticker.join()
planner.min_calculation_duration = None
print("meanwhile     ", "another thread counted to", ticks if ticks else "nothing",
      "; duration %.3f s after 50 ms of improving" % improved.duration)


async def main():
    # plan_async: the plan runs on the library's threads; awaiting it lets
    # other tasks of the event loop run.
    beats = 0

    async def heartbeat():
        nonlocal beats
        while True:
            beats += 1
            await asyncio.sleep(0)

    beat = asyncio.ensure_future(heartbeat())
    async def plan(start, goal):
        return await planner.plan_async(start, goal)

    there, back = await asyncio.gather(plan(above, inside), plan(inside, above))
    beat.cancel()
    print("async         ", "%.3f s there, %.3f s back" % (there.duration, back.duration), "; loop ran:", beats > 0)


asyncio.run(main())

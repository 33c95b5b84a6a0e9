"""Environment: a scene around an arm, collision checks, and a collision-free position nearby."""
import math

from morvek import Box, Environment, Frame, Obstacle, PointCloud, Sphere, robots

arm = robots.UniversalUR5e()
env = Environment(arm, safety_margin=0.01)
home = arm.default_position
x, y, z = arm.calculate_tcp(home).translation

# A table under the arm, a sphere just below the flange and a post to the side.
table = env.add_obstacle("table", Box(1.2, 0.8, 0.04), Frame(x, y, -0.05), "8b5a2b")
ball = env.add_obstacle("ball", Sphere(0.05), Frame(x, y, z - 0.15), "ff0000", safety_margin=0.02)
post = env.add_obstacle(Obstacle("post", Box(0.1, 0.1, 1.0), Frame(0.0, -0.6, 0.5)))
print("obstacles     ", [o.name for o in env.get_obstacles()])
print("same object   ", env.get_obstacle("post") is post, env.get_robot() is arm)

# True means "in collision" for a joint position ...
print("home collides ", env.check_collision(home))
lowered = arm.inverse_kinematics(arm.calculate_tcp(home) * Frame(z=0.06), home)
print("lower collides", env.check_collision(lowered))
# ... and "a collision-free inverse kinematics exists" for a pose.
print("pose reachable", env.check_collision(arm.calculate_tcp(home)))
print("pose in ball  ", env.check_collision(Frame(x, y, z - 0.15, math.pi, 0, 0)))

# The nearest position that is free again.
nearby = env.get_collision_free_joint_position_nearby(lowered)
print("free nearby   ", [round(v, 3) for v in nearby], env.check_collision(nearby))

# A scan of the ball's top and of the table; carve the ball out of it.
scan = [[x + 0.01 * i, y, z - 0.1] for i in range(-3, 4)] + [[x + 0.05 * i, y + 0.3, 0.0] for i in range(-5, 6)]
cloud = env.add_obstacle("scan", PointCloud(scan, 0.01))
Environment.carve_point_cloud(cloud, ball)
env.update_point_cloud(cloud)
print("scan carved   ", len(scan), "->", len(cloud.collision.points), "points")

# Move the ball away: update the collision world after changing it.
ball.origin = Frame(x, y + 0.5, z - 0.12)
env.update_fixed_obstacles()
print("ball moved    ", env.check_collision(lowered))

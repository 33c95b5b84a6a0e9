"""Robots: a predefined model's forward and inverse kinematics, a custom robot from a URDF file."""
import math
import os

import morvek
from morvek import CartesianWaypoint, Frame, robots

HERE = os.path.dirname(os.path.abspath(__file__))

arm = robots.UniversalUR5e()
print("robot         ", arm, f"{arm.degrees_of_freedom} joints, {arm.control_rate} Hz")
print("home          ", [round(q, 3) for q in arm.default_position])
print("tcp at home   ", arm.tcp)

# Where is the TCP for a joint position, and which joint position puts it back there?
q = [0.3, -1.2, 1.4, -1.8, -1.5, 0.2]
pose = arm.calculate_tcp(q)
print("tcp at q      ", pose)
solution = arm.inverse_kinematics(pose, reference_config=q)
print("ik, near q    ", [round(v, 6) for v in solution])
reached = arm.calculate_tcp(solution)
print("same pose     ", reached.translational_distance(pose) < 1e-9 and reached.angular_distance(pose) < 1e-8)
print("near home     ", [round(v, 3) for v in arm.inverse_kinematics(CartesianWaypoint(pose))])
print("out of reach  ", arm.inverse_kinematics(Frame(x=2.0)))

# A 10 cm tool: the TCP moves, inverse kinematics follows it.
arm.flange_to_tcp = Frame(z=0.1)
print("tool tcp      ", arm.calculate_tcp(q))
arm.set_speed(0.5)
print("half speed    ", [round(v, 3) for v in arm.max_velocity])

# Any model by name, and a robot from its description.
print("by name       ", type(morvek.Robot.from_model("FanucM20iD25")).__name__)
custom = robots.CustomRobot.load_from_urdf_file(os.path.join(HERE, "data", "two_link.urdf"))
print("custom        ", custom.joint_names, f"{custom.degrees_of_freedom} joints")
target = custom.calculate_tcp([math.pi / 4, math.pi / 3])
print("custom ik     ", [round(v, 6) for v in custom.inverse_kinematics(target, [0.5, 0.5])])
print("link obstacles", [o.get_parameter("link") for o in custom.link_obstacles])

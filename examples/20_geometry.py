"""Poses: build frames, compose and invert them, read them back."""
import math
import pickle

import morvek
from morvek import Frame

# A table 0.8 m in front of the robot, turned by 90 degrees about z; a part on it.
table = Frame(x=0.8, z=0.75, c=math.pi / 2)
part_on_table = Frame(x=0.1, y=0.05, z=0.02)
part = table * part_on_table  # the part's pose in the robot's base frame
print("table         ", table)
print("part          ", part)
print("part, back    ", table.inverse() * part)
print("quaternion    ", [round(v, 4) for v in part.quaternion])

# The same pose from other forms.
q = part.quaternion
same = Frame.from_quaternion(*part.translation, *q)
print("same pose     ", part.translational_distance(same) < 1e-12 and part.angular_distance(same) < 1e-12)
print("tilted        ", Frame.from_two_vectors([0, 0, 1], [0, 1, 1]))
print("halfway       ", Frame().interpolate(0.5, part))
print("pickled       ", pickle.loads(pickle.dumps(part)).matrix == part.matrix)

try:
    Frame(a=0.1, qw=0.9)
except morvek.MorvekError as error:
    print("refused       ", str(error).strip().replace("\n\t", " "))

speed = morvek.Twist(0.1, 0.0, 0.0, 0.0, 0.0, 0.2)
print("twist         ", type(speed).__name__)

# Obstacles: shapes placed in the scene, with a colour and a safety margin.
import os
import tempfile

from morvek import Box, Capsule, Convex, MeshFile, Obstacle, Sphere

table_top = Obstacle("table", Box(1.2, 0.8, 0.04), table, color="8B5A2B", tags=["furniture", "height=0.75"])
ball = Obstacle(Sphere(0.05), Frame(x=0.5, z=0.3), safety_margin=0.01)
print("table obstacle", table_top.name, table_top.color, table_top.get_parameter("HEIGHT"), table_top.collision.x)
print("ball margin   ", ball.safety_margin, "(single precision)")
print("clone         ", table_top.with_name("table 2").name, table_top.with_origin(part).origin)

# Shapes can be swapped; a pickled obstacle comes back with its shape and pose.
ball.collision = Capsule(0.05, 0.2)
restored = pickle.loads(pickle.dumps(ball))
print("restored      ", type(restored.collision).__name__, restored.collision.length, restored.origin)

# A mesh from a file: a tetrahedron written as OBJ.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "tetra.obj")
    with open(path, "w") as f:
        f.write("v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nv 0 0 0.1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n")
    (tetra,) = Convex.load_from_file(path)
    print("convex box    ", tetra.bounding_box_minimum, tetra.bounding_box_maximum)
    bracket = Obstacle("bracket", MeshFile(path, scale=2.0))
    print("mesh obstacle ", bracket.collision.collision_reference.path.name, bracket.collision.collision_reference.scale)
    bracket.collision = [tetra]
    print("as convexes   ", len(bracket.collision), "convex")

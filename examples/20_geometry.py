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

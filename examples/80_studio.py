"""Studio: start the relay, let a small mock app connect to it and print
what it receives, then connect the library, add a robot and play a run of
timed events, a trajectory loaded from JSON, one planned around a box and a
pick planned as a sequence."""
import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import time

import morvek
from morvek import Studio

with socket.socket() as s:  # a free port on loopback
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

os.environ["MORVEK_STUDIO_PORT"] = str(port)  # for the relay and for Studio()
env = dict(os.environ, PYTHONPATH=os.path.dirname(morvek.__file__))
code = "import sys, morvek; sys.argv = %r; sys.exit(morvek.start_studio_daemon())" % (
    ["relay", tempfile.mkdtemp(prefix="morvek-relay-"), "--close-automatically"])
relay = subprocess.Popen([sys.executable, "-c", code], env=env)

# The mock app: prints the name of every frame and answers joint-position requests.
APP = """
import json, sys
from websockets.sync.client import connect
with connect("ws://127.0.0.1:%d/app", open_timeout=10, max_size=None) as ws:
    print("app connected", flush=True)
    for message in ws:
        frame = json.loads(message)
        items = frame.get("trajectories") or frame.get("commands") or frame.get("events")
        print("app received", frame["action"], "with", len(items), "item(s)", flush=True)
        if frame["action"] == "get-joint-position":
            ws.send(json.dumps({"joint-position": {"value": [0.0, 0.1, 0.2, 0.0, 0.0, 0.0]}}))
"""
app = None
try:
    for _ in range(200):  # wait until the relay listens
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    app = subprocess.Popen([sys.executable, "-c", APP % port], stdout=subprocess.PIPE, text=True)
    print(app.stdout.readline().strip())

    studio = Studio(timeout=2.0)  # the port comes from MORVEK_STUDIO_PORT
    print("connected:", studio.is_connected)
    robot = morvek.robots.ABBIRB1200590()
    robot.name = "arm"
    print("add_robot sent:", studio.add_robot(robot))

    # A run of events as a JSON document: joint positions of the arm over time.
    document = json.loads('{"events": [[0.0, [0, 0, 0, 0, 0, 0]], [0.5, [0, 0.3, 0.1, 0, 0, 0]],'
                          ' [1.0, [0, 0.6, 0.2, 0, 0, 0]]]}')
    events = Studio.Events()
    for time_s, position in document["events"]:
        events[time_s] = Studio.Events.set_joint_position(position, robot)
    print("run_events sent:", studio.run_events(events))
    print("the app reports the joint position", studio.get_joint_position(robot))

    # A trajectory saved as JSON, played once for the arm with an event halfway.
    steps = [[0, 0.3 * k, 0.1 * k, 0, 0, 0] for k in range(3)]
    trajectory = morvek.Trajectory.from_json(json.dumps({
        "degrees_of_freedom": 6, "duration": 1.0, "times": [0.0, 0.5, 1.0], "positions": steps,
        "velocities": [[0.0] * 6] * 3, "accelerations": [[0.0] * 6] * 3}))
    halfway = Studio.Events()
    halfway[0.5] = Studio.Events.set_io_signal("gripper", 1, robot)
    print("run_trajectory sent:", studio.run_trajectory(trajectory, halfway, robot=robot))

    # A motion planned around a box in front of the arm, played for it.
    scene = morvek.Environment(robot)
    scene.add_obstacle("box", morvek.Box(0.1, 0.6, 0.6), morvek.Frame(0.45, 0.0, 0.3))
    studio.add_obstacle(scene.get_obstacle("box"))
    planned = morvek.Planner(scene).plan([0.8, 0.3, 0.2, 0, 0, 0], [-0.8, 0.3, 0.2, 0, 0, 0])
    print("planned around the box: %.3f s;" % planned.duration, "run_trajectory sent:",
          studio.run_trajectory(planned, robot=robot))

    # A pick planned as a sequence (approach with a straight descent, then a
    # straight lift), played as one trajectory.
    down = morvek.Frame(0, 0, 0, math.pi, 0, 0)
    grasp = robot.inverse_kinematics(morvek.Frame(0.3, -0.4, 0.2) * down, robot.default_position)
    lifted = robot.inverse_kinematics(morvek.Frame(0.3, -0.4, 0.4) * down, grasp)
    approach = morvek.Motion("approach", robot, planned.positions[-1], grasp)
    approach.linear_approach = morvek.LinearSection(morvek.Frame(0, 0, -0.1), speed=0.5)
    lift = morvek.LinearMotion("lift", robot, grasp, lifted)
    pick = morvek.Planner(scene).plan([approach, lift])
    played = pick[0]
    played += pick[1]
    print("pick planned: %.3f s;" % played.duration, "run_trajectory sent:", studio.run_trajectory(played, robot=robot))
    for _ in range(7):
        print(app.stdout.readline().strip())
    del studio
finally:
    for process in (app, relay):
        if process is not None:
            process.kill()
            process.wait()
    print("relay and app stopped")

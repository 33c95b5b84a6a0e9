"""The Studio client against the real relay and a studio peer in another
process (the reply readers hold the interpreter lock while they wait)."""
import json
import math
import os
import pickle
import queue
import signal
import socket
import subprocess
import sys
import threading

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve

import morvek
from morvek import (Box, Camera, CameraStream, Environment, Frame, Intrinsics, Obstacle, PathCommand, Studio,
                    Trajectory, Waypoint)
from morvek.robots import ABBIRB1200590
from daemon_helpers import RelayProcess
from helpers import f32, free_port, run_capped, run_python

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "studio_peer.py")

Events = Studio.Events

REPLIES = {
    "get-joint-position/": '{"joint-position": {"value": [1, 2.5, -3]}}',
    "get-joint-position/empty": '{"joint-position": {"value": []}}',
    "get-joint-position/six": '{"joint-position": {"value": [1, 2, 3, 4, 5, 6.5]}}',
    "get-joint-position/short": '{"joint-position": {"value": [2.0]}}',
    "get-joint-position/five": '{"joint-position": 5}',
    "get-joint-position/abc": '{"joint-position": {"value": "abc"}}',
    "get-joint-position/nested": '{"joint-position": {"value": [[1.0]]}}',
    # Too deep to read: the frame answers nothing (nested 300 levels, the limit is 256).
    "get-joint-position/deep": '{"joint-position": {"value": ' + "[" * 300 + "]" * 300 + "}}",
    "get-joint-position/twice": '{"joint-position": {"value": [1], "value": [2]}}',
    "get-camera-color-image/list": '{"camera-color-image": {"value": ["a"]}}',
    "get-joint-position/bool": '{"joint-position": {"value": [1, true]}}',
    "get-joint-position/null": '{"joint-position": null}',
    "get-joint-position/novalue": '{"joint-position": {"other": 1}}',
    "get-joint-position/text": '{"joint-position": {"value": "x"}}',
    "get-camera-depth-image/": '{"camera-depth-image": {"value": "depth"}}',
    "get-camera-depth-image/cam": '{"camera-depth-image": {"value": "depth of cam"}}',
    "get-camera-color-image/cam": '{"camera-color-image": {"value": "colour of cam"}}',
    "get-camera-color-image/number": '{"camera-color-image": {"value": 1}}',
}


class Peer:
    """The studio peer process; `next()` is the next frame it received."""

    def __init__(self, port):
        self.process = subprocess.Popen([sys.executable, PEER, str(port), json.dumps(REPLIES)],
                                        stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.process.stdout], daemon=True).start()
        assert self.lines.get(timeout=20).strip() == "ready"

    def next(self):
        return json.loads(self.lines.get(timeout=10))

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def link(build_dir, tmp_path_factory):
    port = free_port()
    relay = RelayProcess(build_dir, tmp_path_factory.mktemp("relay"), port).wait_ready()
    peer = Peer(port)
    studio = Studio(auto_connect=False, timeout=2.0)
    studio.port = port
    assert studio.reconnect(2.0)
    yield studio, peer, port
    del studio
    peer.stop()
    relay.stop()


def robot(name):
    r = ABBIRB1200590()
    r.name = name
    return r


def camera(name="cam"):
    return Camera("d435", name, Frame(x=1), Intrinsics(600, 601, 320, 240, 640, 480))


def sent(link, action):
    studio, peer, _ = link
    assert studio.run_action(action) is True
    return peer.next()


def cmd(data, target=None):
    return dict(data=data, **({} if target is None else {"target": target}))


# --- payloads ------------------------------------------------------------------

PAYLOADS = [
    ("material-empty", lambda: Events.set_material(""), "set-material", [cmd("material")]),
    ("material-robot", lambda: Events.set_material("Blue", robot("r1")), "set-material", [cmd("BlueMaterial", "r1")]),
    ("joints-no-robot", lambda: Events.set_joint_position([1, 2, 3]), "set-joint-position", [cmd([1.0, 2.0, 3.0])]),
    ("end-effector-none", lambda: Events.set_end_effector(None, robot("r1")), "set-end-effector", [cmd(None, "r1")]),
    ("item-none", lambda: Events.set_item(None), "set-item", [cmd(None)]),
    ("path-defaults", lambda: Events.add_robot_path([[1, 2], [3, 4]]), "add-robot-path",
     [cmd({"points": [[1.0, 2.0], [3.0, 4.0]], "arrow_size": 1.0})]),
    ("path-all", lambda: Events.add_robot_path([], robot("r1"), "p", "00ff00", 2.5, -1), "add-robot-path",
     [cmd({"points": [], "name": "p", "color": "00ff00", "stroke": 2.5, "arrow_size": 0.0}, "r1")]),
    ("path-zero-stroke", lambda: Events.add_robot_path([[1]], stroke=0, arrow_size=0.1), "add-robot-path",
     [cmd({"points": [[1.0]], "arrow_size": f32(0.1)})]),
    ("remove-path", lambda: Events.remove_robot_path(None, "p"), "remove-robot-path", [cmd("p")]),
    ("remove-obstacle", lambda: Events.remove_obstacle(Obstacle("box", Box(1, 2, 3))), "remove-obstacle", [cmd("box")]),
    ("remove-name", lambda: Events.remove_by_name("n"), "remove-by-name", [cmd("n")]),
    ("remove-tag", lambda: Events.remove_by_tag("t"), "remove-by-tag", [cmd("t")]),
    ("io-int", lambda: Events.set_io_signal("s", 1), "set-io-signal", [cmd({"name": "s", "value": 1})]),
    ("io-float", lambda: Events.set_io_signal("s", 0.1, robot("r1")), "set-io-signal",
     [cmd({"name": "s", "value": f32(0.1)}, "r1")]),
    ("io-big-int", lambda: Events.set_io_signal("s", 2 ** 40), "set-io-signal",
     [cmd({"name": "s", "value": f32(2.0 ** 40)})]),
    ("image", lambda: Events.set_camera_image_encoded("abc", None), "set-camera-image", [cmd("abc")]),
    ("depth-map", lambda: Events.set_camera_depth_map([[1], [2, 3]], 0.1, 2, camera()), "set-camera-depth-map",
     [cmd({"depths": [[1.0], [2.0, 3.0]], "x": f32(0.1), "y": 2.0}, "cam")]),
]


@pytest.mark.parametrize("build, name, commands", [p[1:] for p in PAYLOADS], ids=[p[0] for p in PAYLOADS])
def test_action_payloads_and_targets(link, build, name, commands):
    frame = sent(link, build())
    assert frame == {"action": name, "commands": commands}
    io_values = [c["data"]["value"] for c in frame["commands"] if name == "set-io-signal"]
    assert all(type(v) is (int if v == 1 else float) for v in io_values)


def test_json_forms_of_elements(link):
    obstacle = Obstacle("box", Box(1, 2, 0.1), Frame(x=1), "ff0000", 0.5, ["a"])
    frame = sent(link, Events.add_obstacle(obstacle))
    data = frame["commands"][0]["data"]
    assert (data["name"], data["color"], data["tags"], data["collision"]) == (
        "box", "ff0000", ["a"], {"kind": "box", "x": 1.0, "y": 2.0, "z": f32(0.1)})
    assert data["origin"][12] == 1.0 and "target" not in frame["commands"][0]
    added, updated, removed = (sent(link, f(camera())) for f in (Events.add_camera, Events.update_camera,
                                                                   Events.remove_camera))
    assert added["commands"][0]["data"]["intrinsics"]["width"] == 640
    assert "target" not in added["commands"][0]
    assert updated["commands"] == removed["commands"] == [cmd(added["commands"][0]["data"], "cam")]
    assert sent(link, Events.add_waypoint([1, 2]))["commands"][0]["data"] == {"type": "joint-position",
                                                                              "position": [1.0, 2.0]}
    assert sent(link, Events.add_waypoint(Waypoint([1.0])))["commands"][0]["data"]["position"] == [1.0]
    assert sent(link, Events.add_robot(robot("r2")))["commands"][0]["data"]["name"] == "r2"


def test_joint_position_of_a_dual_arm_goes_one_command_per_arm(link):
    yumi = morvek.robots.ABBYuMiIRB14000()
    yumi.left.name, yumi.right.name = "L", "R"
    frame = sent(link, Events.set_joint_position([float(i) for i in range(14)], yumi))
    assert frame["commands"] == [cmd([float(i) for i in range(7)], "L"), cmd([float(i) for i in range(7, 14)], "R")]
    for count in (13, 15):
        with pytest.raises(ValueError, match=f"{count} values, the robot has 14 degrees of freedom"):
            Events.set_joint_position([0.0] * count, yumi)


@pytest.mark.parametrize("text, port", [("9001", 9001), ("", 8768), ("abc", 8768), ("99999999999", 8768),
                                        ("70000", 70000)])
def test_port_comes_from_the_environment(build_dir, text, port):
    result = run_python("""
        import morvek
        s = morvek.Studio(False, False, 1)
        print(s.port, s.is_connected, s.reconnect(0.2) if s.port > 65535 else None)
    """, env={"PYTHONPATH": build_dir, "MORVEK_STUDIO_PORT": text})
    assert result.stdout.split() == [str(port), "False", "False" if port > 65535 else "None"], result.stderr


def test_senders_send_what_the_factories_build(link):
    studio, peer, _ = link
    r = robot("r1")
    for send, build in [(lambda: studio.set_material("Red", r), lambda: Events.set_material("Red", r)),
                        (lambda: studio.set_joint_position([0.5] * 6), lambda: Events.set_joint_position([0.5] * 6)),
                        (lambda: studio.set_camera_point_cloud([1, 2, 3]), None)]:
        assert send() is True
        frame = peer.next()
        if build is not None:
            assert frame == sent(link, build())
        else:
            assert frame == {"action": "set-camera-point-cloud", "commands": [cmd({"points": [1.0, 2.0, 3.0]})]}
    assert studio.reset() is True
    assert peer.next() == {"action": "reset", "commands": [cmd("")]}


NAN_ORIGIN = Frame.from_matrix([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, math.nan, 0, 0, 1])
NOT_FINITE = r"holds a value that is not a finite number \(NaN or infinity\)"


def timed(action, time):
    events = Events()
    events[time] = action


# Every builder, with one rule: a value JSON would send as null is refused, as are joint lists of another length.
@pytest.mark.parametrize("call, error, text", [
    (lambda: Events.set_joint_position([math.nan, math.inf]), ValueError, "set-joint-position\" " + NOT_FINITE),
    (lambda: Events.set_joint_position([0.0, math.nan] + [0.0] * 4, robot("r1")), ValueError, NOT_FINITE),
    (lambda: Events.set_joint_position([0.0] * 7, robot("r1")), ValueError, "7 values, the robot has 6 degrees"),
    (lambda: Events.set_joint_position([0.0] * 1_000_000, robot("r1")), ValueError, "1000000 values, the robot has 6"),
    (lambda: Events.add_obstacle(Obstacle(morvek.Sphere(math.nan))), ValueError, "add-obstacle\" " + NOT_FINITE),
    (lambda: Events.update_obstacle(Obstacle(Box(1, 1, 1), NAN_ORIGIN)), ValueError, "update-obstacle\" " + NOT_FINITE),
    (lambda: Events.set_end_effector(Obstacle(morvek.Capsule(math.inf, 1))), ValueError, NOT_FINITE),
    (lambda: Events.set_io_signal("s", math.nan), ValueError, "set-io-signal\" " + NOT_FINITE),
    (lambda: Events.set_io_signal("s", 1e39), ValueError, NOT_FINITE),  # infinite as a float
    (lambda: Events.set_camera_depth_map([[1.0, math.nan]], 1, 1), ValueError, NOT_FINITE),
    (lambda: Events.set_camera_depth_map([[1.0]], math.inf, 1), ValueError, NOT_FINITE),
    (lambda: Events.add_robot_path([[0.0, math.nan]]), ValueError, NOT_FINITE),
    (lambda: Events.add_robot_path([[0.0]], stroke=math.inf), ValueError, NOT_FINITE),
    (lambda: Events.add_waypoint(Waypoint([math.nan])), ValueError, NOT_FINITE),
    (lambda: timed(Events.remove_by_name("x"), math.inf), ValueError, "finite number, not NaN or infinity"),
    (lambda: timed(Events.remove_by_name("x"), -math.inf), ValueError, "finite number, not NaN or infinity"),
    (lambda: Events.add_robot(None), ValueError, None),
    (lambda: Events.add_camera(None), ValueError, None),
    (lambda: Events.update_camera(None), ValueError, None),
    (lambda: Events.remove_camera(None), ValueError, None),
    (lambda: Events.set_joint_position([1, 2], robot("r1")), ValueError, None),
    (lambda: Events.add_obstacle(None), TypeError, None),
    (lambda: Events.add_waypoint(None), TypeError, None),
    (lambda: Events.set_camera_image_encoded("abc"), TypeError, None),
    (lambda: Studio.Action(), TypeError, None),
])
def test_builders_refuse_what_they_cannot_build(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_senders_refuse_what_the_builders_refuse(link):
    studio, peer, _ = link
    for send in (lambda: studio.set_joint_position([math.nan] * 6), lambda: studio.set_io_signal("s", math.nan),
                 lambda: studio.add_obstacle(Obstacle(morvek.Sphere(math.nan)))):
        with pytest.raises(ValueError, match=NOT_FINITE):
            send()
    t = trajectory([[0.0], [1.0]])
    studio.speedup = math.nan
    try:
        for run in (lambda: studio.run_events(Events()), lambda: studio.run_trajectory(t)):
            with pytest.raises(ValueError, match="the speedup must be a finite number, not nan"):
                run()
    finally:
        studio.speedup = 1.0
    assert studio.remove_by_name("after") is True
    assert peer.next()["commands"] == [cmd("after")]  # nothing was sent before


# --- timetables ----------------------------------------------------------------

def test_events_run_as_one_frame_in_time_order(link):
    studio, peer, _ = link
    events = Events()
    a, b, c = (Events.remove_by_name(n) for n in "abc")
    events[1.0] = a
    events[1.0] = b
    events[0.5] = c
    events[2] = a
    del a
    studio.speedup = 2
    assert studio.speedup == 2.0 and type(studio.speedup) is float
    assert studio.run_events(events) is True
    frame = peer.next()
    studio.speedup = 1.0
    assert [(e["time"], e["action"]["commands"][0]["data"]) for e in frame["events"]] == [
        (0.5, "c"), (1.0, "a"), (1.0, "b"), (2.0, "a")]
    assert (frame["action"], frame["loop_forever"], frame["speedup"]) == ("run-events", False, 2.0)
    with pytest.raises(ValueError, match="NaN"):
        events[math.nan] = c
    with pytest.raises(TypeError):
        events[1.0] = None


# --- runs ----------------------------------------------------------------------

def trajectory(positions, dt=0.5):
    steps = len(positions)
    return Trajectory.from_json(json.dumps({
        "degrees_of_freedom": len(positions[0]), "duration": dt * (steps - 1),
        "times": [dt * k for k in range(steps)], "positions": positions,
        "velocities": [[0.0] * len(positions[0])] * steps, "accelerations": [[0.0] * len(positions[0])] * steps}))


def ran(link, call):
    studio, peer, _ = link
    assert call(studio) is True
    return peer.next()


def test_run_trajectory_sends_the_whole_run(link):
    t = trajectory([[0.0, 1.0], [0.5, 1.5], [1.0, 2.0]])
    frame = ran(link, lambda s: s.run_trajectory(t))
    assert frame == {"action": "run-trajectory", "events": [], "loop_forever": False, "speedup": 1.0,
                     "trajectories": [{"times": [0.0, 0.5, 1.0], "positions": [[0.0, 1.0], [0.5, 1.5], [1.0, 2.0]]}]}
    events = Events()
    events[0.5] = Events.remove_by_name("b")
    events[0.5] = Events.remove_by_name("a")
    frame = ran(link, lambda s: s.run_trajectory(t, events, True, robot("r1")))
    assert frame["trajectories"][0]["robot"] == "r1" and frame["loop_forever"] is True
    assert [e["action"]["commands"][0]["data"] for e in frame["events"]] == ["b", "a"]
    assert ran(link, lambda s: s.run_trajectory(t, robot=None))["trajectories"][0].keys() == {"times", "positions"}


def test_run_path_command_times_follow_the_joint_space_length(link):
    pc = PathCommand.from_trajectory(trajectory([[0.0, 0.0], [1.0, 0.5], [1.5, 0.5]]), [1e-3, 1e-3])
    frame = ran(link, lambda s: s.run_path_command(pc, 3.0, loop_forever=True, robot=robot("r1")))
    first = math.hypot(1.0, 0.5)
    (entry,) = frame["trajectories"]
    assert (frame["action"], frame["duration"], frame["loop_forever"], entry["robot"]) == (
        "run-path-command", 3.0, True, "r1")
    assert entry["positions"] == [[0.0, 0.0], [1.0, 0.5], [1.5, 0.5]]
    assert entry["times"] == pytest.approx([0.0, 3.0 * first / (first + 0.5), 3.0])
    assert entry["segments"][1] == {"goal": [1.5, 0.5], "blending": 0.0, "max_speed": 1.0,
                                    "is_cartesian_linear": False}
    still = PathCommand.from_trajectory(trajectory([[0.0], [1.0]]), [1e-3])
    still.start = [1.0]
    assert ran(link, lambda s: s.run_path_command(still, 2.0))["trajectories"][0]["times"] == [0.0, 2.0]


def test_run_path_command_refuses_goals_that_are_not_finite(link):
    studio, _, _ = link
    pc = PathCommand.from_trajectory(trajectory([[0.0], [1.0]]), [1e-3])
    pc.segments[0].goal = [math.nan]
    with pytest.raises(ValueError, match='"run-path-command" ' + NOT_FINITE):
        studio.run_path_command(pc, 1.0)


@pytest.mark.parametrize("duration", [math.nan, math.inf, -1.0])
def test_run_path_command_refuses_a_meaningless_duration(link, duration):
    studio, _, _ = link
    pc = PathCommand.from_trajectory(trajectory([[0.0], [1.0]]), [1e-3])
    with pytest.raises(ValueError, match="duration"):
        studio.run_path_command(pc, duration)


def test_run_trajectories_plays_robots_side_by_side(link):
    a, b = trajectory([[0.0], [1.0]]), trajectory([[2.0, 3.0]])
    frame = ran(link, lambda s: s.run_trajectories([(a, robot("r1")), [b, None]], loop_forever=True))
    assert frame["action"] == "run-trajectories" and frame["loop_forever"] is True
    assert frame["trajectories"] == [{"robot": "r1", "times": [0.0, 0.5], "positions": [[0.0], [1.0]]},
                                     {"times": [0.0], "positions": [[2.0, 3.0]]}]
    assert ran(link, lambda s: s.run_trajectories([]))["trajectories"] == []
    studio, _, _ = link
    for bad in ([(a, None, None)], "ab", [(None, None)]):
        with pytest.raises(TypeError):
            studio.run_trajectories(bad)


def test_runs_return_false_when_not_connected():
    studio = Studio(auto_connect=False)
    t = trajectory([[0.0], [1.0]])
    assert studio.run_trajectory(t) is False
    assert studio.run_path_command(PathCommand.from_trajectory(t, [1e-3]), 1.0) is False
    assert studio.run_trajectories([(t, None)]) is False


# --- environments --------------------------------------------------------------

def names_until_marker(peer):
    """(action, target or else the name in the data) of each frame before the marker frame."""
    seen = []
    while True:
        frame = peer.next()
        command = frame["commands"][0]
        if frame["action"] == "remove-by-tag" and command["data"] == "marker":
            return seen
        data = command["data"]
        name = data if isinstance(data, str) else data.get("name") if isinstance(data, dict) else None
        seen.append((frame["action"], command.get("target", name)))


def synced(link, change):
    studio, peer, _ = link
    change()
    assert studio.remove_by_tag("marker")
    return names_until_marker(peer)


@pytest.fixture
def scene():
    env = Environment(robot("r1"))
    env.add_obstacle(Obstacle("box", Box(1, 2, 3)))
    return env


def test_linking_an_environment_sends_its_scene(link, scene):
    studio, _, _ = link
    assert synced(link, lambda: setattr(scene, "studio", studio)) == [("add-robot", "r1"), ("add-obstacle", "box")]
    assert scene.studio is studio
    assert synced(link, lambda: setattr(scene, "studio", None)) == []
    assert scene.studio is None
    with pytest.raises(TypeError):
        scene.studio = object()


SYNCED_CHANGES = [
    ("add", lambda env: env.add_obstacle(Obstacle("cup", Box(1, 1, 1))), [("add-obstacle", "cup")]),
    ("add-again", lambda env: env.add_obstacle(env.get_obstacle("box")), []),
    ("remove", lambda env: env.remove_obstacle(env.get_obstacle("box")), [("remove-obstacle", "box")]),
    ("remove-name", lambda env: env.remove_obstacle("box"), [("remove-obstacle", "box")]),
    ("remove-missing-name", lambda env: env.remove_obstacle("none"), []),
    ("remove-tag", lambda env: env.remove_obstacles_by_tag("none"), []),
    ("joints", lambda env: env.update_joint_position(env.get_robot(), [0.1] * 6), [("set-joint-position", "r1")]),
    ("robot", lambda env: env.update_robot(), [("set-end-effector", "r1"), ("set-item", "r1")]),
    ("fixed", lambda env: env.update_fixed_obstacles(), [("update-obstacle", "box")]),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in SYNCED_CHANGES], ids=[c[0] for c in SYNCED_CHANGES])
def test_changes_of_a_linked_environment_are_sent(link, scene, change, expected):
    studio, _, _ = link
    synced(link, lambda: setattr(scene, "studio", studio))
    assert synced(link, lambda: change(scene)) == expected


def test_a_connection_that_does_not_sync_gets_nothing(link, scene):
    studio, _, port = link
    quiet = Studio(auto_sync=False, auto_connect=False)
    quiet.port = port
    assert quiet.reconnect(2.0)

    def link_and_change():
        scene.studio = quiet
        scene.add_obstacle(Obstacle("cup", Box(1, 1, 1)))
        scene.studio = studio
        scene.studio = None
        scene.remove_obstacle("cup")
    assert synced(link, link_and_change) == [("add-robot", "r1"), ("add-obstacle", "box"), ("add-obstacle", "cup")]


# --- replies -------------------------------------------------------------------

def test_reply_readers(link):
    studio, peer, _ = link
    assert studio.get_joint_position() == [1.0, 2.5, -3.0]
    assert peer.next() == {"action": "get-joint-position", "commands": [cmd("")]}
    assert studio.get_joint_position(robot("six")) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.5]
    assert studio.get_camera_image_encoded(CameraStream.Depth) == "depth"
    assert studio.get_camera_image_encoded(CameraStream(7), camera()) == "depth of cam"
    assert studio.get_camera_image_encoded(morvek.Color, camera()) == "colour of cam"
    assert [peer.next()["action"] for _ in range(4)] == ["get-joint-position", "get-camera-depth-image",
                                                         "get-camera-depth-image", "get-camera-color-image"]


def reply_error(key, text):
    return f'\n[morvek.exception.studio]\n\tthe reply "{key}" {text}\n'


NUMBERS = 'must hold a list of numbers as its "value", not '

# Every malformed reply is a MorvekError naming its key; joint lists must fit the robot.
REPLY_ERRORS = [
    (lambda s: s.get_joint_position(robot("bool")), reply_error("joint-position", NUMBERS + "array")),
    (lambda s: s.get_joint_position(robot("null")),
     reply_error("joint-position", 'must be an object with the member "value", not null')),
    (lambda s: s.get_joint_position(robot("five")),
     reply_error("joint-position", 'must be an object with the member "value", not number')),
    (lambda s: s.get_joint_position(robot("text")), reply_error("joint-position", NUMBERS + "string")),
    (lambda s: s.get_joint_position(robot("abc")), reply_error("joint-position", NUMBERS + "string")),
    (lambda s: s.get_joint_position(robot("nested")), reply_error("joint-position", NUMBERS + "array")),
    (lambda s: s.get_joint_position(robot("novalue")), reply_error("joint-position", 'has no member "value"')),
    (lambda s: s.get_joint_position(robot("short")),
     reply_error("joint-position", "holds 1 values, the robot 'short' has 6 degrees of freedom")),
    (lambda s: s.get_joint_position(robot("empty")),
     reply_error("joint-position", "holds 0 values, the robot 'empty' has 6 degrees of freedom")),
    (lambda s: s.get_camera_image_encoded(CameraStream.Color, camera("number")),
     reply_error("camera-color-image", 'must hold a string as its "value", not number')),
    (lambda s: s.get_camera_image_encoded(CameraStream.Color, camera("list")),
     reply_error("camera-color-image", 'must hold a string as its "value", not array')),
]


@pytest.mark.parametrize("call, text", REPLY_ERRORS)
def test_reply_reader_errors(link, call, text):
    with pytest.raises(morvek.MorvekError) as error:
        call(link[0])
    assert str(error.value) == text
    link[1].next()


@pytest.mark.parametrize("target", ["deep", "twice"])
def test_replies_that_are_not_one_bounded_json_object_answer_nothing(link, target):
    studio, peer, _ = link
    quick = Studio(auto_connect=False, timeout=0.3)
    quick.port = studio.port
    assert quick.reconnect(0.3)
    with pytest.raises(morvek.MorvekError, match='no reply "joint-position" from Studio'):
        quick.get_joint_position(robot(target))
    peer.next()
    assert studio.get_joint_position(robot("six")) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.5]  # the links still work
    peer.next()


def test_reply_without_value_and_no_reply_raise_clear_errors(link):
    studio, peer, _ = link
    with pytest.raises(morvek.MorvekError, match='reply "joint-position" has no member "value"'):
        studio.get_joint_position(robot("novalue"))
    peer.next()
    quick = Studio(auto_connect=False, timeout=0.3)
    quick.port = studio.port
    assert quick.reconnect(0.3)
    with pytest.raises(morvek.MorvekError, match='no reply "joint-position" from Studio'):
        quick.get_joint_position(robot("unanswered"))
    peer.next()


# --- connection ------------------------------------------------------------------

def test_connection_states(link):
    studio = Studio(auto_connect=False, timeout=0.5)
    assert studio.is_connected is False
    with pytest.raises(TypeError):
        studio.is_connected()
    assert studio.run_action(Events.remove_by_name("x")) is False
    with pytest.raises(TypeError):
        studio.run_action(None)
    with pytest.raises(morvek.MorvekError, match="not connected"):
        studio.get_joint_position()
    for port in (0, -1, 65536, 2 ** 31 - 1):
        studio.port = port
        assert studio.reconnect(0.5) is False
        assert studio.port == port
    for bad in (1.0, 2 ** 31, "8768"):
        with pytest.raises(TypeError):
            studio.port = bad
    studio.port = free_port()
    assert studio.reconnect(0.5) is False
    studio.port = link[2]
    assert studio.reconnect(2.0) is True and studio.is_connected is True


@pytest.mark.parametrize("timeout", [math.nan, math.inf, -math.inf, -0.5])
def test_waits_that_nothing_could_end_are_refused(timeout):
    for call in (lambda: Studio(timeout=timeout), lambda: Studio(auto_connect=False, timeout=timeout),
                 lambda: Studio(auto_connect=False).reconnect(timeout)):
        with pytest.raises(ValueError, match="a timeout must be a finite number of seconds, at least 0"):
            call()
    studio = Studio(auto_connect=False, timeout=1.0)
    with pytest.raises(ValueError):
        studio.reconnect(timeout)
    assert studio.is_connected is False


def test_ctrl_c_ends_a_wait_for_a_handshake_that_never_comes(build_dir):
    # A listening socket completes the TCP connection but never the WebSocket handshake.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(60)
        # Python leaves Ctrl-C ignored in a child that inherits it ignored (a
        # test run started in the background of a shell): the child takes it
        # back, as an interactive program has it.
        child = subprocess.Popen(
            [sys.executable, "-c", "import signal, morvek\n"
                                   "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                                   "try:\n    morvek.Studio(timeout=1e300)\n"
                                   "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n"],
            env={**os.environ, "PYTHONPATH": build_dir, "MORVEK_STUDIO_PORT": str(listener.getsockname()[1])},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            connection, _ = listener.accept()  # the child now waits inside the constructor
            with connection:
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            child.wait()
    assert (out.strip(), child.returncode) == ("interrupted", 0), err


def hostile_relay(unsolicited, replies):
    """A relay's library route, served on a thread until the `with` block ends,
    that sends `unsolicited` frames right after the handshake and answers each
    request frame with the next of `replies`."""
    def handler(peer):
        try:
            for text in unsolicited:
                peer.send(text)
            for text in replies:
                peer.recv()
                peer.send(text)
            for _ in peer:  # until the client goes
                pass
        except ConnectionClosed:
            pass

    server = serve(handler, "127.0.0.1", 0, compression=None)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_hostile_replies_cost_a_small_multiple_of_their_size(build_dir):
    # Values that take about 32 bytes per byte of text: five unsolicited frames
    # of 10 MB, then a solicited one; the client's memory is capped, and its
    # peak may grow by far less than the values would take.
    empties = "[" + ",".join(["{}"] * 3_400_000) + "]"
    with hostile_relay([empties] * 5, ['{"joint-position": %s}' % empties,
                                       '{"joint-position": {"value": [1, 2, 3, 4, 5, 6.5]}}']) as relay:
        result = run_capped("""
            import resource, sys
            sys.path.insert(0, %r)
            import morvek
            studio = morvek.Studio(auto_connect=False, timeout=2.0)
            studio.port = %d
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            assert studio.reconnect(2.0)
            try:
                studio.get_joint_position()
            except morvek.MorvekError as error:
                print(str(error).strip().splitlines()[-1].strip())
            print(studio.get_joint_position())
            print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """ % (build_dir, relay.socket.getsockname()[1]), 1024, asan_options=":quarantine_size_mb=16")
    assert result.returncode == 0, result.stderr[-3000:]
    refused, values, growth_mib = result.stdout.splitlines()
    assert refused.startswith('no reply "joint-position" from Studio')
    assert values == "[1.0, 2.0, 3.0, 4.0, 5.0, 6.5]"
    assert int(growth_mib) < 120, growth_mib


def test_oversized_frame_is_refused(link):
    studio, peer, _ = link
    assert studio.remove_by_name("x" * (10 * 1024 * 1024)) is False
    assert studio.remove_by_name("after") is True
    assert peer.next()["commands"] == [cmd("after")]


def test_relay_gone_ends_the_connection(build_dir, tmp_path):
    port = free_port()
    relay = RelayProcess(build_dir, tmp_path, port).wait_ready()
    peer = Peer(port)
    try:
        studio = Studio(auto_connect=False, timeout=2.0)
        studio.port = port
        assert studio.reconnect(2.0)
    finally:
        relay.stop()
        peer.stop()
    with pytest.raises(morvek.MorvekError):
        studio.get_joint_position()
    assert studio.is_connected is False
    assert studio.remove_by_name("x") is False


def test_exit_while_connected_to_a_silent_relay(link, build_dir):
    # The interpreter exits with the connection open and a reply pending.
    result = run_python("""
        import morvek, sys
        s = morvek.Studio(auto_connect=False, timeout=0.2)
        s.port = %d
        assert s.reconnect(1.0)
        try:
            s.get_joint_position(morvek.robots.ABBIRB1200590())
        except morvek.MorvekError:
            pass
        print("done")
    """ % link[2], env={"PYTHONPATH": build_dir})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    link[1].next()


# --- CameraStream and texts ------------------------------------------------------

def test_camera_stream():
    assert repr(CameraStream.Color) == "<CameraStream.Color: 0>"
    assert int(morvek.Depth) == 1 and CameraStream(1) == morvek.Depth and morvek.Depth is CameraStream.Depth
    assert pickle.loads(pickle.dumps(CameraStream.Depth)) == CameraStream.Depth


TEXTS = [
    (Studio.Events.set_item, "set_item(obstacle: Optional[morvek.Obstacle], robot: morvek.Robot = None) -> "
     "morvek.Studio.Action\n\nReturns an action that sets the item obstacle of the given robot, or\nthe last "
     "active robot instead.\n\nParameter ``obstacle``:\n    Optional obstacle to be set.\n\nParameter ``robot``:\n"
     "    Optional robot associated with the obstacle.\n\nReturns:\n    The action to set the item obstacle.\n"),
    (Studio.set_end_effector, "set_end_effector(self: morvek.Studio, obstacle: Optional[morvek.Obstacle], "
     "robot: morvek.Robot = None) -> bool\n\nSets the end-effector of the given robot, or the last active robot\n"
     "instead.\n\nParameter ``obstacle``:\n    Optional obstacle to be set.\n\nParameter ``robot``:\n    Optional "
     "robot associated with the obstacle.\n"),
    (Studio.reset, "reset(self: morvek.Studio) -> bool\n\nResets the environment to the state before a trajectory "
     "or events were\nrun. In particular, it removes all obstacles there were added\ndynamically.\n"),
    (Studio.run_trajectory, "run_trajectory(self: morvek.Studio, trajectory: morvek.Trajectory, "
     "events: morvek.Studio.Events = Studio.Events(), loop_forever: bool = False, robot: morvek.Robot = None) -> "
     "bool\n\nRuns a trajectory for the given robot (or the last active robot) in\nMorvek Studio, alongside the "
     "events at the specified timings.\nOptionally, the visualization can be looped.\n\nParameter ``trajectory``:\n"
     "    The trajectory to be run.\n\nParameter ``events``:\n    The events to be run at the specified timings.\n\n"
     "Parameter ``loop_forever``:\n    Whether to loop the visualization forever.\n\nParameter ``robot``:\n"
     "    Optional robot to run the trajectory for.\n"),
    (Studio.run_trajectories, "run_trajectories(self: morvek.Studio, trajectories: "
     "list[tuple[morvek.Trajectory, morvek.Robot]], events: morvek.Studio.Events = Studio.Events(), "
     "loop_forever: bool = False) -> bool\n\nRuns multiple trajectories for different robots in parallel, "
     "alongside\nthe events at the specified timings. Optionally, the visualization can\nbe looped.\n\n"
     "Parameter ``trajectories``:\n    Pairs of trajectories per robot to be run.\n\nParameter ``events``:\n"
     "    The events to be run at the specified timings.\n\nParameter ``loop_forever``:\n"
     "    Whether to loop the visualization forever.\n"),
    (Studio.Events.__setitem__, "__setitem__(self: morvek.Studio.Events, arg0: float, arg1: morvek.Studio.Action) "
     "-> None\n"),
]


@pytest.mark.parametrize("entry, text", TEXTS)
def test_texts(entry, text):
    assert entry.__doc__ == text


def test_registration_order():
    names = list(vars(morvek))
    assert names.index("robots") < names.index("CameraStream") < names.index("Studio")
    members = [n for n in vars(Studio) if not n.startswith("_")]
    assert members[:5] == ["Action", "Events", "reconnect", "port", "speedup"]
    assert members[-7:-4] == ["run_trajectory", "run_path_command", "run_trajectories"]
    assert members[-4:] == ["run_events", "get_joint_position", "get_camera_image_encoded", "reset"]

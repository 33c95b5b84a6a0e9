"""Values and small functions shared by the test files."""
import os
import socket
import struct
import subprocess
import sys
import textwrap

# pybind11's message for a failed cast, after "Unable to cast Python instance
# of type <class '...'>", in a build without detailed error messages.
CAST_TAIL = " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"

# Two UR5e joint positions free of collision whose straight segment is free
# too: the plain point-to-point problem.
UR5E_START = [0.0, -1.6, 1.6, -1.6, -1.6, 0.0]
UR5E_GOAL = [1.2, -1.2, 1.2, -1.8, -1.6, 0.4]


def block_straight_segment(env, arm, start=UR5E_START, goal=UR5E_GOAL):
    """Adds a box where the arm's TCP passes halfway along the straight joint segment from start to goal;
    start and goal stay free, so a plan has to search a way around it."""
    middle = [(a + b) / 2 for a, b in zip(start, goal)]
    import morvek

    return env.add_obstacle(morvek.Box(0.15, 0.15, 0.15), arm.calculate_tcp(middle))


def assert_followable(trajectory, robot, start=None, goal=None):
    """Asserts a trajectory a robot can follow: its first sample is `start` and its last `goal` (joint lists, or
    `Waypoint`s whose velocity and acceleration count too; None: not checked), and its samples agree with each
    other. Between two samples h apart the velocity changes by at most the acceleration limit times h, and the
    position moves by the mean of the two velocities times h to second order: by the trapezoid rule's error, at
    most J h^3 / 12 within the jerk limit J, and J h^3 / 4 where the velocities are central differences of the
    positions (a coordinated follower), the bound taken here, and 1e-8 (rad or m) for a trajectory resampled by
    interpolation (`Trajectory.scale`)."""
    import morvek

    assert type(trajectory) is morvek.Trajectory, trajectory
    times, positions = trajectory.times, trajectory.positions
    velocities, accelerations = trajectory.velocities, trajectory.accelerations
    for index, point in ((0, start), (-1, goal)):
        if point is None:
            continue
        if isinstance(point, morvek.Waypoint):
            dof = len(point.position)
            expected = (list(point.position), list(point.velocity) or [0.0] * dof,
                        list(point.acceleration) or [0.0] * dof)
            assert (positions[index], velocities[index], accelerations[index]) == expected, (index, expected)
        else:
            assert positions[index] == list(point), (index, positions[index], point)
    max_acceleration, max_jerk = robot.max_acceleration, robot.max_jerk
    for k in range(1, len(times)):
        h = times[k] - times[k - 1]
        assert h > 0, ("the time stands still", k)
        for j, (a, jerk) in enumerate(zip(max_acceleration, max_jerk)):
            dv = velocities[k][j] - velocities[k - 1][j]
            off = positions[k][j] - positions[k - 1][j] - (velocities[k][j] + velocities[k - 1][j]) * h / 2
            assert abs(dv) <= a * h * (1 + 1e-6) + 1e-9, ("velocity jump", k, j, dv, a * h)
            assert abs(off) <= jerk * h ** 3 / 4 * (1 + 1e-6) + 1e-8, ("position off the mean velocity", k, j, off)


def f32(value):
    """The nearest single-precision value, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def run_python(code, env=None, interpreter=sys.executable, cwd=None, text=True):
    """Runs `code` (dedented) in a new interpreter and returns the completed process.

    `env` is applied over this process's environment; a value of None removes
    that variable.
    """
    full_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    return subprocess.run([interpreter, "-c", textwrap.dedent(code)], capture_output=True, text=text, timeout=60,
                          env=full_env, cwd=cwd)


def load_in_child(build_dir, call, path, memory_mb=2048, cpu_seconds=30):
    """Runs `call` (Python text such as "morvek.MeshFile(path)") on `path` in a capped child (`run_capped`) with a
    CPU time limit too, and returns the last line of the MorvekError it raised ("loaded" when it raised none).

    A crash, a hang or a blow-up fails the assertion on the child's exit.
    """
    result = run_capped(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_CPU, ({cpu_seconds}, {cpu_seconds}))
        sys.path.insert(0, {str(build_dir)!r})
        import morvek
        from morvek import robots
        path = {str(path)!r}
        try:
            {call}
            print("loaded")
        except morvek.MorvekError as e:
            print(str(e).splitlines()[-1].strip())
    """, memory_mb, timeout=4 * cpu_seconds)
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    return result.stdout.strip()


def openings(path, action):
    """Runs `action()` and returns its result and how many times `path` was opened meanwhile, counted by the
    kernel (inotify)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_NONBLOCK)
    # IN_OPEN and IN_CLOSE_NOWRITE: alternating, so that no two events are coalesced.
    assert watch >= 0 and libc.inotify_add_watch(watch, bytes(path), 0x20 | 0x10) >= 0
    try:
        result = action()
        try:
            events = os.read(watch, 1 << 16)
        except BlockingIOError:
            events = b""
    finally:
        os.close(watch)
    masks = [struct.unpack_from("<iIII", events, at)[1] for at in range(0, len(events), 16)]
    return result, masks.count(0x20)


def memory_cap(memory_mib, env=None, asan_options=""):
    """The environment (`env`, by default this process's) and the `preexec_fn` that keep a child process
    within `memory_mib` MiB.

    The cap is on the address space; under the sanitizers, which reserve far more address space than they
    use, it is on the resident size instead (the sanitizer ends the process past it), with `asan_options`
    added to the sanitizer's options.
    """
    import resource

    env = dict(os.environ if env is None else env)
    if os.environ.get("MORVEK_SANITIZED"):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=%d" % memory_mib + asan_options
        return env, None

    def preexec():
        resource.setrlimit(resource.RLIMIT_AS, (memory_mib << 20, memory_mib << 20))

    return env, preexec


def run_capped(code, memory_mib, timeout=120, asan_options=""):
    """Runs `code` (dedented) in a new interpreter that may take at most `memory_mib` MiB (`memory_cap`, with
    `asan_options`) and `timeout` seconds, and returns the completed process (a child killed at its time limit
    raises TimeoutExpired)."""
    full_env, preexec = memory_cap(memory_mib, asan_options=asan_options)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=full_env, preexec_fn=preexec)


def refusal_in_capped_child(call, memory_mib, timeout=120):
    """Runs the Python expression `call` (morvek imported from this process's build) in a capped child
    (`run_capped`) and returns the last line of the MorvekError it raised; fails when it raised none."""
    import morvek

    result = run_capped(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(morvek.__file__)!r})
        import morvek
        try:
            {call}
        except morvek.MorvekError as e:
            print(type(e).__name__, str(e).strip().splitlines()[-1].strip())
    """, memory_mib, timeout)
    assert result.returncode == 0 and result.stdout, (result.stdout, result.stderr)
    return result.stdout.strip()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

"""FutureExpectedTrajectory: blocking on and awaiting the result of an asynchronous plan."""
import ast
import asyncio
import gc
import threading
import time

import pytest

import morvek
from helpers import UR5E_GOAL, UR5E_START, block_straight_segment, run_capped, run_python
from morvek import FutureExpectedTrajectory, Planner, PlanningError, Trajectory

SELF = "self: morvek.FutureExpectedTrajectory"
RESULT = "Expected[morvek.Trajectory, morvek.PlanningError]"

TEXTS = [
    (FutureExpectedTrajectory.__doc__, None),
    (FutureExpectedTrajectory.get.__doc__, "get(%s) -> %s\n" % (SELF, RESULT)),
    (FutureExpectedTrajectory.wait.__doc__, "wait(%s) -> None\n" % SELF),
    (FutureExpectedTrajectory.__await__.__doc__, "__await__(%s) -> morvek.FutureExpectedTrajectory\n" % SELF),
    (FutureExpectedTrajectory.__next__.__doc__, "__next__(%s) -> None\n" % SELF),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registration():
    names = list(vars(morvek))
    assert names[names.index("Trajectory"):names.index("PathCommand") + 1] == [
        "Trajectory", "FutureExpectedTrajectory", "PathCommand"]
    assert [n for n in vars(FutureExpectedTrajectory) if n in ("get", "wait", "__await__", "__next__")] == [
        "get", "wait", "__await__", "__next__"]
    assert "__iter__" not in vars(FutureExpectedTrajectory)


def test_no_constructor_and_no_iteration(env):
    with pytest.raises(TypeError):
        FutureExpectedTrajectory()
    future = Planner(env).plan_async([0.0], [0.0])
    with pytest.raises(TypeError):
        iter(future)


START, GOAL = UR5E_START, UR5E_GOAL


@pytest.fixture
def planner(seeded_planner):
    return seeded_planner


def make_slow(planner, env, arm):
    """Plans that take at least half a second: the straight segment is blocked, and the minimum budget is
    spent improving the path found around the obstacle."""
    block_straight_segment(env, arm)
    planner.min_calculation_duration = 500.0
    planner.perturbation_scale_change = 1.0  # the steps never shrink to nothing before the minimum is spent
    planner.max_calculation_duration = 60000.0
    return planner


@pytest.fixture
def slow(planner, env, arm):
    return make_slow(planner, env, arm)


def same(a, b):
    return a.positions == b.positions and a.times == b.times and a.duration == b.duration


def test_get_returns_new_equal_results(planner):
    future = planner.plan_async(START, GOAL)
    first, second = future.get(), future.get()
    assert type(first) is Trajectory and first is not second and same(first, second)
    assert first.positions[0] == pytest.approx(START) and first.positions[-1] == pytest.approx(GOAL)
    first.id = "changed"
    assert future.get().id == ""


def test_planning_failure_arrives_as_a_value(planner):
    future = planner.plan_async([0.0, 0.0], GOAL)
    assert future.wait() is None
    error = future.get()
    assert type(error) is PlanningError and error == PlanningError.DegreesOfFreedom
    assert future.get() is not error
    with pytest.raises(StopIteration) as info:
        future.__next__()
    assert info.value.value == PlanningError.DegreesOfFreedom


def test_next_polls_without_blocking(slow):
    future = slow.plan_async(START, GOAL)
    # The plan takes half a second at least: these polls all come before it ends.
    assert [future.__next__() for _ in range(3)] == [None, None, None]
    future.wait()
    stops = []
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            future.__next__()
        stops.append(info.value.value)
    assert type(stops[0]) is Trajectory and stops[0] is not stops[1] and same(stops[0], stops[1])
    assert same(stops[0], future.get())


def test_await_handles_share_the_state(slow):
    future = slow.plan_async(START, GOAL)
    a, b = future.__await__(), future.__await__()
    assert type(a) is FutureExpectedTrajectory and a is not b and a is not future
    assert a.__next__() is None and b.__next__() is None
    b.wait()
    for handle in (a, future):
        with pytest.raises(StopIteration):
            handle.__next__()
    assert same(a.get(), b.get())


def test_awaited_in_asyncio_while_another_task_runs(slow):
    async def main():
        ticks = 0
        stop = False

        async def ticker():
            nonlocal ticks
            while not stop:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.get_running_loop().create_task(ticker())
        future = slow.plan_async(START, GOAL)
        result = await future
        again = await future
        stop = True
        await task
        return result, again, ticks, future

    result, again, ticks, future = asyncio.run(main())
    assert type(result) is Trajectory and result is not again and same(result, again)
    assert same(result, future.get())
    # The loop went on while the plan ran (half a second at least).
    assert ticks > 10


def test_awaiting_a_failure_gives_the_planning_error(planner):
    async def main():
        return await planner.plan_async([0.0], GOAL)

    assert asyncio.run(main()) == PlanningError.DegreesOfFreedom


def ready(future):
    try:
        return future.__next__() is not None
    except StopIteration:
        return True


def test_deleting_a_planner_with_queued_plans_neither_waits_nor_loses_results(env, arm):
    planner = make_slow(Planner(env, 0.01), env, arm)
    futures = [planner.plan_async(START, GOAL) for _ in range(6)]  # three seconds of plans at least
    ticks = 0
    stop = False

    def ticker():
        nonlocal ticks
        while not stop:
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    del planner  # the last reference
    gc.collect()
    # Gone at once: the last plan, queued behind five others, has not even started.
    assert futures[-1].__next__() is None
    seen = ticks
    while not ready(futures[-1]):  # polling, this thread leaves the interpreter lock to the other
        time.sleep(0.01)
    stop = True
    thread.join()
    assert ticks > seen  # the other thread ran while the plans went on after the planner
    results = [future.get() for future in futures]
    assert all(type(result) is Trajectory for result in results)
    assert all(r.positions[0] == pytest.approx(START) and r.positions[-1] == pytest.approx(GOAL) for r in results)


@pytest.mark.parametrize("planner_of_the_child", ["new", "inherited"])
def test_plan_async_in_a_forked_child(build_dir, planner_of_the_child):
    # A child made by fork() has none of the parent's threads: its pool is its own.
    result = run_python(f"""
        import multiprocessing, sys
        sys.path.insert(0, {build_dir!r})
        import morvek
        env = morvek.Environment(morvek.robots.UniversalUR5e())
        inherited = morvek.Planner(env)
        assert type(inherited.plan_async({START!r}, {GOAL!r}).get()) is morvek.Trajectory

        def child(results):
            planner = inherited if {planner_of_the_child!r} == "inherited" else morvek.Planner(env)
            results.put([type(planner.plan_async({START!r}, {GOAL!r}).get()).__name__ for _ in range(2)])

        context = multiprocessing.get_context("fork")
        results = context.Queue()
        process = context.Process(target=child, args=(results,), daemon=True)
        process.start()
        print(results.get(timeout=45))
        process.join(10)
        print(process.exitcode, type(inherited.plan_async({START!r}, {GOAL!r}).get()).__name__)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == ["['Trajectory', 'Trajectory']", "0 Trajectory"]


# What a forked child does first with the futures of plans still queued in the parent at the fork (and with
# their planner): whatever it is, the child's pool takes those plans over and nothing waits for ever.
FIRST_USE_IN_THE_CHILD = {
    "get": "[type(f.get()).__name__ for f in futures]",
    "wait": "[f.wait() for f in futures] and [type(f.get()).__name__ for f in futures]",
    "await": "[type(asyncio.run(awaited(f))).__name__ for f in futures]",
    "plan_async on their planner": "[type(planner.plan_async(START, GOAL).get()).__name__] + "
                                   "[type(f.get()).__name__ for f in futures]",
    "plan on their planner": "[type(planner.plan(START, GOAL)).__name__] + [type(f.get()).__name__ for f in futures]",
}


@pytest.mark.parametrize("first_use", FIRST_USE_IN_THE_CHILD)
def test_plans_queued_at_a_fork_finish_in_the_child(build_dir, first_use):
    result = run_capped(f"""
        import asyncio, os, signal, sys
        sys.path.insert(0, {build_dir!r})
        import morvek
        START, GOAL = {START!r}, {GOAL!r}
        arm = morvek.robots.UniversalUR5e()
        env = morvek.Environment(arm)
        env.add_obstacle(morvek.Box(0.15, 0.15, 0.15), arm.calculate_tcp([(a + b) / 2 for a, b in zip(START, GOAL)]))
        planner = morvek.Planner(env, 0.01)
        planner.min_calculation_duration = 200.0  # the first plan runs at the fork, the others wait in the queue
        planner.perturbation_scale_change = 1.0
        futures = [planner.plan_async(START, GOAL) for _ in range(3)]

        async def awaited(future):
            return await future

        pid = os.fork()
        if pid == 0:
            signal.alarm(40)  # a child that waits for ever ends here, with SIGALRM
            print({FIRST_USE_IN_THE_CHILD[first_use]}, flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(status, [type(f.get()).__name__ for f in futures])
    """, 2048, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]
    child, parent = result.stdout.splitlines()
    assert set(ast.literal_eval(child)) == {"Trajectory"} and len(ast.literal_eval(child)) >= 3, child
    assert parent == "0 ['Trajectory', 'Trajectory', 'Trajectory']"

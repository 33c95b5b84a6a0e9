"""Sampler: draws bit-exact with MT19937 and the uniform distribution on [0, 1)."""
import math
import re

import pytest

import morvek
from morvek import (CartesianRegion, CartesianRegionBound, CartesianWaypoint, Frame, MorvekError, Region, Sampler,
                    Waypoint)


class Mt19937:
    """The published 32-bit Mersenne Twister, seeded with one word."""

    def __init__(self, seed):
        self.state = [seed % 2 ** 32]
        for i in range(1, 624):
            prev = self.state[-1]
            self.state.append((1812433253 * (prev ^ (prev >> 30)) + i) % 2 ** 32)
        self.index = 624

    def __call__(self):
        if self.index == 624:
            s = self.state
            for i in range(624):
                y = (s[i] & 0x80000000) | (s[(i + 1) % 624] & 0x7FFFFFFF)
                s[i] = s[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.state[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def draw(self, low, high):
        g1 = float(self())
        g2 = float(self())
        c = (g1 + g2 * 2.0 ** 32) / 2.0 ** 64
        if c >= 1.0:
            c = 0.9999999999999999
        return (high - low) * c + low


def test_reference_generator_is_the_published_one():
    engine = Mt19937(5489)
    for _ in range(9999):
        engine()
    assert engine() == 4123659995  # the 10000th output for the default seed


def bits(values):
    return [v.hex() for v in values]


@pytest.mark.parametrize("seed", [0, 7, 2 ** 32 - 1, 7 + 2 ** 32, 2 ** 64 - 1])
def test_joint_samples_are_bit_exact(seed):
    region = Region([-1.0, 0.0, 2.0], [1.0, 1e-9, 2.0])
    region.min_velocity, region.max_velocity = [-0.5] * 3, [0.5] * 3
    region.min_acceleration, region.max_acceleration = [-3.0] * 3, [3.0] * 3
    sampler, reference = Sampler(seed), Mt19937(seed)
    for _ in range(3):
        w = sampler.sample(region)
        expected = [[], [], []]
        for i in range(3):
            expected[0].append(reference.draw(region.min_position[i], region.max_position[i]))
            expected[1].append(reference.draw(-0.5, 0.5))
            expected[2].append(reference.draw(-3.0, 3.0))
        assert [bits(w.position), bits(w.velocity), bits(w.acceleration)] == [bits(e) for e in expected]
        assert w.position[2] == 2.0 and all(-3.0 <= a <= 3.0 for a in w.acceleration)
        assert (w.name, w.origin.matrix) == ("", Frame().matrix)


def test_cartesian_samples_are_bit_exact():
    b = CartesianRegionBound
    region = CartesianRegion(b(0, 0, 0, 0, 0), b(1, 2, 3, 1, 0.5), b(-1, -1, -1, -1, -1), b(1, 1, 1, 1, 1),
                             b(0, 0, 0), b(0, 0, 0), [0.1, 0.2])
    region.origin = Frame(x=1, c=0.5)
    sampler, reference = Sampler(11), Mt19937(11)
    w = sampler.sample(region)
    poses = []
    for low, high in ((region.min_position, region.max_position), (region.min_velocity, region.max_velocity),
                      (region.min_acceleration, region.max_acceleration)):
        x, y, z, gamma, alpha = (reference.draw(getattr(low, k), getattr(high, k))
                                 for k in ("x", "y", "z", "gamma", "alpha"))
        poses.append(Frame(x=x, y=y, z=z, a=alpha * math.sin(gamma), b=alpha * math.cos(gamma), c=gamma))
    assert bits(w.position.matrix) == bits((region.origin * poses[0]).matrix)
    assert bits(w.velocity.matrix) == bits(poses[1].matrix)
    assert w.acceleration.matrix == Frame().matrix and w.reference_config == [0.1, 0.2]
    assert isinstance(w, CartesianWaypoint)
    # 30 engine outputs per Cartesian sample: both stay in step.
    assert sampler.sample(Region([0.0], [1.0])).position == [reference.draw(0.0, 1.0)]


def test_seeds_modulo_two_to_the_32_and_refused_seeds():
    region = Region([0.0] * 4, [1.0] * 4)
    assert Sampler(7).sample(region).position == Sampler(7 + 2 ** 32).sample(region).position
    assert Sampler().sample(region).position != Sampler().sample(region).position
    for bad in (-1, 1.5, 2 ** 64, "7"):
        with pytest.raises(TypeError):
            Sampler(bad)
    with pytest.raises(TypeError):
        Sampler(1).sample(None)
    with pytest.raises(TypeError):
        Sampler(1).sample(Waypoint([0.0]))


def test_empty_region_and_free_bounds():
    sampler, reference = Sampler(3), Sampler(3)
    w = sampler.sample(Region([], []))
    assert (w.position, w.velocity, w.acceleration) == ([], [], [])
    # Velocity and acceleration bounds left empty are zeros; the draws are still made.
    assert sampler.sample(Region([0.0], [1.0])).velocity == [0.0]
    full = Region([0.0], [1.0])
    full.min_velocity = full.max_velocity = full.min_acceleration = full.max_acceleration = [0.0]
    assert reference.sample(full).position == Sampler(3).sample(Region([0.0], [1.0])).position


@pytest.mark.parametrize("field, value, message", [
    ("max_position", [1.0], "max_position holds 1 values, min_position 2."),
    ("max_position", [], "max_position holds 0 values, min_position 2."),
    ("min_velocity", [0.0, 0.0, 0.0], "min_velocity holds 3 values, min_position 2."),
    ("max_acceleration", [1.0], "max_acceleration holds 1 values, min_position 2."),
])
def test_lists_of_unequal_length_are_refused_without_drawing(field, value, message):
    region = Region([0.0, 0.0], [1.0, 1.0])
    setattr(region, field, value)
    sampler = Sampler(5)
    with pytest.raises(MorvekError, match="Cannot sample the region: " + message):
        sampler.sample(region)
    assert sampler.sample(Region([0.0], [1.0])).position == Sampler(5).sample(Region([0.0], [1.0])).position


# --- inputs whose result could not be finite or meaningful ------------------------------------

def region_with(**bounds):
    region = Region([0.0, 0.0], [1.0, 1.0])
    for field, value in bounds.items():
        setattr(region, field, value)
    return region


def cartesian_region(low, high):
    b = CartesianRegionBound
    return CartesianRegion(b(*low), b(*high))


BOUNDS = "Cannot sample the region: the bounds of "
ROBOTS = morvek.robots
FANUCS = [ROBOTS.FanucCRX30iA, ROBOTS.FanucLR10iA10, ROBOTS.FanucLRMate200iD7L, ROBOTS.FanucM20iB25,
          ROBOTS.FanucM20iD25, ROBOTS.FanucM710iC45M, ROBOTS.FanucM710iC50]
KINOVA_Q = [0.3, 0.5, 0.2, 1.0, 0.1, 0.4, 0.2]


def kinova_ik(reference):
    arm = ROBOTS.KinovaGen37DoF()
    return arm.inverse_kinematics(arm.calculate_tcp(KINOVA_Q), reference)


# (what, call, error text); each call once answered NaN, infinity, None or a value outside its bounds.
MEANINGLESS = [
    ("infinite-region", lambda: Sampler(1).sample(Region([-math.inf], [math.inf])),
     BOUNDS + "the position of joint 0 are [-inf, inf]"),
    ("inverted-region", lambda: Sampler(1).sample(Region([5.0], [1.0])), BOUNDS + "the position of joint 0 are [5, 1]"),
    ("wider-than-doubles", lambda: Sampler(1).sample(Region([-1e308], [1e308])),
     BOUNDS + "the position of joint 0 are [-1e+308, 1e+308]"),
    ("nan-velocity", lambda: Sampler(1).sample(region_with(max_velocity=[1.0, math.nan])),
     BOUNDS + "the velocity of joint 1 are [0, nan]"),
    ("inverted-acceleration", lambda: Sampler(1).sample(region_with(min_acceleration=[0.0, 2.0])),
     BOUNDS + "the acceleration of joint 1 are [2, 0]"),
    ("cartesian-infinite", lambda: Sampler(1).sample(cartesian_region((0, 0, -math.inf), (1, 1, 1))),
     BOUNDS + "the position z are [-inf, 1]"),
    ("cartesian-inverted", lambda: Sampler(1).sample(cartesian_region((0, 0, 0, 1.0), (1, 1, 1, 0.5))),
     BOUNDS + "the position gamma are [1, 0.5]"),
    ("path-length", lambda: morvek.Path.from_waypoints([Frame(x=1e308), Frame(x=-1e308)]),
     "The waypoints of a path lie too far apart: its length is not finite."),
    ("path-length-sum", lambda: morvek.Path.from_waypoints([Frame(x=-1e308), Frame(), Frame(x=1e308), Frame()]),
     "The waypoints of a path lie too far apart: its length is not finite."),
    ("tcp-speed", lambda: ROBOTS.UniversalUR5e().calculate_tcp_speed([0.0] * 6, [1e308] * 6),
     "Joint velocity is too large: the TCP speed is not finite."),
    *[("coupling-" + model.__name__, lambda model=model: model().calculate_tcp([1e308] * 6),
       "The joint position is too large: the coupled joint's value is not finite.") for model in FANUCS],
    ("kinova-reference", lambda: kinova_ik([1e10] * 7),
     "Reference configuration value 0 lies beyond 1e6 rad, where whole turns lose precision."),
]


@pytest.mark.parametrize("call, text", [m[1:] for m in MEANINGLESS], ids=[m[0] for m in MEANINGLESS])
def test_inputs_without_a_meaningful_result_are_refused(call, text):
    with pytest.raises(MorvekError, match=re.escape(text)):
        call()


def test_nearby_valid_inputs_still_work():
    assert 1.0 <= Sampler(1).sample(Region([1.0], [5.0])).position[0] <= 5.0
    assert Sampler(1).sample(Region([2.0], [2.0])).position == [2.0]
    assert FANUCS[0]().calculate_tcp([1e307] * 6) is not None
    assert kinova_ik([1e5, 0.5, 1e5, 1.0, 1e5, 0.4, 1e5]) is not None  # far references that keep precision

"""Tests of tessaryn.data.helpers: data classes to plain containers and back."""

import collections
import dataclasses
import typing

import numpy as np
import pytest

from _support import run_python
from tessaryn.data import helpers as h


# ---------------------------------------------------------------- dataclasses


@dataclasses.dataclass
class Leaf:
    x: int = 0
    y: str = "a"


@dataclasses.dataclass
class Tree:
    leaf: Leaf = None
    leaves: typing.List[Leaf] = None
    by_name: dict = None
    arr: np.ndarray = None


@dataclasses.dataclass
class Hooked:
    a: int = 1
    inner: Leaf = dataclasses.field(default_factory=Leaf)

    def dict_factory(self, pairs):
        return ("hooked", pairs)


def test_dataclass_to_dict_nested_containers():
    arr = np.arange(3)
    obj = Tree(Leaf(1, "p"), [Leaf(2, "q")], {"k": Leaf(3, "r")}, arr)
    out = h.dataclass_to_dict(obj)
    assert out["leaf"] == {"x": 1, "y": "p"}
    assert out["leaves"] == [{"x": 2, "y": "q"}]
    assert out["by_name"] == {"k": {"x": 3, "y": "r"}}
    assert list(out) == ["leaf", "leaves", "by_name", "arr"]
    assert list(out["leaf"]) == ["x", "y"]
    # anything else is deep-copied: the caller's array is not shared
    assert out["arr"] is not arr
    arr[0] = 99
    assert out["arr"][0] == 0


def test_dataclass_to_dict_custom_factory_reaches_nested_objects():
    out = h.dataclass_to_dict(Tree(Leaf(1)), dict_factory=lambda pairs: pairs)
    assert out[0] == ("leaf", [("x", 1), ("y", "a")])


def test_dataclass_to_dict_hook_is_per_object():
    out = h.dataclass_to_dict(Hooked(5, Leaf(2)))
    assert out == ("hooked", [("a", 5), ("inner", {"x": 2, "y": "a"})])


def test_dataclass_to_dict_hook_lookup_error_counts_as_absent():
    @dataclasses.dataclass
    class Odd:
        a: int = 1

        @property
        def dict_factory(self):
            raise RuntimeError("no hook here")

    assert h.dataclass_to_dict(Odd()) == {"a": 1}


def test_dataclass_to_dict_errors_pass_through():
    def factory(pairs):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        h.dataclass_to_dict(Leaf(), factory)

    class BadItems(dict):
        def items(self):
            return [(1, 2, 3)]

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        h.dataclass_to_dict(BadItems(a=1))


NT1 = collections.namedtuple("NT1", "a")
NT2 = collections.namedtuple("NT2", "a b")


class MyTuple(tuple):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (NT1(Leaf(1)), NT1({"x": 1, "y": "a"})),
        (NT2(1, Leaf(2)), NT2(1, {"x": 2, "y": "a"})),  # two fields: rebuilt positionally
        (MyTuple([Leaf(1), 2]), MyTuple([{"x": 1, "y": "a"}, 2])),
        ((1, [Leaf(3)]), (1, [{"x": 3, "y": "a"}])),
        (collections.OrderedDict([(2, Leaf(1)), (1, 0)]), collections.OrderedDict([(2, {"x": 1, "y": "a"}), (1, 0)])),
    ],
    ids=["namedtuple1", "namedtuple2", "tuple-subclass", "tuple", "ordereddict"],
)
def test_dataclass_to_dict_rebuilds_container_classes(value, expected):
    out = h.dataclass_to_dict(value)
    assert type(out) is type(expected)
    assert out == expected


def test_dataclass_to_dict_defaultdict_keeps_its_factory():
    d = collections.defaultdict(list, {"a": [Leaf(1)]})
    out = h.dataclass_to_dict(d)
    assert type(out) is collections.defaultdict
    assert out.default_factory is list
    assert out == {"a": [{"x": 1, "y": "a"}]}


def test_dataclass_to_dict_scalars_and_copies():
    s = "text"
    assert h.dataclass_to_dict(s) is s
    st = {1, 2}
    out = h.dataclass_to_dict(st)
    assert out == st and out is not st


_DEEP_NESTING = """
import dataclasses, sys, threading, typing
from tessaryn.data import helpers as h

@dataclasses.dataclass
class Node:
    kids: list = None

# a record list of records: dicts_to_dataclasses recurses through it
Node.__dataclass_fields__["kids"].type = typing.List[Node]

def nested(kind, n):
    v = None if kind == "record" else []
    for _ in range(n):
        if kind == "list":
            v = [v]
        elif kind == "tuple":
            v = (v,)
        elif kind == "dict":
            v = {"k": v}
        elif kind == "record":
            v = Node([v] if v is not None else None)
        elif kind == "record dicts":
            v = [{"kids": v}] if v else [{}]
    return Node(v) if kind == "record dicts" else v

out = []
def run():
    for kind, fn in [("list", h.dataclass_to_dict), ("tuple", h.dataclass_to_dict),
                     ("dict", h.dataclass_to_dict), ("record", h.dataclass_to_dict),
                     ("record dicts", h.dicts_to_dataclasses)]:
        try:
            fn(nested(kind, 100000))
            out.append("done")
        except RecursionError:
            out.append("recursion")

threading.stack_size(int(sys.argv[1]) * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(" ".join(out))
"""


# A nesting level costs more C stack than a Python frame: deep input must end
# in RecursionError, also on a thread with a small stack, never in a crash.
@pytest.mark.parametrize("stack_kib", [256, 512, 8192])
def test_deep_nesting_raises_recursion_error(stack_kib):
    r = run_python(_DEEP_NESTING, str(stack_kib))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["recursion"] * 5


@dataclasses.dataclass
class Holder:
    one: Leaf = None
    many: typing.List[Leaf] = None
    maybe: typing.Optional[Leaf] = None
    maybe_new: Leaf | None = None
    maybe_list: typing.Optional[typing.List[Leaf]] = None
    either: typing.Union[Leaf, int] = None
    other: int = 0


def test_dicts_to_dataclasses_converts_in_place():
    inst = Holder(one={"x": 1, "y": {"nested": "dict"}}, many=[{"x": 2}, {"x": 3}])
    out = h.dicts_to_dataclasses(inst)
    assert out is inst
    assert inst.one == Leaf(1, {"nested": "dict"})  # not converted further
    assert inst.many == [Leaf(2), Leaf(3)]


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("maybe", {"x": 4}, Leaf(4)),
        ("maybe_new", {"x": 5}, Leaf(5)),
        ("maybe", Leaf(6), Leaf(6)),
        ("maybe", None, None),
        ("maybe", [{"x": 8}], [Leaf(8)]),  # first type argument is a data class
        ("either", [{"x": 9}], [Leaf(9)]),
        ("maybe_list", [{"x": 7}], [{"x": 7}]),  # first type argument is a list type
    ],
)
def test_dicts_to_dataclasses_union_fields(field, value, expected):
    inst = h.dicts_to_dataclasses(Holder(**{field: value}))
    assert getattr(inst, field) == expected


@pytest.mark.parametrize(
    "kwargs",
    [
        {"many": []},
        {"many": None},
        {"many": [Leaf(1), {"x": 2}]},  # first item already converted
        {"one": None},
        {"one": "not a dict"},
        {"other": 3},
    ],
)
def test_dicts_to_dataclasses_leaves_fields_unchanged(kwargs):
    inst = Holder(**kwargs)
    before = [getattr(inst, f.name) for f in dataclasses.fields(inst)]
    h.dicts_to_dataclasses(inst)
    after = [getattr(inst, f.name) for f in dataclasses.fields(inst)]
    assert all(a is b for a, b in zip(before, after))


def test_dicts_to_dataclasses_list_elements_converted_all_the_way():
    @dataclasses.dataclass
    class Group:
        members: typing.List[Holder] = None

    g = h.dicts_to_dataclasses(Group([{"one": {"x": 1}}]))
    assert g.members[0].one == Leaf(1)


@pytest.mark.parametrize(
    "inst, exc",
    [
        (Holder(one={"nope": 1}), TypeError),
        (Holder(many=[{"x": 1}, None]), TypeError),
        (object(), TypeError),
    ],
    ids=["unknown-key", "none-element", "not-a-dataclass"],
)
def test_dicts_to_dataclasses_errors(inst, exc):
    with pytest.raises(exc):
        h.dicts_to_dataclasses(inst)


def test_dicts_to_dataclasses_record_list_error_messages():
    with pytest.raises(TypeError, match=r"Leaf\(\) argument after \*\* must be a mapping, not NoneType$"):
        h.dicts_to_dataclasses(Holder(many=[{"x": 1}, None]))
    with pytest.raises(TypeError, match="keywords must be strings"):
        h.dicts_to_dataclasses(Holder(one={1: 2}))


def test_dicts_to_dataclasses_keeps_updates_before_a_failure():
    inst = Holder(one={"x": 1}, many=[{"bad": 1}])
    with pytest.raises(TypeError):
        h.dicts_to_dataclasses(inst)
    assert inst.one == Leaf(1)


def test_dicts_to_dataclasses_frozen_refuses():
    @dataclasses.dataclass(frozen=True)
    class Frozen:
        one: Leaf = None

    with pytest.raises(dataclasses.FrozenInstanceError):
        h.dicts_to_dataclasses(Frozen({"x": 1}))

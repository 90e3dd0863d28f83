"""Module definitions of the tree module: constants, bound names, member order."""
import sys

import pytest

import tessaryn.core.tree.tree as tree_module
from tessaryn.core.tree.tree import CoresetTree, Node, TreeOptimizedFor


def test_constants_and_bound_names():
    assert type(tree_module.DATA_MIX_THRESHOLD_DEFAULT) is float
    assert type(tree_module.MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE) is float
    assert tree_module.utils is sys.modules["tessaryn.core.tree.utils"]
    assert tree_module.unique is sys.modules["tessaryn.core.coreset._base"].unique
    assert tree_module.BUFFER_NODE_ID == "buffer"
    assert CoresetTree.tree_params_cls is tree_module.TreeParams


def test_package_re_exports_the_goals():
    from tessaryn.core.tree import TreeOptimizedFor as reexported

    assert reexported is TreeOptimizedFor
    with pytest.raises(ImportError):
        from tessaryn.core.tree import Missing  # noqa: F401


def test_member_order():
    assert [n for n in vars(TreeOptimizedFor) if not n.startswith("__")] == \
        ["training", "cleaning", "valid_values", "check"]
    own = [n for n in vars(Node) if n in ("to_dict_lists", "__post_init__", "n_represents_total",
                                          "clear", "is_empty", "__str__")]
    assert own == ["to_dict_lists", "__post_init__", "n_represents_total", "clear", "is_empty", "__str__"]
    members = list(vars(CoresetTree))
    assert members[0] == "tree_params_cls" and members[1] == "__init__"
    assert members.index("get_max_level") < members.index("_get_node") < members.index("_compose_coreset_size")


def test_static_methods_need_no_tree_and_setters_exist_where_named():
    assert CoresetTree._compose_coreset_size(None, 5) is None
    assert CoresetTree._is_buffer_node("buffer")
    settable = {n for n, v in vars(CoresetTree).items() if isinstance(v, property) and v.fset}
    assert settable == {"chunk_size", "coreset_size", "is_mutable_coreset_size"}

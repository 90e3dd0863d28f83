"""What loading the tree module defines: the names it binds, in order, and the
member table of CoresetTree (order, kinds, parameter lists)."""
import importlib
import inspect
import pathlib
import shutil
import subprocess
import sysconfig

import pytest

from _support import assert_survived, run_python
import tessaryn.core.tree.tree as tree_module
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node, TreeOptimizedFor

# (bound name, module, attribute of that module or None for the module itself)
IMPORTS = [
    ("copy", "copy", None), ("os", "os", None), ("pathlib", "pathlib", None),
    ("pickle", "pickle", None), ("sys", "sys", None),
    ("dataclass", "dataclasses", "dataclass"),
    ("datetime", "datetime", "datetime"),
    ("time", "time", "time"),
    ("ceil", "math", "ceil"),
    *[(n, "typing", n) for n in ["Tuple", "Union", "Optional", "Iterator", "Type", "Callable", "Any",
                                 "Iterable", "Dict", "List"]],
    ("uuid4", "uuid", "uuid4"),
    ("plt", "matplotlib.pyplot", None),
    ("nx", "networkx", None),
    ("np", "numpy", None),
    ("pd", "pandas", None),
    ("graphviz_layout", "networkx.drawing.nx_pydot", "graphviz_layout"),
    ("check_array", "sklearn.utils", "check_array"),
    ("CoresetSampleParams", "tessaryn.core.types", "CoresetSampleParams"),
    ("CoresetSampleParamsClassification", "tessaryn.core.types", "CoresetSampleParamsClassification"),
    ("utils", "tessaryn.core.tree.utils", None),
    ("ChunkSensitivitiesParams", "tessaryn.core.tree.plimset", "ChunkSensitivitiesParams"),
    ("ChunkNode", "tessaryn.core.tree.plimset", "ChunkNode"),
    ("ChunkLayer", "tessaryn.core.tree.plimset", "ChunkLayer"),
    ("TreeParams", "tessaryn.core.tree.common", "TreeParams"),
    ("ScoringFailCodes", "tessaryn.core.tree.common", "ScoringFailCodes"),
    ("BUFFER_NODE_ID", "tessaryn.core.tree.common", "BUFFER_NODE_ID"),
    ("CoresetRIVEX", "tessaryn.core", "CoresetRIVEX"),
    ("process_features", "tessaryn.core.tree.utils", "process_features"),
    ("evaluate_max_batch_size", "tessaryn.core.tree.utils", "evaluate_max_batch_size"),
    ("to_ndarray", "tessaryn.core.common", "to_ndarray"),
    ("weight_processing", "tessaryn.core.common", "weight_processing"),
    ("CoresetBase", "tessaryn.core.coreset._base", "CoresetBase"),
    ("unique", "tessaryn.core.coreset._base", "unique"),
    ("fairness_policy_adaptor_cleaning", "tessaryn.core.coreset.common", "fairness_policy_adaptor_cleaning"),
    ("is_int", "tessaryn.core.coreset.common", "is_int"),
    ("is_percent", "tessaryn.core.coreset.common", "is_percent"),
    *[(n, "tessaryn.core.vexil", n) for n in ["delete_and_shift", "expand_and_select",
                                              "filter_missing_and_inf", "isin_select"]],
    ("CoresetLG", "tessaryn.core.coreset.coreset_lg", "CoresetLG"),
    ("align_arrays_by_key", "tessaryn.core.helpers", "align_arrays_by_key"),
    ("TessarynConfiguration", "tessaryn.configuration", "TessarynConfiguration"),
    ("Dataset", "tessaryn.data.common", "Dataset"),
    ("DataAutoProcessor", "tessaryn.data.fennic", "DataAutoProcessor"),
    ("_update_n_represents", "tessaryn.data.helpers", "_update_n_represents"),
    ("DataManagerT", "tessaryn.data.manager", "DataManagerT"),
    ("add_telemetry_attribute", "tessaryn.utils", "add_telemetry_attribute"),
    ("user_warning", "tessaryn.utils", "user_warning"),
    ("ThreadPoolManager", "tessaryn.common", "ThreadPoolManager"),
]
# Names whose providers do not offer them yet.
PENDING = {"to_ndarray", "weight_processing", "add_telemetry_attribute"}
DEFINED = ["DATA_MIX_THRESHOLD_DEFAULT", "MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE", "TreeOptimizedFor",
           "Node", "CoresetTree"]

# CoresetTree in declaration order: (name, kind, parameters).  Kinds: attr,
# method, static, property (read-only), setter (property with a setter).
MEMBERS = [
    ("tree_params_cls", "attr", None),
    ("__init__", "method", None),
    ("_init_chunks_layer", "method", "(self)"),
    ("_remove", "method", "(self, indexes)"),
    ("get_params", "method", "(self)"),
    ("is_mutable_coreset_size", "setter", None),
    ("n_features", "property", None),
    ("n_instances", "property", None),
    ("n_classes", "property", None),
    ("optimized_for", "property", None),
    ("save_all", "property", None),
    ("max_memory_gb", "property", None),
    ("chunk_size", "setter", None),
    ("is_simple_chunk_size", "method", "(self)"),
    ("model_train_function", "property", None),
    ("model_train_function_params", "property", None),
    ("num_cores", "property", None),
    ("leaf_factor", "property", None),
    ("coreset_size", "setter", None),
    ("class_size", "property", None),
    ("is_optimized_for_cleaning", "property", None),
    ("is_optimized_for_training", "property", None),
    ("fair", "property", None),
    ("buffer", "property", None),
    ("is_classification", "property", None),
    ("get_buffer_size", "method", "(self)"),
    ("is_empty", "method", "(self)"),
    ("get_tree_data", "method", "(self, level=None, allow_pickle=True)"),
    ("get_max_level", "method", "(self)"),
    ("_load_tree_data", "method", "(self, data, *, allow_pickle=False)"),
    ("_get_node", "method", "(self, level, index, root_zero)"),
    ("_is_buffer_node", "static", "(node_id)"),
    ("_init_n_represents", "method", "(self)"),
    ("_add_n_represents", "static", "(n_rep1, n_rep2)"),
    ("_divide_n_represents", "static", "(n_rep, denominator)"),
    ("get_tree_sum_build_indexes", "method", "(self, level=0)"),
    ("_reset_tree", "method", "(self)"),
    ("_read_data", "method", "(self)"),
    ("_update_chunks_params", "method", "(self, chunk_size, coreset_size)"),
    ("add_buffer_node", "method", "(self, chunk_node, coreset=None, random_sample_indexes=None)"),
    ("add_leaf", "method", "(self, chunk_node, coreset=None, random_sample_indexes=None, leaf_index=None)"),
    ("_build", "method", "(self, datasets=None)"),
    ("_run_build_telemetry", "method", "(self)"),
    ("_print_removed_features", "method", "(self)"),
    ("finish_build", "method", "(self, tree_build_params=None, missing_removed_stats='0%', missing_cols_stats='')"),
    ("update_build_params", "method", "(self)"),
    ("build", "method", "(self, datasets=None)"),
    ("partial_build", "method", "(self, datasets=None)"),
    ("get_by_index", "method", "(self, ind, *arrays, with_props=False, with_removed=False)"),
    ("_get_by_index", "method", "(self, ind, *arrays, with_props=False, with_removed=False)"),
    ("_get_by_nodes", "method", "(self, nodes, with_props=False)"),
    ("_init_coreset", "method", "(self)"),
    ("_build_coreset", "method", "(self, X, y, w=None, new_state=None, coreset_size=None, coreset=None, "
                                 "keep_selected_only=False, is_buffer=False, is_leaf=False, n_represents=None, "
                                 "children_nodes=None)"),
    ("_rebuild_coreset", "method", "(self, coreset, X, y, w=None, new_state=None, *, coreset_size=None, "
                                   "idxs_removed, is_buffer=False, is_leaf=False, n_represents=None, "
                                   "**sample_kwargs)"),
    ("_train_node_model", "method", "(self, X_full, y_full, w_coreset, coreset_indices_mask)"),
    ("_create_leaf_node", "method", "(self, dataset, coreset=None, node_id=None, chunk_node_id=None, "
                                    "random_sample_indexes=None)"),
    ("_create_father_node", "method", "(self, father_level, fs_idx)"),
    ("_update_tree", "method", "(self, add_empty=False)"),
    ("_all_my_sons", "method", "(self, level, fs_idx)"),
    ("_coreset_it", "method", "(self, ind, X, y, w=None, props=None, chunk_node=None, node_id=None, "
                              "chunk_node_id=None, is_leaf=False, is_buffer=False, n_represents=None, "
                              "coreset_size=None, children_nodes=None)"),
    ("_compute_node_statistics", "method", "(self, node, X, props, children_nodes, is_leaf)"),
    ("_add_node_data_to_cache", "method", "(self, node_id, ind, X, y, w, indices, props)"),
    ("_remove_node_data_from_cache", "method", "(self, node_id)"),
    ("_get_node_data_from_cache", "method", "(self, node_id, remove=True)"),
    ("_clear_node_data_cache", "method", "(self)"),
    ("is_dirty", "method", "(self)"),
    ("_get_parent", "method", "(self, level_idx, node_idx, as_idx=False)"),
    ("get_children", "method", "(self, level, node_idx, root_zero=False, as_idx=False)"),
    ("_where_is_node", "method", "(self, node_id, root_zero=False)"),
    ("_get_actual_levels_for_update", "method", "(self, force_sensitivity_recalc, force_resample_all)"),
    ("_process_node_resampling", "method", "(self, node, new_indexes, new_weights, force_resample_all=False, "
                                           "build_indexes=None, X=None, y=None, children=None, is_root=False)"),
    ("remove_samples", "method", "(self, indices, force_resample_all, force_sensitivity_recalc, force_do_nothing)"),
    ("remove_nodes", "method", "(self, node_idxs)"),
    ("_mark_parents_dirty_recursive", "method", "(self, node_idx)"),
    ("resolve_tree", "method", "(self)"),
    ("_recompute_parents_after_node_removal", "method", "(self)"),
    ("_get_nodes_to_prune_after_removal", "method", "(self, heads_idxs, level_idx)"),
    ("_prune_nodes", "method", "(self, node_idxs)"),
    ("_analyze_full_children", "method", "(self, level_idx, node_idx, root_zero=False)"),
    ("_remove_empty_levels", "method", "(self)"),
    ("_replace", "method", "(self, indices, X=None, y=None)"),
    ("_update", "method", "(self, force_resample_all, force_sensitivity_recalc, force_do_nothing=False, "
                          "update_leaves=True)"),
    ("update_targets", "method", "(self, indices, y, force_resample_all, force_sensitivity_recalc, "
                                 "force_do_nothing)"),
    ("update_dirty", "method", "(self, force_resample_all, force_sensitivity_recalc)"),
    ("filter_out_samples", "method", "(self, filter_function, force_resample_all, force_sensitivity_recalc, "
                                     "force_do_nothing)"),
    ("update_features", "method", "(self, indices, X, feature_names, force_resample_all, "
                                  "force_sensitivity_recalc, force_do_nothing)"),
    ("rebuild_leaf", "method", "(self, chunk_node, coreset, actual_min_level_to_do_replacement, "
                               "actual_min_level_to_do_full_replacement)"),
    ("_remove_random_sample_indices", "method", "(self, indices)"),
    ("_process_samples_on_node", "method", "(self, level_index, node_index, node, "
                                           "actual_min_level_to_do_replacement, "
                                           "actual_min_level_to_do_full_replacement, force_do_nothing, "
                                           "is_buffer_node=False, chunk_node=None, dset=None)"),
    ("_process_samples_on_tree", "method", "(self, actual_min_level_to_do_replacement, "
                                           "actual_min_level_to_do_full_replacement, force_do_nothing)"),
    ("_samples_removed_telemetry_send", "method", "(self, indices)"),
    ("_mark_samples_on_node", "method", "(self, node, level_index, node_index, indices, is_removing, is_buffer)"),
    ("get_leaves", "method", "(self, with_buffer=False, include_empty=False)"),
    ("get_dirty_leaves", "method", "(self, with_buffer=False, include_empty=False)"),
    ("_mark_samples_on_tree", "method", "(self, indices, is_removing=False, force_resample_all=None, "
                                        "force_sensitivity_recalc=None)"),
    ("_get_tree_heads", "method", "(self, with_buffer=True, get_empty=False)"),
    ("get_coreset", "method", "(self, level=0, verbose=False, inverse_class_weight=True, seq_from=None, "
                              "seq_to=None, purpose=None)"),
    ("compute_seq_nodes", "method", "(self, nodes, seq_params, seq_operators, data_mix_threshold, purpose=None)"),
    ("_compute_seq_nodes", "method", "(self, nodes, seq_params, seq_operators, data_mix_threshold, result=None)"),
    ("_check_tree_is_sequential", "method", "(self)"),
    ("_check_data_is_sequential", "method", "(self, nodes, root_zero=False)"),
    ("get_cleaning_samples", "method", "(self, size=None, class_size=None, classes=None, sample_all=None, "
                                       "ignore_indices=None, select_from_indices=None, select_from_function=None, "
                                       "ignore_seen_samples=True, max_tree_level=4)"),
    ("set_seen_indication", "method", "(self, seen_flag=True, indices=None)"),
    ("explain", "method", "(self, X, model_scoring_function)"),
    ("get_all_nodes_at_some_generalised_level", "method", "(self, level)"),
    ("_get_level_nodes", "method", "(self, level, include_orphans_heads, exclude_empty=True, return_buffer=False)"),
    ("_non_empty_nodes_indexes", "method", "(self, nodes)"),
    ("get_chunk_data_for_nodes", "method", "(self, init_level, init_index, n_features_out=None, "
                                           "random_sample_percentage=None)"),
    ("get_random_sample_percentage", "method", "(self, n_features_out, validation_nodes_levels, "
                                               "validation_nodes_indexes)"),
    ("get_node_corresponding_leaves", "method", "(self, level, index)"),
    ("_total_chunk_data_size", "static", "(leaves)"),
    ("_get_random_sample", "method", "(self, leaves, leaf_sample_percentage)"),
    ("_explain", "method", "(self, X, model_scoring_function)"),
    ("_explain_node", "method", "(self, node_level, node_idx, X, model_scoring_function, precomputed_score=None)"),
    ("_score_model", "static", "(X, node, model_scoring_function)"),
    ("_score_str", "static", "(score, e_str=None)"),
    ("print", "method", "(self)"),
    ("to_string", "method", "(self)"),
    ("plot", "method", "(self, path=None, name=None)"),
    ("safe_plot", "method", "(self, path=None, name=None)"),
    ("_traverse_tree", "method", "(self, level=0, node_idx=0, is_orphan_head=False, print_lines=None, graph=None, "
                                 "father_graph_node_str=None, get_empty=False)"),
    ("_traverse_orphans", "method", "(self, heads, print_lines=None, graph=None, get_empty=False)"),
    ("_traverse_buffer", "method", "(self, heads, print_lines=None, graph=None)"),
    ("_verbose_due", "method", "(self, due)"),
    ("_tree_desc_header", "method", "(self)"),
    ("_to_n_represents_str", "method", "(self, n_represents, multiline)"),
    ("_node_idx_str", "static", "(node_idx)"),
    ("_node_id_str", "static", "(is_head, level, node_idx)"),
    ("_generate_print_line", "method", "(self, is_head, level, node, node_id_str)"),
    ("_graph_strs", "method", "(self, node, node_id_str)"),
    ("_add_plot_standard_node", "static", "(graph, node, is_head=False)"),
    ("_add_plot_standard_edge", "static", "(graph, node_from, node_to)"),
    ("_add_plot_leaf", "static", "(graph, node_from, leaf_to)"),
    ("_add_plot_buffer_node", "static", "(graph, node_buffer)"),
    ("_add_plot_hidden_nodes", "static", "(graph, node_to, node_id, level)"),
    ("_map_to_original_indexes", "static", "(coreset, dset, original_X)"),
    ("_compose_coreset_size", "static", "(coreset_size, n_samples)"),
    ("_transform_seq_params", "method", "(self, seq_from, seq_to)"),
]
NOT_MEMBERS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
PRESENT = [m for m in MEMBERS if m[0] in vars(CoresetTree)]


# ------------------------------------------------------------ bound names

def test_names_are_bound_in_order_from_their_modules():
    order = [n for n, _, _ in IMPORTS] + DEFINED
    bound = [n for n in vars(tree_module) if n in order]
    assert bound == [n for n in order if n in bound]
    for name, module, attr in IMPORTS:
        if name in PENDING and name not in vars(tree_module):
            continue
        provider = importlib.import_module(module)
        assert getattr(tree_module, name) is (provider if attr is None else getattr(provider, attr)), name
    # the later import from tessaryn.utils leaves `utils` on the tree utilities
    assert tree_module.utils.__name__ == "tessaryn.core.tree.utils"


@pytest.mark.parametrize("block, named", [
    ("sys.modules['networkx'] = None", "networkx"),
    ("sys.modules['matplotlib.pyplot'] = None", "matplotlib.pyplot"),
    ("import tessaryn.utils; del tessaryn.utils.user_warning", "user_warning"),
])
def test_a_missing_import_fails_the_import(block, named):
    r = run_python(f"""
        import sys
        # the modules the tree builds on are loaded first, so the failure is the tree's own
        import tessaryn.core.tree.plimset, tessaryn.data.manager
        {block}
        try:
            import tessaryn.core.tree.tree
        except ImportError as e:
            print("ImportError:", e.__cause__ or e)
    """, timeout=120)
    assert_survived(r)
    assert r.stdout.startswith("ImportError:") and named in r.stdout


def test_classes_have_no_bases_and_node_is_a_plain_dataclass():
    for cls in (TreeOptimizedFor, Node, CoresetTree):
        assert cls.__bases__ == (object,)
    params = Node.__dataclass_params__
    assert params.init and params.repr and params.eq and not params.order and not params.frozen
    assert Node.__annotations__ == {
        "indexes": "np.ndarray", "weights": "np.ndarray", "n_represents": "Union[dict, int, list]",
        "sum_orig_weights": "Union[dict, float, list]", "build_indexes": "np.ndarray",
        "random_sample_indexes": "np.ndarray", "preprocessed_indexes": "np.ndarray", "model": "Any",
        "model_err": "str", "model_id": "str", "metadata": "Union[list, dict]", "coreset": "CoresetBase",
        "dirty": "bool", "weighted_leaf": "bool", "node_id": "Any", "chunk_node_id": "Any",
        "coreset_size": "int", "statistics": "pd.DataFrame"}


# ------------------------------------------------------------ member table

def test_members_follow_the_table_and_nothing_else_is_defined():
    own = [n for n in vars(CoresetTree) if n not in NOT_MEMBERS]
    assert own == [m[0] for m in PRESENT]
    assert CoresetTree.tree_params_cls is tree_module.TreeParams


def test_member_kinds_and_parameter_lists():
    for name, kind, params in PRESENT:
        raw = vars(CoresetTree)[name]
        if kind in ("property", "setter"):
            assert isinstance(raw, property) and (raw.fset is not None) == (kind == "setter"), name
        elif kind == "static":
            assert isinstance(raw, staticmethod), name
        elif kind == "method":
            assert callable(raw) and not isinstance(raw, (staticmethod, classmethod)), name
        if params is not None:
            assert str(inspect.signature(getattr(CoresetTree, name))) == params, name


def test_constructor_takes_keywords_only_in_declared_order():
    assert str(inspect.signature(CoresetTree)) == (
        "(*, coreset_cls, sample_params=None, chunk_size=None, coreset_params=None, data_manager=None, "
        "leaf_factor=2, tree_data=None, num_cores=1, model_train_function=None, "
        "model_train_function_params=None, optimized_for='training', max_memory_gb=None, "
        "is_mutable_coreset_size=None, save_all=None, is_multitree=False, build_w_estimation=False, "
        "_TS_DEBUG_MODE=False)")
    with pytest.raises(TypeError):
        CoresetTree(CoresetBase)
    assert CoresetTree(coreset_cls=CoresetBase).optimized_for == TreeOptimizedFor.training


@pytest.mark.parametrize("name", [m[0] for m in PRESENT if m[1] == "property"])
def test_read_only_properties_refuse_assignment(name):
    tree = CoresetTree(coreset_cls=CoresetBase)
    with pytest.raises(AttributeError):
        setattr(tree, name, 1)


# ------------------------------------------------------------ the order rule itself

ROOT = pathlib.Path(__file__).resolve().parents[3]
PROBE = r"""
#include "tree_internal.hpp"
namespace py = pybind11;
using namespace tessaryn;
namespace {
void nothing(py::object) {}
TESSARYN_MEMBERS(Listed) {
    c.method("b(self)", nullptr, nothing);
    c.method("a(self)", nullptr, nothing);
}
TESSARYN_MEMBERS(Listed) { c.attr("z", py::int_(1)); }
TESSARYN_MEMBERS(Other) {
    c.method("kept(self)", nullptr, nothing);
    c.method("extra(self)", nullptr, nothing);
}
}  // namespace
TESSARYN_MODULE(table_order_probe, m) {
    tree::build_in_table_order(m, "Listed", {{"a"}, {"later", true}, {"z"}, {"b"}});
    const std::string table = py::module_::import("os").attr("environ").attr("get")(
        "PROBE_TABLE", "").cast<std::string>();
    if (table == "unlisted")
        tree::build_in_table_order(m, "Other", {{"kept"}});
    else if (table == "missing")
        tree::build_in_table_order(m, "Other", {{"kept"}, {"absent"}, {"extra"}});
    else if (table == "stale")
        tree::build_in_table_order(m, "Other", {{"extra"}, {"kept", true}});
    else
        tree::build_in_table_order(m, "Other", {{"extra"}, {"kept"}});
}
"""


def _compile(out_dir):
    cxx = shutil.which("g++") or shutil.which("c++")
    common = ROOT / "cpp" / "common"
    if not cxx or not (ROOT / "src/tessaryn/core/tree/tree_internal.hpp").exists() or not common.exists():
        pytest.skip("needs a C++ compiler and the project's sources")
    pybind11 = pytest.importorskip("pybind11")

    flags = ["-std=c++20", "-O0", "-fPIC", "-fvisibility=hidden", f"-I{common}", f"-I{ROOT / 'cpp/kernels'}",
             f"-I{ROOT / 'src/tessaryn/core/tree'}", f"-I{pybind11.get_include()}",
             f"-I{sysconfig.get_paths()['include']}"]
    (out_dir / "probe.cpp").write_text(PROBE)
    sources = [out_dir / "probe.cpp"]
    # the helper library of a build made from the current sources, else its sources
    newest = max(p.stat().st_mtime for p in common.rglob("*") if p.is_file())
    libs = sorted((p for p in ROOT.glob("build/*/libtessaryn_common.a") if p.stat().st_mtime >= newest),
                  key=lambda p: p.stat().st_mtime, reverse=True)
    if not libs:
        sources += sorted(common.glob("*.cpp"))
    jobs = [subprocess.Popen([cxx, *flags, "-c", str(s), "-o", str(out_dir / f"{s.stem}.o")],
                             stderr=subprocess.PIPE, text=True) for s in sources]
    for j in jobs:
        _, err = j.communicate(timeout=600)
        assert j.returncode == 0, err[-3000:]
    target = out_dir / ("table_order_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    objs = [str(out_dir / f"{s.stem}.o") for s in sources]
    r = subprocess.run([cxx, "-shared", *objs, *map(str, libs[:1]), "-o", str(target), "-lpthread"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return out_dir


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    return _compile(tmp_path_factory.mktemp("table_order"))


@pytest.mark.parametrize("table, expected", [
    ("", "Listed ['a', 'z', 'b']; Other ['extra', 'kept']"),
    ("unlisted", "ImportError: Other.extra was registered but is not listed"),
    ("missing", "ImportError: Other.absent is listed but was never registered"),
    ("stale", "ImportError: Other.kept is registered but still marked as to come"),
])
def test_members_are_placed_by_the_table_and_unlisted_ones_refused(probe_dir, table, expected):
    r = run_python(f"""
        import sys
        sys.path.insert(0, {str(probe_dir)!r})
        try:
            import table_order_probe as p
        except ImportError as e:
            print("ImportError:", e.__cause__ or e)
        else:
            own = lambda c: [n for n in vars(c) if not n.startswith("__")]
            print("Listed", own(p.Listed), end="; ")
            print("Other", own(p.Other))
    """, env={"PROBE_TABLE": table}, timeout=120)
    assert_survived(r)
    assert r.stdout.strip() == expected


@pytest.mark.parametrize("missing", ["networkx", "matplotlib", "sklearn"])
def test_a_missing_dependency_is_named_by_the_import_error(missing):
    r = run_python(f"""
        import importlib.abc, sys

        class NotInstalled(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == {missing!r} or name.startswith({missing!r} + "."):
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

        for name in list(sys.modules):
            if name == {missing!r} or name.startswith({missing!r} + "."):
                del sys.modules[name]
        sys.meta_path.insert(0, NotInstalled())
        try:
            import tessaryn.core.tree.tree
        except ImportError as e:
            print(type(e).__name__, e.name, e)
    """, timeout=120)
    assert_survived(r)
    kind, name, message = r.stdout.strip().split(" ", 2)
    assert kind == "ModuleNotFoundError" and name.split(".")[0] == missing, r.stdout + r.stderr
    assert missing in message and "initialization failed" not in message

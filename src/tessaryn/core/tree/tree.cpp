// tessaryn.core.tree.tree: the coreset tree.
//
// The module's only init: the names it uses from other modules (module
// attributes, read when a call needs them, so they can be replaced), its two
// constants, and the assembly of its three classes.  The members of each
// class are registered next to their bodies in the concern files listed in
// tree_internal.hpp; the tables below give their order.
#include "tree_internal.hpp"

#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// CoresetTree's class attribute and members in declaration order, in parts
// by concern (concatenated in the order below).  `true` marks a member that
// a later part of the module registers: until it does, the order check
// leaves it out.  Drop the mark in the commit that registers the member:
// the class builder refuses a member both marked and registered.

// Construction, the parameters and the properties that read them.
std::vector<tree::TableMember> construction_members() {
    return {
        {"tree_params_cls"},
        {"__init__"},
        {"_init_chunks_layer"},
        {"_remove"},
        {"get_params"},
        {"is_mutable_coreset_size"},
        {"n_features"},
        {"n_instances"},
        {"n_classes"},
        {"optimized_for"},
        {"save_all"},
        {"max_memory_gb"},
        {"chunk_size"},
        {"is_simple_chunk_size"},
        {"model_train_function"},
        {"model_train_function_params"},
        {"num_cores"},
        {"leaf_factor"},
        {"coreset_size"},
        {"class_size"},
        {"is_optimized_for_cleaning"},
        {"is_optimized_for_training"},
        {"fair"},
        {"buffer"},
        {"is_classification"},
        {"get_buffer_size"},
        {"is_empty"},
    };
}

// The tree's data as a whole, and finding nodes by level and index.
std::vector<tree::TableMember> addressing_members() {
    return {
        {"get_tree_data"},
        {"get_max_level"},
        {"_load_tree_data"},
        // Nodes by level and index, and the counts of rows they represent.
        {"_get_node"},
        {"_is_buffer_node"},
        {"_init_n_represents"},
        {"_add_n_represents"},
        {"_divide_n_represents"},
        {"get_tree_sum_build_indexes"},
    };
}

// Building from chunks of rows.
std::vector<tree::TableMember> building_members() {
    return {
        {"_reset_tree"},
        {"_read_data"},
        {"_update_chunks_params"},
        {"add_buffer_node"},
        {"add_leaf"},
        {"_build"},
        {"_run_build_telemetry"},
        {"_print_removed_features"},
        {"finish_build"},
        {"update_build_params"},
        {"build"},
        {"partial_build"},
    };
}

// Making, sampling and joining nodes, and the cache of their data.
std::vector<tree::TableMember> node_members() {
    return {
        {"get_by_index"},
        {"_get_by_index"},
        {"_get_by_nodes"},
        {"_init_coreset"},
        {"_build_coreset"},
        {"_rebuild_coreset"},
        {"_train_node_model"},
        {"_create_leaf_node"},
        {"_create_father_node"},
        {"_update_tree"},
        {"_all_my_sons"},
        {"_coreset_it"},
        {"_compute_node_statistics"},
        {"_add_node_data_to_cache"},
        {"_remove_node_data_from_cache"},
        {"_get_node_data_from_cache"},
        {"_clear_node_data_cache"},
    };
}

// Maintenance: re-sampling, removing rows and nodes, pruning, new values.
std::vector<tree::TableMember> maintenance_members() {
    return {
        {"is_dirty"},
        {"_get_parent"},
        {"get_children"},
        {"_where_is_node"},
        {"_get_actual_levels_for_update"},
        {"_process_node_resampling"},
        {"remove_samples"},
        {"remove_nodes"},
        {"_mark_parents_dirty_recursive"},
        {"resolve_tree"},
        {"_recompute_parents_after_node_removal"},
        {"_get_nodes_to_prune_after_removal"},
        {"_prune_nodes"},
        {"_analyze_full_children"},
        {"_remove_empty_levels"},
        {"_replace"},
        {"_update"},
        {"update_targets"},
        {"update_dirty"},
        {"filter_out_samples"},
        {"update_features"},
        {"rebuild_leaf"},
        {"_remove_random_sample_indices"},
        {"_process_samples_on_node"},
        {"_process_samples_on_tree"},
        {"_samples_removed_telemetry_send"},
        {"_mark_samples_on_node"},
        {"get_leaves"},
        {"get_dirty_leaves"},
        {"_mark_samples_on_tree"},
    };
}

// Coresets, sequences, cleaning samples, chunk data and explanations.
std::vector<tree::TableMember> query_members() {
    return {
        {"_get_tree_heads"},
        {"get_coreset"},
        {"compute_seq_nodes"},
        {"_compute_seq_nodes"},
        {"_check_tree_is_sequential"},
        {"_check_data_is_sequential"},
        {"get_cleaning_samples"},
        {"set_seen_indication"},
        {"explain"},
        {"get_all_nodes_at_some_generalised_level"},
        {"_get_level_nodes"},
        {"_non_empty_nodes_indexes"},
        {"get_chunk_data_for_nodes"},
        {"get_random_sample_percentage"},
        {"get_node_corresponding_leaves"},
        {"_total_chunk_data_size"},
        {"_get_random_sample"},
        {"_explain"},
        {"_explain_node"},
        {"_score_model"},
        {"_score_str"},
    };
}

// Print-outs and plots.
std::vector<tree::TableMember> display_members() {
    return {
        {"print"},
        {"to_string"},
        {"plot"},
        {"safe_plot"},
        {"_traverse_tree"},
        {"_traverse_orphans"},
        {"_traverse_buffer"},
        {"_verbose_due"},
        {"_tree_desc_header"},
        {"_to_n_represents_str"},
        {"_node_idx_str"},
        {"_node_id_str"},
        {"_generate_print_line"},
        {"_graph_strs"},
        {"_add_plot_standard_node"},
        {"_add_plot_standard_edge"},
        {"_add_plot_leaf"},
        {"_add_plot_buffer_node"},
        {"_add_plot_hidden_nodes"},
    };
}

// Coreset sizes and sequence parameters.
std::vector<tree::TableMember> sizing_members() {
    return {
        {"_map_to_original_indexes"},
        {"_compose_coreset_size"},
        {"_transform_seq_params"},
    };
}

const std::vector<tree::TableMember> &coreset_tree_members() {
    static const std::vector<tree::TableMember> table = [] {
        std::vector<tree::TableMember> all;
        for (auto part : {construction_members, addressing_members, building_members, node_members,
                          maintenance_members, query_members, display_members, sizing_members}) {
            std::vector<tree::TableMember> some = part();
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }();
    return table;
}

}  // namespace

TESSARYN_MODULE(tree, m) {
    m.doc(
        "The coreset tree (`CoresetTree`), its nodes (`Node`) and optimisation "
        "goals\n(`TreeOptimizedFor`): building from chunks of rows, coresets by level or\ntime "
        "range, maintenance, print-outs and plots.");
    m.imports(
        "import copy\n"
        "import os\n"
        "import pathlib\n"
        "import pickle\n"
        "import sys\n"
        "from dataclasses import dataclass\n"
        "from datetime import datetime\n"
        "from time import time\n"
        "from math import ceil\n"
        "from typing import (Tuple, Union, Optional, Iterator, Type, Callable, Any, Iterable,\n"
        "    Dict, List)\n"
        "from uuid import uuid4\n"
        "import matplotlib.pyplot as plt\n"
        "import networkx as nx\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from networkx.drawing.nx_pydot import graphviz_layout\n"
        "from sklearn.utils import check_array\n"
        "from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification\n"
        "import tessaryn.core.tree.utils as utils\n"
        "from tessaryn.core.tree.plimset import ChunkSensitivitiesParams, ChunkNode, ChunkLayer\n"
        "from tessaryn.core.tree.common import (TreeParams, ScoringFailCodes, BUFFER_NODE_ID,\n"
        "    BuildSettings)\n"
        "from tessaryn.core import CoresetRIVEX\n"
        "from tessaryn.core.tree.utils import process_features, evaluate_max_batch_size\n"
        "from tessaryn.core.common import to_ndarray, weight_processing\n"
        "from tessaryn.core.coreset._base import CoresetBase, unique\n"
        "from tessaryn.core.coreset.common import fairness_policy_adaptor_cleaning, is_int, "
        "is_percent\n"
        "from tessaryn.core.vexil import (delete_and_shift, expand_and_select,\n"
        "    filter_missing_and_inf, isin_select)\n"
        "from tessaryn.core.coreset.coreset_lg import CoresetLG\n"
        "from tessaryn.core.helpers import align_arrays_by_key\n"
        "from tessaryn.configuration import TessarynConfiguration\n"
        "from tessaryn.data.common import Dataset\n"
        "from tessaryn.data.fennic import DataAutoProcessor\n"
        "from tessaryn.data.helpers import _update_n_represents\n"
        "from tessaryn.data.manager import DataManagerT\n"
        "from tessaryn.utils import add_telemetry_attribute, user_warning\n"
        "from tessaryn.common import ThreadPoolManager\n");
    m.attr("DATA_MIX_THRESHOLD_DEFAULT", py::float_(0.75));
    m.attr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE", py::float_(0.6));
    m.functions();

    m.cls("TreeOptimizedFor").order({"training", "cleaning", "valid_values", "check"}).build();

    // Node: annotations and defaults first, then its own methods; the
    // dataclass decorator then adds the generated __init__, __repr__, __eq__.
    py::object node = m.cls("Node")
                          .order({"__annotations__",
                                  "sum_orig_weights",
                                  "build_indexes",
                                  "random_sample_indexes",
                                  "preprocessed_indexes",
                                  "model",
                                  "model_err",
                                  "model_id",
                                  "metadata",
                                  "coreset",
                                  "dirty",
                                  "weighted_leaf",
                                  "node_id",
                                  "chunk_node_id",
                                  "coreset_size",
                                  "statistics",
                                  "to_dict_lists",
                                  "__post_init__",
                                  "n_represents_total",
                                  "clear",
                                  "is_empty",
                                  "__str__"})
                          .build();
    m.attr("dataclass")(node);

    tree::build_in_table_order(m, "CoresetTree", coreset_tree_members());
}

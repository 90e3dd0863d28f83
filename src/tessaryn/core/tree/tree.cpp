// tessaryn.core.tree.tree: the coreset tree.
//
// The module's only init: the names it uses from other modules (module
// attributes, read when a call needs them, so they can be replaced), its two
// constants, and the assembly of its three classes.  The members of each
// class are registered next to their bodies in the concern files listed in
// tree_internal.hpp; the lists below give their order.
#include "tree_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;

TESSARYN_MODULE(tree, m) {
    m.imports("import copy\n"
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
              "import numpy as np\n"
              "import pandas as pd\n"
              "from sklearn.utils import check_array\n"
              "from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification\n"
              "from tessaryn.core.tree import utils\n"
              "from tessaryn.core.tree.plimset import ChunkSensitivitiesParams\n"
              "from tessaryn.core.tree.common import TreeParams, ScoringFailCodes, BUFFER_NODE_ID\n"
              "from tessaryn.core import CoresetRIVEX\n"
              "from tessaryn.core.tree.utils import process_features, evaluate_max_batch_size\n"
              "from tessaryn.core.coreset._base import CoresetBase, unique\n"
              "from tessaryn.core.coreset.common import is_int, is_percent\n"
              "from tessaryn.core.vexil import (delete_and_shift, expand_and_select,\n"
              "    filter_missing_and_inf, isin_select)\n"
              "from tessaryn.core.coreset.coreset_lg import CoresetLG\n"
              "from tessaryn.configuration import TessarynConfiguration\n"
              "from tessaryn.data.common import Dataset\n"
              "from tessaryn.data.helpers import _update_n_represents\n"
              "from tessaryn.data.manager import DataManagerT\n"
              "from tessaryn.utils import user_warning\n"
              "from tessaryn.common import ThreadPoolManager\n");
    m.attr("DATA_MIX_THRESHOLD_DEFAULT", py::float_(0.75));
    m.attr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE", py::float_(0.6));
    m.functions();

    m.cls("TreeOptimizedFor").order({"training", "cleaning", "valid_values", "check"}).build();

    // Node: annotations and defaults first, then its own methods; the
    // dataclass decorator then adds the generated __init__, __repr__, __eq__.
    py::object node = m.cls("Node")
                          .order({"__annotations__", "sum_orig_weights", "build_indexes",
                                  "random_sample_indexes", "preprocessed_indexes", "model",
                                  "model_err", "model_id", "metadata", "coreset", "dirty",
                                  "weighted_leaf", "node_id", "chunk_node_id", "coreset_size",
                                  "statistics", "to_dict_lists", "__post_init__",
                                  "n_represents_total", "clear", "is_empty", "__str__"})
                          .build();
    m.attr("dataclass")(node);

    m.cls("CoresetTree")
        .order({"tree_params_cls",
                "__init__",
                "_remove",
                "get_params",
                "is_mutable_coreset_size",
                "n_features",
                "n_instances",
                "n_classes",
                "optimized_for",
                "save_all",
                "max_memory_gb",
                "chunk_size",
                "is_simple_chunk_size",
                "model_train_function",
                "model_train_function_params",
                "num_cores",
                "leaf_factor",
                "coreset_size",
                "class_size",
                "is_optimized_for_cleaning",
                "is_optimized_for_training",
                "fair",
                "buffer",
                "is_classification",
                "get_buffer_size",
                "is_empty",
                "get_max_level",
                "_get_node",
                "_is_buffer_node",
                "_init_n_represents",
                "_add_n_represents",
                "_divide_n_represents",
                "get_tree_sum_build_indexes",
                "_map_to_original_indexes",
                "_compose_coreset_size"})
        .build();
}

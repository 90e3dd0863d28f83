// tessaryn.services._vostrel: the service base.
//
// CoresetServiceBase is the abstract root of every service: it owns one data
// manager and a cache directory in which the manager keeps its store,
// records the parameters it was constructed with, takes the caller's data,
// builds, fits, predicts, saves and loads.  The outside service bases
// (tessaryn.services.coreset._base, tessaryn.services.coreset_tree._base)
// derive from it and implement its two abstract hooks.
//
// This file is the module's only init: the names taken from other modules,
// the type variables and message constants, the member table and the
// assembly of the class.  The members are registered by the _vostrel_*.cpp
// files next to their bodies; _vostrel_internal.hpp says how to add some.
#include "_vostrel_internal.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

struct Member {
    const char *name;
    bool to_come = false;
};

// CoresetServiceBase's annotations, class attributes and members in
// declaration order.  `true` marks a member that another concern file will
// register: until it does, the order check leaves it out.
const std::vector<Member> &service_members() {
    static const std::vector<Member> table = {
        {"__annotations__"},
        {"data_manager_cls"},
        {"_coreset_params_cls"},
        {"_data_tuning_params_cls"},
        {"_coreset_cls"},
        {"model_cls"},
        {"create_cache_dir"},
        {"_is_classification"},
        {"is_supervised"},
        {"is_classification"},
        {"coreset_cls"},
        {"coreset_params_cls"},
        {"__init__"},
        {"working_directory"},
        {"sample_all"},
        {"__del__"},
        {"_get_default_manager"},
        {"_load"},
        {"_post_load"},
        {"_get_coreset_internal"},
        {"_predict"},
        {"_predict_proba"},
        {"_norm_datasets"},
        {"_norm_dfs"},
        {"_check_df"},
        {"_check_dataset"},
        {"_build_from_tensorflow_dataset"},
        {"_partial_build_from_tensorflow_dataset"},
        {"_build_from_tensor"},
        {"_partial_build_from_tensor"},
        {"_save"},
        {"_load_params"},
        {"_fit"},
        {"_fit_after"},
        {"_prepare_encoded_data"},
        {"_fit_internal"},
        {"_build_from_file"},
        {"_prepare_datasets_from_df"},
        {"_preprocess_df"},
        {"_preprocess_datasets"},
        {"_make_chunk_by_params"},
        {"_build_from_df"},
        {"_set_df_dtypes"},
        {"_get_feature_type"},
        {"_copy_datasets"},
        {"_build_internal"},
        {"_build"},
        {"_get_save_name"},
        {"_resolve_load_dir"},
        {"_make_cache_dir"},
        {"_cleanup"},
        {"_convert_build_params"},
        {"validate_cleaning_samples_arguments"},
    };
    return table;
}

}  // namespace

TESSARYN_MODULE(_vostrel, m) {
    m.doc(
        "`CoresetServiceBase`, the common base of the services: construction and\ncache directory, "
        "data intake and the build roads, fitting and predicting on\nthe coreset, saving and "
        "loading.");
    m.imports(
        "import abc\n"
        "import atexit\n"
        "import functools\n"
        "import inspect\n"
        "import itertools\n"
        "import json\n"
        "import os\n"
        "import pathlib\n"
        "from pathlib import Path\n"
        "import re\n"
        "import shutil\n"
        "import uuid\n"
        "import weakref\n"
        "from datetime import datetime, timezone\n"
        "from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, "
        "Type, TypeVar, Union\n"
        "import joblib\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from tessaryn.services.common import CoresetParams, PreprocessingParams, "
        "DataTuningParams\n"
        "from tessaryn.services.helpers import JSONEncoderExtra\n"
        "from tessaryn.data import (DataManagerBase, DataParams, Dataset, TargetField,\n"
        "    get_working_directory, resolve_manager_cls, data_helpers, DefaultDataManager)\n");
    // The SQLite store is optional until it is installed: without it the
    // name stays unbound and choosing "sqlite" raises its import error.
    try {
        m.imports("from tessaryn.data import DataManagerSqlite\n");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.imports(
        "from tessaryn.data import DataManagerHDF5\n"
        "from tessaryn.configuration import TessarynConfiguration\n"
        "from tessaryn.data.utils import deserialize_function\n"
        "from tessaryn.utils import user_warning\n");

    py::object type_var = m.attr("TypeVar");
    m.attr("DataManagerT", type_var("DataManagerT", py::arg("bound") = m.attr("DataManagerBase")));
    m.attr("CoresetServiceBaseT",
           type_var("CoresetServiceBaseT", py::arg("bound") = "CoresetServiceBase"));
    m.attr(
        "MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE",
        py::str("Missing target (y). Please provide target data or use the class data_param input "
                "parameter to specify the target column."));
    m.attr(
        "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE",
        py::str("The target data has a different number of data instances compared to the feature "
                "data"));
    m.attr(
        "DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE",
        py::str("The weight data has a different number of data instances compared to the feature "
                "data"));
    m.functions();

    std::vector<std::string> order, later;
    for (const Member &t : service_members()) {
        order.emplace_back(t.name);
        if (t.to_come) later.emplace_back(t.name);
    }
    m.cls("CoresetServiceBase", {m.attr("abc").attr("ABC")})
        .metaclass(m.attr("abc").attr("ABCMeta"))
        .order(std::move(order))
        .to_come(std::move(later))
        .build();
}

// tessaryn.data.manager: the data manager.
//
// DataManagerBase is the object through which a service, its coreset trees,
// chunk layers and chunk nodes reach the service's data: the schema with
// the data parameters, the storage front whose hooks the HDF5 and SQL
// stores implement, the conversions between records and frames, and the
// preprocessing of incoming data.  DataManagerMem holds parameters only and
// stores nothing.
//
// This file is the module's only init: the names taken from other modules,
// the type variables and constants, and the assembly of the classes.  The
// members themselves are registered by the manager_*.cpp files (see
// manager_internal.hpp), each next to its bodies; the class builder
// collects every TESSARYN_MEMBERS(DataManagerBase) block, from whatever
// file, when the class is built.
#include "manager_internal.hpp"

using namespace tessaryn;

TESSARYN_MODULE(manager, m) {
    m.doc(
        "The data manager: `DataManagerBase` (schema, storage front and hooks,\nconversions, "
        "preprocessing and encoding) and `DataManagerMem`, which keeps\nno rows.");
    m.imports(
        "import itertools\n"
        "import functools\n"
        "import operator\n"
        "import re\n"
        "from abc import abstractmethod\n"
        "from collections import defaultdict\n"
        "from os import PathLike\n"
        "from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, "
        "Tuple, Type, TypeVar, Union\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from pandas.api.types import is_numeric_dtype\n"
        "from tessaryn.data.common import (DMSchema, DataParams, FeatureField, IndexField,\n"
        "    TargetField, Column, DefaultIndexField, UUIDIndexField, SeqIndexField, Dataset,\n"
        "    PropertyField)\n"
        "from tessaryn.data import helpers\n"
        "from tessaryn.data.helpers import (_get_inf_nan_indexes, is_unsupported_hdf5_array,\n"
        "    get_feature_slice)\n"
        "from tessaryn.data.fennic import (CAT_T, _find_categorical_types, _detect_types_numpy,\n"
        "    _categorical_features_encoding_split)\n"
        "from tessaryn.data.utils import _compose_missing_params, _update_col_indexes\n"
        "from tessaryn.configuration import TessarynConfiguration\n"
        "from tessaryn.core.vexil import filter_missing_and_inf, unique\n"
        "from tessaryn.data.common import (CategoricalEncoding, PreprocessingParams,\n"
        "    CATEGORICAL_INFREQUENT)\n"
        "from tessaryn.utils import user_warning\n");

    py::object type_var = m.attr("TypeVar");
    m.attr("DMSchemaT", type_var("DMSchemaT", py::arg("bound") = m.attr("DMSchema")));
    // Declared before the class exists: the bound names it.
    m.attr("DataManagerT", type_var("DataManagerT", py::arg("bound") = "DataManagerBase"));
    m.attr("MIN_DATA_CELLS_FOR_PARALLEL_BUILD", py::int_(10000000));

    m.functions();

    py::object base = m.cls("DataManagerBase").build();
    m.cls("DataManagerMem", {base}).build();
}

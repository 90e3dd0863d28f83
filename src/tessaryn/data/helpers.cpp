// tessaryn.data.helpers: data conversion, input chunking, missing-value
// detection, a bounded thread-pool executor and the transaction decorator.
//
// Everything here works on Python objects, so it is written against the
// Python C API through pybind11; there is no numeric hot loop worth a kernel.
// The module's imports are module attributes (np, pd, itertools, ...), and
// calls between its own functions go through the module attributes too: all
// are read at call time through the module scope, so a replaced one is the
// one that runs.
//
// This file holds the module's init and the helpers its files share; each
// concern registers its functions next to their bodies in its own file (see
// helpers_internal.hpp).
#include "helpers_internal.hpp"

namespace tessaryn::helpers {

bool is_instance(const py::handle &o, const py::handle &cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool rich_eq(const py::handle &a, const py::handle &b) { return rich_compare(a, b, Py_EQ); }

bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

std::pair<py::object, py::object> unpack2(const py::handle &o) {
    py::list l = unpack(o, 2);
    return {l[0], l[1]};
}

}  // namespace tessaryn::helpers

TESSARYN_MODULE(helpers, m) {
    m.module().doc() = "Data conversion, input chunking and background-write helpers.";
    m.imports(
        "import copy\n"
        "import dataclasses\n"
        "import inspect\n"
        "import itertools\n"
        "import os\n"
        "import pathlib\n"
        "import queue\n"
        "import typing\n"
        "from concurrent.futures.thread import ThreadPoolExecutor\n"
        "from typing import Callable, Union, Iterator, Optional, List, Tuple\n"
        "import numpy as np\n"
        "import pandas as pd\n");
    m.functions();
    m.cls("DMThreadPoolExecutor", {m.attr("ThreadPoolExecutor")}).build();
    // The files register their functions in no fixed order between them;
    // the module lists its definitions in this one.
    pybind11::object ns = m.module().attr("__dict__");
    for (const char *name : {"dicts_to_dataclasses",
                             "dataclass_to_dict",
                             "DMThreadPoolExecutor",
                             "transaction",
                             "iter_first",
                             "file_path_to_iterable",
                             "file_path_to_files",
                             "resolve_reader_chunk_size_param_name",
                             "to_ranges",
                             "to_df_target",
                             "df_to_iterable",
                             "to_chunks",
                             "arr_to_chunks",
                             "is_object_dtype",
                             "is_dtype_numeric",
                             "is_dtype_floating",
                             "to_dtype",
                             "is_dataset",
                             "is_pd_array",
                             "to_df",
                             "is_ndarray",
                             "to_ndarray",
                             "y_to1d",
                             "_get_inf_nan_indexes",
                             "is_unsupported_hdf5_array",
                             "_update_n_represents",
                             "get_feature_slice"}) {
        pybind11::object value = ns.attr("pop")(name);
        ns[name] = value;
    }
}

// tessaryn.core.tree.plimset: the chunk layer between incoming datasets and
// the coreset tree.
//
// This file holds the module's only init: its imports, the buffer node's id
// and the two records that carry a chunk's sensitivity computation between
// the chunk layer and the tree, and the assembly of ChunkNode and
// ChunkLayer.  Each concern has its own file (see plimset_internal.hpp).
#include "plimset_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

py::list fields(std::initializer_list<std::tuple<const char *, const char *, py::object>> columns) {
    py::list out;
    for (const auto &[name, type, dflt] : columns) out.append(py::make_tuple(name, type, dflt));
    return out;
}

}  // namespace

TESSARYN_MODULE(plimset, m) {
    m.doc(
        "The chunk layer of a tree build: `ChunkLayer` buffers incoming datasets and\ncuts them "
        "into chunks, `ChunkNode` builds each chunk's coresets, and\n`exclude_removed` drops "
        "removed rows.");
    m.imports(
        "import numpy as np\n"
        "from typing import Any, Optional\n"
        "from tessaryn.data.common import Dataset\n"
        "from datetime import datetime\n"
        "from time import time\n"
        "from uuid import uuid4\n"
        "from tessaryn.common import ThreadPoolManager\n"
        "from tessaryn.core.tree.utils import is_simple_chunk_size, evaluate_max_batch_size\n"
        "from tessaryn.core.vexil import filter_missing_and_inf\n"
        "from tessaryn.data.fennic import DataAutoProcessor\n"
        "from tessaryn.data.manager import DataManagerT\n"
        "try:\n"
        "    from tessaryn.utils import colored\n"
        "except ImportError:\n"
        "    colored = None\n"
        "try:\n"
        "    from tessaryn.core.helpers import align_arrays_by_key\n"
        "except ImportError:\n"
        "    align_arrays_by_key = None\n");
    m.attr("BUFFER_NODE_ID", py::str("buffer"));
    m.functions();

    // How to build one coreset of a chunk.
    py::object params = m.record("ChunkSensitivitiesParams",
                                 fields({{"coreset_params", "Optional[dict]", py::none()},
                                         {"coreset_cls", "Any", py::none()},
                                         {"coreset_size", "int", py::int_(10)},
                                         {"chunk_id", "Any", py::none()}}));
    params.attr("__doc__") =
        "How to build one coreset of a chunk: the coreset class, the keyword arguments of its\n"
        "constructor, the planned coreset size and a free identifier.";

    // What that coreset computed.
    py::object result = m.record(
        "ChunkSensitivities", fields({{"coreset", "Optional[dict]", py::none()},
                                      {"params", "Optional[ChunkSensitivitiesParams]", py::none()},
                                      {"removed_rows", "Optional[np.ndarray]", py::none()},
                                      {"n_features", "Optional[int]", py::none()}}));
    result.attr("__doc__") =
        "What one coreset of a chunk computed: the coreset state with its sensitivities, the\n"
        "parameters it was computed for, the positions of the rows preprocessing dropped and the\n"
        "number of feature columns left.";

    m.cls("ChunkNode").build();
    m.cls("ChunkLayer").build();
}

// tessaryn.data.hdf5: the HDF5 data manager.
//
// DataManagerHDF5 keeps everything stored about one data set in a single
// HDF5 file: the processed rows of every coreset-tree node (index values,
// features, targets), each node's row properties and, when asked for, its
// original rows, the index tables that tell in which node table and at which
// row every index value lives, the numbers of the node tables and the
// removed index values.  Three libraries work on the file, each for its own
// kind of object: PyTables for the per-node arrays, pandas' HDFStore for
// the tables and frames, h5py for the variable-length array-valued features.
//
// This file is the module's only init: the names taken from other modules,
// the module constants and the assembly of the class.  The members are
// registered by the hdf5_*.cpp files (see hdf5_internal.hpp).
#include "hdf5_internal.hpp"

using namespace tessaryn;

TESSARYN_MODULE(hdf5, m) {
    m.doc("`DataManagerHDF5`: a data manager that keeps every node's rows in one HDF5 file.");
    m.imports(
        "import os\n"
        "import shutil\n"
        "import uuid\n"
        "import weakref\n"
        "import atexit\n"
        "from pathlib import Path\n"
        "from typing import Optional, Union\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "import tables as pt\n"
        "import h5py\n"
        "from tessaryn.data.common import DMSchemaHDF5, SeqIndexField, Dataset\n"
        "from tessaryn.data import helpers\n"
        "from tessaryn.data.manager import DataManagerBase\n"
        "from tessaryn.common import hdf5_lock\n");

    // Used by the reads of rows by index.
    m.attr("SLICE_SIZE", py::int_(150));
    m.attr("SLICE_THRESHOLD", py::float_(0.2));
    // Node arrays and tables are written with the Fletcher32 checksum.
    m.attr("_CHECKSUMS", py::bool_(true));
    // Object headers are checked before a store file is opened
    // (hdf5_layout.cpp); false lets a benchmark measure the store without.
    m.attr("_HEADER_CHECK", py::bool_(true));

    m.functions();
    m.cls("DataManagerHDF5", {m.attr("DataManagerBase")}).build();
}

// tessaryn.data.fennic: automatic preprocessing of the chunks a coreset is
// computed on.
//
// This file holds the module's only init: its imports, the marker CAT_T and
// the assembly of the functions that the other files register next to their
// bodies (fennic_types.cpp: column type detection; fennic_encoding_split.cpp:
// the choice of categorical encoding; fennic_counting.cpp: distinct-value
// counting shared by both).
//
// Every name imported from another module is a module attribute, read when a
// call needs it, so that it can be replaced at run time.
#include "fennic_internal.hpp"

using namespace tessaryn;

TESSARYN_MODULE(fennic, m) {
    m.module().doc() =
        "Automatic preprocessing: column type detection, categorical detection and the\n"
        "choice between one-hot and target encoding.";
    m.imports("import numbers\n"
              "import numpy as np\n"
              "import pandas as pd\n"
              "from pandas import CategoricalDtype\n"
              "from sklearn.utils.extmath import weighted_mode\n"
              "from tessaryn.data.helpers import _get_inf_nan_indexes, get_feature_slice\n"
              "from tessaryn.core.vexil import unique\n"
              "from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder\n"
              "from tessaryn.core.sklearn_extra._target_encoder import TargetEncoder\n"
              "from tessaryn.core.sklearn_extra.column_transformer import WeightedColumnTransformer\n"
              "from tessaryn.core.sklearn_extra.preprocessing import WeightedOHE\n"
              "from sklearn.utils.multiclass import type_of_target\n"
              "from tessaryn.core.coreset.common import is_percent, is_int\n"
              "from tessaryn.utils import user_warning\n"
              "from tessaryn.services.common import CategoricalEncoding, PreprocessingParams, "
              "CATEGORICAL_INFREQUENT\n");
    // The marker of a categorical column in a feature-types list.
    m.attr("CAT_T", py::str("c"));
    m.functions();
    m.cls("DataAutoProcessor").build();
}

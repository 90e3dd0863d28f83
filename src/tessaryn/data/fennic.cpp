// tessaryn.data.fennic: automatic preprocessing of the chunks a coreset is
// computed on.
//
// This file holds the module's only init: its imports, the marker CAT_T and
// the assembly of the functions and of DataAutoProcessor, whose members the
// other files register next to their bodies:
//   fennic_types.cpp           column type detection
//   fennic_encoding_split.cpp  the choice of categorical encoding
//   fennic_counting.cpp        distinct-value counting shared by both
//   fennic_processor.cpp       DataAutoProcessor: set-up, rows, the run
//   fennic_missing.cpp         missing and infinite values
//   fennic_encoding.cpp        feature encoding and the column transformer
//   fennic_names.cpp           generated feature names, exported state
//   fennic_ohe.cpp             one-hot preprocessing of frames
//
// Every name imported from another module is a module attribute, read when a
// call needs it, so that it can be replaced at run time.
#include "fennic_internal.hpp"

using namespace tessaryn;

TESSARYN_MODULE(fennic, m) {
    m.module().doc() =
        "Automatic preprocessing: column type detection, categorical detection and the\n"
        "choice between one-hot and target encoding.";
    m.imports(
        "import numbers\n"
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
        "from tessaryn.data.common import CategoricalEncoding, PreprocessingParams, "
        "CATEGORICAL_INFREQUENT\n");
    // The marker of a categorical column in a feature-types list.
    m.attr("CAT_T", py::str("c"));
    m.functions();
    m.cls("DataAutoProcessor")
        .order({"__init__",
                "_post_init",
                "_init_data",
                "_init_labels",
                "_init_weight",
                "clone",
                "__getitem__",
                "handle_missing_and_feature_encoding",
                "handle_missing_values",
                "handle_feature_encoding",
                "get_processed_arrays",
                "get_generated_array_feature_names",
                "get_generated_feature_names",
                "get_auto_preprocessing_params_values",
                "_remove_features",
                "_is_y_provided",
                "_transformer_ohe",
                "_transformer_te",
                "_transformer_array",
                "_handle_inf",
                "drop_indices",
                "_update_w_ind_props",
                "_update_n_represents_diff",
                "adjust_array_features_mask",
                "_apply_missing_values_y",
                "_apply_missing_values_X",
                "_calc_replacements",
                "_calc_replacement_weights",
                "_make_replacements",
                "_cat_encoding_configs"})
        .build();
}

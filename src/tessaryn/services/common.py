"""Encoding settings of the services and the record of fitted preprocessing.

`CategoricalEncoding` names the categorical encoding methods: one-hot (`OHE`),
target encoding (`TE`), a per-feature choice between the two (`MIXED`) and no
encoding (`NOTHING`).  An encoding settings dictionary carries its method under
`ENCODING_METHOD_KEY` and the settings of each of the first three methods under
the method's own name.  `TE_DEFAULT_CV` is the number of target-encoding folds
used when the settings leave it open.

`CATEGORICAL_INFREQUENT` is the category label that stands for every category
grouped as infrequent.

`PreprocessingParams` holds what a preprocessing run learned (one-hot and
target-encoding categories and state, array-encoder classes, missing-value
decisions) so that a later run can encode with the same categories.
"""
from dataclasses import dataclass
from typing import Any

__all__ = ["CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams"]


class CategoricalEncoding:
    """Categorical encoding methods and the settings key of the method."""

    ENCODING_METHOD_KEY = "method"
    OHE = "OHE"
    TE = "TE"
    MIXED = "MIXED"
    NOTHING = "NOTHING"
    TE_DEFAULT_CV = 5


CATEGORICAL_INFREQUENT = "infrequent"


@dataclass
class PreprocessingParams:
    """Fitted preprocessing state; every field is None until a run sets it."""

    missing_values_params: Any = None
    ohe_cat_features_idxs: Any = None
    ohe_used_categories: Any = None
    te_cat_features_idxs: Any = None
    te_used_categories: Any = None
    te_target_type: Any = None
    te_classes: Any = None
    te_target_mean: Any = None
    te_encodings: Any = None
    ae_feature_classes: Any = None

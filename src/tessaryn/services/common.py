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

These three are defined in the data layer (`tessaryn.data.common`), which
reads them while it preprocesses, and are the very same objects here.

`CoresetParams` holds the parameters of a service's coreset class: the
keywords its constructor takes, the class weights and whether estimation is
enabled.  `to_dict()` gives them as keyword arguments; `to_json()` gives
them as plain JSON values that the constructor accepts back (class weights
as a list of [class, weight] pairs, since JSON object keys are only texts).

`CoresetParamsSVD`, `CoresetParamsPCA`, `CoresetParamsKMeans`,
`CoresetParamsLR`, `CoresetParamsLG` and `CoresetParamsRIVEX` are the
parameter records of the single-coreset services' coreset classes; they
take what their coreset class's constructor takes.

`DataTuningParams` lists, per sampling parameter of a tree, the values to
try: every combination of them is one tree of a service.  Its class
attribute `_sample_params_cls` is the sampling-parameter record of one
tree; `DataTuningParamsClassification` adds the per-class sample sizes.
"""
import itertools
from dataclasses import fields

import numpy as np

from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification
# The encoding records live in the data layer, which reads them; this is
# their public home.
from tessaryn.data.common import CATEGORICAL_INFREQUENT, CategoricalEncoding, PreprocessingParams

__all__ = ["CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams", "CoresetParams",
           "CoresetParamsSVD", "CoresetParamsPCA", "CoresetParamsKMeans", "CoresetParamsLR",
           "CoresetParamsLG", "CoresetParamsRIVEX",
           "DataTuningParams", "DataTuningParamsClassification"]


def _plain(value):
    """`value` as plain JSON values: NumPy scalars and arrays as numbers and
    lists, tuples as lists, dictionaries with their keys as they are."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    return value


# The sampling parameters of a tree (and the size of a single coreset):
# given among the coreset parameters they would be ignored.
_SAMPLING_KEYS = frozenset(f.name for f in fields(CoresetSampleParamsClassification))

# The coreset parameters that every coreset record knows: given among the
# data tuning parameters they would be refused without a hint.
_CORESET_KEYS = frozenset(("class_weight", "enable_estimation", "algorithm", "solver", "random_state"))


def _is_pairs(value):
    return isinstance(value, list) and all(isinstance(p, (list, tuple)) and len(p) == 2 for p in value)


class CoresetParams:
    """Parameters of a service's coreset class.

    class_weight: a mapping from class to weight, or None.
    enable_estimation: whether the coreset keeps what estimation needs.
    Further keywords are those of the coreset class's constructor.
    """

    # The coreset keywords the record takes besides class_weight and
    # enable_estimation, for a coreset class that would ignore any other
    # keyword silently; None: the coreset class checks them itself.
    _coreset_keys = None

    def __init__(self, *, class_weight=None, enable_estimation=False, **coreset_kwargs):
        name = type(self).__name__
        for key in coreset_kwargs:
            if hasattr(type(self), key):
                raise TypeError(f"{name}() got an unexpected keyword argument {key!r}")
            if key in _SAMPLING_KEYS:
                raise TypeError(
                    f"{name}(): {key!r} is not a coreset parameter but a sampling parameter: on a tree "
                    f"service give it in data_tuning_params as a list of the values to try "
                    f"(data_tuning_params={{{key!r}: [...]}}), on a single-coreset service as the "
                    f"service's own argument {key}=...")
            if self._coreset_keys is not None and key not in self._coreset_keys:
                known = ", ".join(("class_weight", "enable_estimation") + self._coreset_keys)
                raise TypeError(f"{name}() got an unknown coreset parameter {key!r}; the parameters "
                                f"are: {known}")
        if _is_pairs(class_weight):  # the JSON form of to_json()
            class_weight = {k: v for k, v in class_weight}
        self.class_weight = class_weight
        self.enable_estimation = enable_estimation
        self.__dict__.update(coreset_kwargs)

    def to_dict(self):
        """Every parameter as a new dictionary, class_weight and
        enable_estimation first."""
        return dict(vars(self))

    def to_json(self):
        """The parameters as plain JSON values, accepted back as keywords."""
        out = {}
        for key, value in vars(self).items():
            if key == "class_weight" and isinstance(value, dict):
                value = [[_plain(k), _plain(v)] for k, v in value.items()]
            out[key] = _plain(value)
        return out

    def __eq__(self, other):
        return type(self) is type(other) and vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"{type(self).__name__}({args})"


class CoresetParamsSVD(CoresetParams):
    """Parameters of the SVD coreset."""


class CoresetParamsPCA(CoresetParams):
    """Parameters of the PCA coreset."""


class CoresetParamsKMeans(CoresetParams):
    """Parameters of the k-means coreset."""


class CoresetParamsLR(CoresetParams):
    """Parameters of the linear-regression coreset."""


class CoresetParamsLG(CoresetParams):
    """Parameters of the logistic-regression coreset."""

    _coreset_keys = ("algorithm", "solver", "random_state")


class CoresetParamsRIVEX(CoresetParams):
    """Parameters of the decision-tree classification coreset."""

    _coreset_keys = ("algorithm", "solver", "random_state")


class DataTuningParams:
    """The values to try for each sampling parameter of a tree: a list per
    parameter, or None to keep the default.  `create_sample_params()` gives
    one sampling-parameter record per combination."""

    _sample_params_cls = CoresetSampleParams

    def __init__(self, **params):
        names = [f.name for f in fields(self._sample_params_cls)]
        for key, value in params.items():
            if key not in names:
                if key in _CORESET_KEYS:
                    raise TypeError(f"{type(self).__name__}(): {key!r} is not a sampling parameter but a "
                                    f"coreset parameter: give it in coreset_params ({key}=...)")
                raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {key!r}; "
                                f"the sampling parameters are: {', '.join(names)}")
            if value is not None and not isinstance(value, list):
                raise TypeError(f"'{key}' must be a list of the values to try, got {type(value).__name__}")
            if value is not None and not value:
                raise ValueError(f"'{key}' must list at least one value to try")
        for name in names:
            setattr(self, name, params.get(name))

    def to_dict(self):
        """The parameters as a new dictionary (the lists not copied)."""
        return dict(vars(self))

    def create_sample_params(self):
        """One sampling-parameter record per combination of the listed values,
        in the order of the parameters and of their values."""
        items = [(k, v) for k, v in vars(self).items() if v is not None]
        keys = [k for k, _ in items]
        return [self._sample_params_cls(**dict(zip(keys, combo)))
                for combo in itertools.product(*(v for _, v in items))]

    def __eq__(self, other):
        return type(self) is type(other) and vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in vars(self).items() if v is not None)
        return f"{type(self).__name__}({args})"


class DataTuningParamsClassification(DataTuningParams):
    """Data tuning parameters of classification trees (with `class_size`)."""

    _sample_params_cls = CoresetSampleParamsClassification

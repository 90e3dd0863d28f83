"""The services' support layer: decorators, parameter records, the JSON
encoder of saved parameters and the marker mixins."""
import dataclasses
import inspect
import json
import pathlib

import numpy as np
import pytest

from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tessaryn.data.common import DataParams
from tessaryn.services.common import (CoresetParams, DataTuningParams, DataTuningParamsClassification,
                                      PreprocessingParams)
from tessaryn.services.coreset_tree import _mixin
from tessaryn.services.helpers import JSONEncoderExtra
from tessaryn.utils import telemetry, unsupported_method_in


# ------------------------------------------------------------ decorators


class Thing:
    @telemetry
    def act(self, a, b=2, *, c=3):
        """Act."""
        if a is None:
            raise KeyError("a")
        return a + b + c

    @unsupported_method_in("Thing")
    def skip(self, *args, **kwargs):
        return "ran"


def test_telemetry_keeps_the_call_shape():
    assert Thing.act.__name__ == "act" and Thing.act.__doc__ == "Act."
    assert str(inspect.signature(Thing.act)) == "(self, a, b=2, *, c=3)"
    assert Thing().act(1, c=10) == 13
    with pytest.raises(KeyError):
        Thing().act(None)
    with pytest.raises(TypeError):
        Thing().act()


def test_unsupported_method_refuses_every_call():
    for call in (lambda t: t.skip(), lambda t: t.skip(1, x=2)):
        with pytest.raises(NotImplementedError, match="skip is not supported by Thing"):
            call(Thing())
    assert Thing.skip.__name__ == "skip"


# ------------------------------------------------------------ parameter records


def test_coreset_params_to_dict_and_json_round_trip():
    p = CoresetParams(class_weight={np.int64(0): 2.0, 1: np.float64(0.5), "b": 1.0}, algorithm="x",
                      random_state=np.int32(7), enable_estimation=True)
    assert p.to_dict() == {"class_weight": {0: 2.0, 1: 0.5, "b": 1.0}, "enable_estimation": True,
                           "algorithm": "x", "random_state": 7}
    js = p.to_json()
    assert json.loads(json.dumps(js)) == js
    assert CoresetParams(**json.loads(json.dumps(js))) == p
    assert CoresetParams().to_dict() == {"class_weight": None, "enable_estimation": False}
    assert CoresetParams(**CoresetParams().to_json()) == CoresetParams()


def test_coreset_params_refuse_names_of_its_operations():
    with pytest.raises(TypeError, match="to_dict"):
        CoresetParams(to_dict=1)


def test_data_tuning_params():
    assert DataTuningParams._sample_params_cls is CoresetSampleParams
    assert DataTuningParamsClassification._sample_params_cls is CoresetSampleParamsClassification
    d = DataTuningParams(coreset_size=[10, 20], fair=[None])
    assert d.to_dict() == {"coreset_size": [10, 20], "deterministic_size": None, "fair": [None],
                           "sample_all": None}
    assert DataTuningParams(**json.loads(json.dumps(d, cls=JSONEncoderExtra))) == d
    assert [p.coreset_size for p in d.create_sample_params()] == [10, 20]
    assert DataTuningParams().create_sample_params() == [CoresetSampleParams()]
    assert DataTuningParamsClassification(class_size=[{0: 1}]).create_sample_params()[0].class_size == {0: 1}


@pytest.mark.parametrize("kwargs, error", [
    ({"coreset_size": 10}, TypeError),
    ({"coreset_size": []}, ValueError),
    ({"class_size": [{0: 1}]}, TypeError),
    ({"unknown": [1]}, TypeError),
])
def test_data_tuning_params_refusals(kwargs, error):
    with pytest.raises(error):
        DataTuningParams(**kwargs)


def test_preprocessing_params_to_dict():
    d = PreprocessingParams(te_classes=[1]).to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(PreprocessingParams)]
    assert d["te_classes"] == [1] and d["ohe_used_categories"] is None


# ------------------------------------------------------------ JSON encoder


@dataclasses.dataclass
class Record:
    a: int = 0
    b: object = None


def test_json_encoder_writes_plain_values_that_come_back():
    content = {
        "path": pathlib.Path("/tmp/x"),
        "numbers": [np.int64(3), np.float32(0.5), np.bool_(True)],
        "array": np.arange(3),
        "dtype": np.dtype("float64"),
        "record": Record(1, np.array([1.5])),
        "params": CoresetParams(class_weight={0: 2.0}),
        "data_params": DataParams(n_classes=2),
    }
    back = json.loads(json.dumps(content, cls=JSONEncoderExtra))
    assert back["path"] == "/tmp/x"
    assert back["numbers"] == [3, 0.5, True] and back["array"] == [0, 1, 2]
    assert back["dtype"] == "float64"
    assert Record(**back["record"]) == Record(1, [1.5])
    assert CoresetParams(**back["params"]) == content["params"]
    assert DataParams(**back["data_params"]).n_classes == 2


def test_json_encoder_refuses_what_it_cannot_write():
    with pytest.raises(TypeError):
        json.dumps({"f": object()}, cls=JSONEncoderExtra)


# ------------------------------------------------------------ mixins


def test_marker_mixins():
    assert _mixin.CoresetTreeServiceUnsupervisedMixin._is_supervised is False
    assert _mixin.CoresetTreeServiceSupervisedMixin._is_supervised is True
    assert _mixin.CoresetTreeServiceClassifierMixin._is_classification is True
    assert not vars(_mixin.EstimationMixin).keys() - {"__module__", "__doc__", "__dict__", "__weakref__"}

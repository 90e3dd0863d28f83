"""The size arguments of a cleaning-sample request."""
import numpy as np
import pytest

from tessaryn.data.common import TargetField
from tessaryn.services._vostrel import CoresetServiceBase


class Service(CoresetServiceBase):
    _is_supervised = True

    def __init__(self, target_dtype="<none>", mixed=False):
        super().__init__(data_tuning_params=None)
        if target_dtype != "<none>":
            self.data_manager.data_params.target = TargetField("y", dtype=target_dtype)
        self.data_manager.data_params_internal.y_mixed_types = mixed

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **params):
        pass


INT = np.dtype("int64")


@pytest.mark.parametrize("is_cls, size, class_size, target, expected", [
    (True, 0, None, INT, (0, None, None, None)),
    (False, 10, None, INT, (10, None, None, None)),
    (True, None, {"A": "any", "B": 5}, "<none>", (None, {"B": 5}, ["A", "B"], None)),
    (True, None, {"A": "all"}, "<none>", (None, {}, ["A"], ["A"])),
    (True, None, {"A": "any", "B": "all"}, "<none>", (None, {}, ["B"], ["B"])),
    (True, 10, {"A": "all"}, "<none>", (10, {}, None, ["A"])),
    (True, 3, {"0": 1, "1": "all"}, INT, (3, {0: 1}, None, [1])),
    (True, 3, {1: 2, 0: "any"}, np.dtype("int32"), (3, {1: 2}, [1, 0], None)),  # same kind: kept
    (True, 3, {"a": 2}, None, (3, {"a": 2}, None, None)),  # no target type known
    (True, 3, {5: 1}, np.dtype("float64"), (3, {5.0: 1}, None, None)),
    (True, 3, {0: 1, 1: 2}, np.dtype("bool"), (3, {False: 1, True: 2}, None, None)),
])
def test_results(is_cls, size, class_size, target, expected):
    assert Service(target).validate_cleaning_samples_arguments(is_cls, size, class_size) == expected


def test_converted_keys_are_values_of_the_target_type_and_the_dict_is_the_callers_when_unchanged():
    _, class_size, _, _ = Service(INT).validate_cleaning_samples_arguments(True, 1, {"0": 4, "1": 5})
    assert [type(k) for k in class_size] == [np.int64, np.int64]
    given = {0: 4, 1: 5}
    assert Service(INT).validate_cleaning_samples_arguments(True, 1, given)[1] is given
    mixed = {"0": 4, "x": 1}
    assert Service(INT, mixed=True).validate_cleaning_samples_arguments(True, 1, mixed)[1] is mixed


@pytest.mark.parametrize("is_cls, size, class_size, target, message", [
    (True, -1, None, INT, "`size` needs to be greater than 0"),
    (True, None, None, INT, "Either `class_size` or `size` must be provided."),
    (True, None, {}, INT, "Either `class_size` or `size` must be provided."),
    (False, None, {"a": 1}, INT, "`size` must be provided."),
    (False, 5, {1: 2}, INT, "`class_size and sample_all can only be used in classification tasks"),
    (False, 5, {1: "all"}, INT, "`class_size and sample_all can only be used in classification tasks"),
    (True, 5, {"x": 1}, INT, "Cannot convert `class_size` keys. Expected int64 got str32 instead."),
    # a conversion that would change a class or merge two is refused the same way
    (True, 5, {1.7: 1}, INT, "Cannot convert `class_size` keys. Expected int64 got float64 instead."),
    (True, 5, {"1": 1, "01": 2}, INT, "Cannot convert `class_size` keys. Expected int64 got str64 instead."),
    (True, 5, {2: 1}, np.dtype("bool"), "Cannot convert `class_size` keys. Expected bool got int64 instead."),
])
def test_refusals(is_cls, size, class_size, target, message):
    with pytest.raises(ValueError) as e:
        Service(target).validate_cleaning_samples_arguments(is_cls, size, class_size)
    assert str(e.value) == message


@pytest.mark.parametrize("size, class_size, argument", [
    (True, None, "size"),
    (np.int64(3), None, "size"),
    (3.0, None, "size"),
    (3, [1, 2], "class_size"),
    (3, type("D", (dict,), {})(a=1), "class_size"),
])
def test_type_errors_come_first(size, class_size, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        Service(INT).validate_cleaning_samples_arguments(False, size, class_size)

// Column type detection of tessaryn.data.fennic.
//
// `_detect_types_numpy` gives one type per column: the array's dtype, or for
// an array of generic objects the type of the column's first value that is
// present (None and float NaN cells count as missing).  `_find_categorical_types`
// marks categorical columns with CAT_T: declared ones, those whose type is
// categorical in itself, and those with fewer distinct values than a
// threshold.  Distinct values are counted by the module's `unique`, or, while
// that is the array utilities' own function, by the counting kernels.
#include "fennic_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;

const char *const kReshape = "Please reshape the input data into 2-dimensional matrix.";

// ------------------------------------------------------- _check_data_shape

py::object check_data_shape(py::object data) {
    // A lookup that fails with AttributeError skips the length test, and the second lookup of
    // `shape` below then reports it to the caller. Any other error from the lookup is passed on at
    // once.
    PyObject *shape = PyObject_GetAttrString(data.ptr(), "shape");
    if (shape) {
        py::object s = py::reinterpret_steal<py::object>(shape);
        if (py::len(s) != 2) raise(PyExc_ValueError, kReshape);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        rethrow();
    }
    py::object result = data.attr("shape");
    // The length test accepts any sequence of two, so a `shape` given as a list [5, 3] gets past
    // it and is turned down here with TypeError.
    if (!PyTuple_Check(result.ptr()))
        raise_fmt(PyExc_TypeError, "Expected tuple, got %s", Py_TYPE(result.ptr())->tp_name);
    return result;
}
TESSARYN_FUNCTIONS {
    m.def("_check_data_shape(data)",
          "The (rows, columns) shape of 2-D data; ValueError for data of another\n"
          "number of dimensions.",
          check_data_shape);
}

// ------------------------------------------------------- _detect_types_numpy

// A cell that stands for a missing value: None, pd.NA, or a floating NaN.
bool is_missing(PyObject *o, PyTypeObject *np_floating) {
    // NumPy lets a cell of an object array be a null pointer and reads it as None, so null is
    // tested before anything looks at the object.
    if (o == nullptr || o == Py_None || fm::is_pd_na(o)) return true;
    // np.float64 derives from Python's float and is settled here; np.float32 and np.float16 do
    // not, and need the `np_floating` test below.
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyObject_TypeCheck(o, np_floating)) {
        const double v = PyFloat_AsDouble(o);
        // -1.0 is both a legitimate value and the error return of PyFloat_AsDouble, so only a
        // pending exception tells the two apart.
        if (v == -1.0 && PyErr_Occurred()) rethrow();
        return std::isnan(v);
    }
    return false;
}

// The type that stands for a column whose chosen value is `v`.
py::object value_type(const py::handle &v, const py::handle &ndarray) {
    if (v.ptr() == nullptr) return py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(Py_None));
    // Array cells must leave before the infinity comparisons: an array compares elementwise and
    // gives no single answer. Instances of ndarray subclasses are also reported as plain ndarray.
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)ndarray.ptr()))
        return py::reinterpret_borrow<py::object>(ndarray);
    const py::object float_type = py::reinterpret_borrow<py::object>((PyObject *)&PyFloat_Type);
    // An exact float ends up as float whether or not it is infinite, so this branch just avoids
    // the Python comparisons. Other values are compared by equality, which turns an infinite
    // np.float32 into float while a finite one keeps its own type.
    if (PyFloat_CheckExact(v.ptr())) {
        if (std::isinf(PyFloat_AS_DOUBLE(v.ptr()))) return float_type;
    } else {
        const py::float_ inf(std::numeric_limits<double>::infinity());
        const py::float_ minus_inf(-std::numeric_limits<double>::infinity());
        if (rich_compare(v, inf, Py_EQ) || rich_compare(v, minus_inf, Py_EQ)) return float_type;
    }
    return py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(v.ptr()));
}

py::object detect_types_numpy(py::object data) {
    py::list types;
    // Shape (0, 3) yields an empty list, not three entries. The early return also protects the
    // array path below, which reads row 0 of a column without checking that there is one.
    if (rich_compare(data.attr("size"), py::int_(0), Py_EQ)) return types;
    py::list shape = unpack(data.attr("shape"), 2);
    const py::object n_obj = shape[0], d_obj = shape[1];
    py::object dtype = data.attr("dtype");
    const py::object object_type =
        py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);
    const py::ssize_t d = py::cast<py::ssize_t>(d_obj);
    // A dtype other than object holds for the whole array, so it is repeated for each column and
    // no cell is read.
    if (rich_compare(dtype, object_type, Py_NE)) {
        for (py::ssize_t c = 0; c < d; ++c) types.append(dtype);
        return types;
    }
    const py::ssize_t n = py::cast<py::ssize_t>(n_obj);
    py::object np = mattr("np");
    const py::object ndarray = np.attr("ndarray");
    auto *np_floating = (PyTypeObject *)np.attr("floating").ptr();

    if (py::isinstance<py::array>(data)) {
        auto a = py::reinterpret_borrow<py::array>(data);
        const char *base = static_cast<const char *>(a.data());
        const py::ssize_t rs = a.strides(0), cs = a.strides(1);
        // Returns a borrowed pointer, valid while `a` holds the array. Addressing through both
        // strides handles C order, Fortran order and sliced views alike, and memcpy makes no
        // demand on the alignment of the cell.
        auto cell = [&](py::ssize_t r, py::ssize_t c) {
            PyObject *o;
            std::memcpy(&o, base + r * rs + c * cs, sizeof o);
            return o;
        };
        for (py::ssize_t c = 0; c < d; ++c) {
            // The scan tests rows 0 to n - 2 and otherwise settles on the last row untested. With
            // n = 3, [None, nan, "a"] stops at r = 2 and gives str, while [None, None, nan] also
            // stops there and gives float.
            py::ssize_t r = 0;
            while (r < n - 1 && is_missing(cell(r, c), np_floating)) ++r;
            PyObject *o = cell(r, c);
            types.append(value_type(o ? py::handle(o) : py::handle(Py_None), ndarray));
        }
        return types;
    }
    // Any other 2-D container of generic objects: cells read by indexing.
    for (py::ssize_t c = 0; c < d; ++c) {
        py::object v;
        // Without a break, `v` still holds the last cell read, so a column of missing values gets
        // the type of its last one, as in the array path.
        for (py::ssize_t r = 0; r < n; ++r) {
            v = data[py::make_tuple(r, c)];
            if (!is_missing(v.ptr(), np_floating)) break;
        }
        types.append(value_type(v, ndarray));
    }
    return types;
}
TESSARYN_FUNCTIONS {
    m.def("_detect_types_numpy(data)",
          "One type per column of a 2-D NumPy array: the array's dtype; for generic\n"
          "objects the type of the column's first value that is not missing (None\n"
          "and float NaN are missing; the last value when all are), with the NumPy\n"
          "array type for array cells and the float type for infinities.  An empty\n"
          "list for an array without elements.",
          detect_types_numpy);
}

// ------------------------------------------------------- _is_categorical_dtype

bool is_categorical_dtype(const py::handle &typ) {
    int inst = PyObject_IsInstance(typ.ptr(), mattr("CategoricalDtype").ptr());
    if (inst < 0) rethrow();
    if (inst) return true;
    // Equality is used, not identity, because `typ` may be a NumPy dtype: np.dtype("O") equals
    // `object` without being the same object.
    return rich_compare(typ, (PyObject *)&PyBaseObject_Type, Py_EQ) ||
           rich_compare(typ, (PyObject *)&PyUnicode_Type, Py_EQ) ||
           rich_compare(typ, mattr("CAT_T"), Py_EQ);
}
TESSARYN_FUNCTIONS {
    m.def("_is_categorical_dtype(typ)",
          "True for a type that is categorical in itself: a pandas CategoricalDtype,\n"
          "the generic object type, the text type or CAT_T.",
          [](py::object typ) { return py::bool_(is_categorical_dtype(typ)); });
}

// ------------------------------------------------------- _find_categorical_types

bool is_whole_number(const py::handle &o, const py::handle &np_integer) {
    if (PyLong_Check(o.ptr())) return true;  // booleans included
    // NumPy integers such as np.int64 are not subclasses of Python's int, so they need this second
    // test.
    int inst = PyObject_IsInstance(o.ptr(), np_integer.ptr());
    if (inst < 0) rethrow();
    return inst != 0;
}

// `k` clamped into long long (it is a whole number).
long long as_long_long(const py::handle &k) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(k.ptr()));
    if (!idx) rethrow();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rethrow();
    // Clamping does not change the outcome of a threshold test, since a column cannot have
    // anywhere near this many distinct values.
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return v;
}

// One threshold test: column `j` is marked when it has fewer than `k`
// distinct values.
struct ThresholdTest {
    // Index into `feature_types` and column of the data, kept as a Python object because both are
    // indexed with it.
    py::object j;
    // May be 0 when it comes from a small share of few rows; no column has fewer than 0 distinct
    // values, so such a test marks nothing.
    py::object k;
};

// Works in three passes: pick the tests that count, gather distinct counts from the kernels where
// possible, then decide in test order and write CAT_T into `feature_types`. Marks are written as
// they are decided, so those made before an exception remain.
void run_threshold_tests(const py::object &data, const py::object &feature_types,
                         const std::vector<ThresholdTest> &tests) {
    const py::object is_cat = mattr("_is_categorical_dtype");
    const py::object bool_type = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    const py::object cat = mattr("CAT_T");
    auto skipped = [&](const py::object &j) {
        py::object t = feature_types[j];
        return truthy(is_cat(t)) || rich_compare(t, bool_type, Py_EQ);
    };

    // Which tests count at all: a column that is categorical or boolean is
    // left alone, and the only change made below is marking a column.
    std::vector<bool> counted(tests.size());
    for (std::size_t i = 0; i < tests.size(); ++i) counted[i] = !skipped(tests[i].j);

    // With the array utilities' own `unique`, count the kernels' columns up
    // front, all at once, each only as far as its largest threshold needs.
    std::vector<std::optional<std::size_t>> fast(tests.size());
    std::vector<std::optional<py::ssize_t>> position(tests.size());
    if (is_original("unique") && py::isinstance<py::array>(data)) {
        auto a = py::reinterpret_borrow<py::array>(data);
        const py::ssize_t ncols = a.ndim() == 2 ? a.shape(1) : 0;
        const auto nrows = std::size_t(a.ndim() == 2 ? a.shape(0) : 0);
        std::map<py::ssize_t, std::size_t> caps;
        for (std::size_t i = 0; i < tests.size(); ++i) {
            if (!counted[i]) continue;
            position[i] = fm::column_position(tests[i].j, ncols);
            if (!position[i]) continue;
            const long long k = as_long_long(tests[i].k);
            // A count that reaches k already settles the test, so counting may stop there. With
            // 100 rows, k = 10 gives cap 10 and k = 250 gives 101, which no column can reach.
            // Testing k <= 0 first keeps a negative k from wrapping to a huge unsigned value.
            const std::size_t cap =
                k <= 0 ? 0 : (std::size_t(k) > nrows ? nrows + 1 : std::size_t(k));
            // Tests on the same column share one count, taken to the larger cap. With thresholds 5
            // and 20 the cap is 20, and a count of 12 answers both: not below 5, but below 20.
            auto &c = caps[*position[i]];
            c = std::max(c, cap);
        }
        std::vector<fm::CountTask> tasks;
        for (const auto &[col, cap] : caps) tasks.push_back({col, cap});
        const auto counts = fm::distinct_counts(data, tasks);
        std::map<py::ssize_t, std::optional<std::size_t>> by_column;
        // `counts` runs parallel to `tasks`. A column for which the kernels return no count stays
        // empty and falls back to `unique`.
        for (std::size_t t = 0; t < tasks.size(); ++t) by_column[tasks[t].column] = counts[t];
        for (std::size_t i = 0; i < tests.size(); ++i)
            if (position[i]) fast[i] = by_column[*position[i]];
    }

    std::vector<py::ssize_t> marked;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        if (!counted[i]) continue;
        // `counted` was fixed before any marking, so a column marked by an earlier test has to be
        // recognised here. Comparing resolved positions works even if the two tests hold different
        // index objects.
        if (position[i] && std::find(marked.begin(), marked.end(), *position[i]) != marked.end())
            continue;
        bool fewer;
        if (fast[i]) {
            const long long k = as_long_long(tests[i].k);
            // The comparison is strict: 3 distinct values with k = 3 leave the column alone, with
            // k = 4 they mark it.
            fewer = k > 0 && (long long)*fast[i] < k;
        } else {
            // the column may have been marked by an earlier test
            if (skipped(tests[i].j)) continue;
            py::object column =
                data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), tests[i].j)];
            py::object n_unique = py::int_(py::len(mattr("unique")(column)));
            fewer = rich_compare(n_unique, tests[i].k, Py_LT);
        }
        if (fewer) {
            feature_types[tests[i].j] = cat;
            if (position[i]) marked.push_back(*position[i]);
        }
    }
}

// The order of the stages matters: the threshold tests skip columns already marked by the first
// two. A declared boolean column is marked, although a threshold would pass it over.
// `feature_names` is used just for declared names and dict thresholds.
py::object find_categorical_types(py::object data, py::object feature_names,
                                  py::object feature_types, py::object categorical_features,
                                  py::object categorical_threshold) {
    const py::object cat = mattr("CAT_T");

    // Declared columns: positions when every member is a whole number, else names.
    if (!categorical_features.is_none()) {
        // The members are walked twice, first to classify and then to mark, so an iterable that
        // can be consumed once must be held in a list.
        py::list members(categorical_features);
        const py::object np_integer = mattr("np").attr("integer");
        bool positions = true;
        for (const auto &member : members)
            if (!is_whole_number(member, np_integer)) {
                // One member that is not a whole number turns all of them into names: in [0,
                // "age"] the 0 is also looked up in `feature_names`, not used as a position.
                positions = false;
                break;
            }
        for (const auto &member : members) {
            if (positions)
                feature_types[member] = cat;
            else
                feature_types[feature_names.attr("index")(member)] = cat;
        }
    }

    // Columns whose type is categorical in itself.
    const py::object is_cat = mattr("_is_categorical_dtype");
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(feature_types)); ++i) {
        py::int_ pos(i);
        if (truthy(is_cat(feature_types[pos]))) feature_types[pos] = cat;
    }

    // Runs even without a threshold, so data that is not 2-D is rejected in that case too, after
    // the marks above have been made.
    const py::object n_samples = mattr("_check_data_shape")(data)[py::int_(0)];

    // Columns with few distinct values.
    const py::object is_int = mattr("is_int"), is_percent = mattr("is_percent");
    auto share_threshold = [&](const py::object &share) {
        py::object product =
            py::reinterpret_steal<py::object>(PyNumber_Multiply(n_samples.ptr(), share.ptr()));
        if (!product) rethrow();
        // The product is truncated toward zero: 150 rows with a share of 0.05 give 7.5, hence k =
        // 7, and columns with up to 6 distinct values are marked. With 10 rows the same share
        // gives k = 0.
        py::object k = py::reinterpret_steal<py::object>(PyNumber_Long(product.ptr()));
        if (!k) rethrow();
        return k;
    };
    std::vector<ThresholdTest> tests;
    // Holds an error met while reading a dict threshold until the tests collected before it have
    // run.
    std::optional<py::error_already_set> pending;
    const py::handle thr = categorical_threshold;
    // The integer form is tried before the share, so a value that both checks accept is taken as a
    // count.
    if (truthy(is_int(thr, py::arg("positive") = true))) {
        for (py::ssize_t j = 0; j < py::ssize_t(py::len(feature_types)); ++j)
            tests.push_back({py::int_(j), py::reinterpret_borrow<py::object>(thr)});
    } else if (truthy(is_percent(thr))) {
        py::object k = share_threshold(py::reinterpret_borrow<py::object>(thr));
        for (py::ssize_t j = 0; j < py::ssize_t(py::len(feature_types)); ++j)
            tests.push_back({py::int_(j), k});
    } else if (PyDict_Check(thr.ptr())) {
        try {
            for (py::handle item : thr.attr("items")()) {
                py::object name = item[py::int_(0)], value = item[py::int_(1)];
                // The name is resolved before the value is examined, so an unknown name raises
                // whatever its value. For {"a": 5, "zzz": 5} with only "a" known, "a" is still
                // tested and then the lookup error is raised.
                py::object j = feature_names.attr("index")(name);
                if (truthy(is_int(value, py::arg("positive") = true)))
                    tests.push_back({j, value});
                else if (truthy(is_percent(value)))
                    tests.push_back({j, share_threshold(value)});
            }
        } catch (py::error_already_set &e) {
            // the tests of the entries before the failing one still apply
            pending = std::move(e);
        }
    } else if (!thr.is_none()) {
        raise_fmt(PyExc_TypeError,
                  "`categorical_threshold` must be positive int, percent or dict, found %S",
                  thr.ptr());
    }
    // Must come before the rethrow, or the tests queued ahead of a bad dict entry would be lost.
    // If a test itself raises, that error reaches the caller in place of the pending one.
    run_threshold_tests(data, feature_types, tests);
    if (pending) throw std::move(*pending);
    return feature_types;
}
TESSARYN_FUNCTIONS {
    m.def(
        "_find_categorical_types(data, feature_names, feature_types, categorical_features, "
        "categorical_threshold)",
        "Mark the categorical columns of `feature_types` with CAT_T, in place, and\n"
        "return that list: the declared `categorical_features` (positions when all\n"
        "are whole numbers, else names looked up in `feature_names`), columns\n"
        "whose type is categorical in itself, and, by `categorical_threshold` (a\n"
        "positive int, a share of the rows, or a dict from feature name to either),\n"
        "columns with fewer distinct values than the threshold.  Boolean columns\n"
        "are never marked by a threshold.",
        find_categorical_types);
}

}  // namespace

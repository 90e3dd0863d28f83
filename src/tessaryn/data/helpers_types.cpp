// tessaryn.data.helpers: dtype and container tests, conversions, missing and
// infinite values, the HDF5 array test, represented counts and feature
// slices.
#include "helpers_internal.hpp"

#include <cmath>
#include <string>

namespace tessaryn::helpers {
namespace {

// ============================================================ type tests

py::object issubdtype(const py::object &v, const char *what) {
    // The type is looked up by name on NumPy, and abstract types match all their subtypes:
    // "number" covers integers, floats and complex values, but not booleans.
    py::object np = mattr("np");
    return np.attr("issubdtype")(v, np.attr(what));
}
TESSARYN_FUNCTIONS {
    m.def("is_object_dtype(v)", "Whether v is the object dtype.",
          [](py::object v) { return issubdtype(v, "object_"); });
    m.def("is_dtype_numeric(v)", "Whether v is a numeric dtype.",
          [](py::object v) { return issubdtype(v, "number"); });
    m.def("is_dtype_floating(v)", "Whether v is a floating dtype.",
          [](py::object v) { return issubdtype(v, "floating"); });
}

// Sources are tried in turn: v as NumPy reads it, then its numpy_dtype, then its type attribute.
// Each goes through the scalar type, which drops details such as byte order or text length, so a
// big-endian int32 comes back as native int32.
py::object to_dtype(py::object v) {
    py::object dtype = mattr("np").attr("dtype");
    try {
        return dtype(dtype(v).attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        return dtype(v.attr("numpy_dtype").attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        return dtype(v.attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return dtype(py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type));
}
TESSARYN_FUNCTIONS {
    m.def("to_dtype(v)", "A NumPy dtype for v; the object dtype when none fits.", to_dtype);
}

// The attribute is really fetched, so a property runs its code. An ordinary error of any kind
// counts as absent and must be cleared before returning; other errors are thrown on.
bool has_attr_quiet(const py::handle &v, const char *name) {
    PyObject *r = PyObject_GetAttrString(v.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// This is a duck test: a series or a one-dimensional array passes as well as a frame, while a
// plain list does not.
bool is_dataset(py::object v) { return has_attr_quiet(v, "ndim") && has_attr_quiet(v, "shape"); }
TESSARYN_FUNCTIONS { m.def("is_dataset(v)", "Whether v has ndim and shape.", is_dataset); }

bool is_pd_array(py::object arr) {
    py::object pd = mattr("pd");
    // The class is read from __class__ rather than the C type, so an object that reports a pandas
    // class there is accepted too.
    py::object cls = arr.attr("__class__");
    int r = PyObject_IsSubclass(cls.ptr(),
                                py::make_tuple(pd.attr("DataFrame"), pd.attr("Series")).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
TESSARYN_FUNCTIONS {
    m.def("is_pd_array(arr)", "Whether arr is a pandas frame or series.", is_pd_array);
}

py::object to_df(py::object arr) {
    py::object frame = mattr("pd").attr("DataFrame");
    // No copy is made here, so changes to the result also change the caller's frame.
    if (is_instance(arr, frame)) return arr;
    return frame(arr);
}
TESSARYN_FUNCTIONS { m.def("to_df(arr)", "arr as a pandas frame (itself when it is one).", to_df); }

bool is_ndarray(py::object arr) { return is_instance(arr, mattr("np").attr("ndarray")); }
TESSARYN_FUNCTIONS { m.def("is_ndarray(arr)", "Whether arr is a NumPy array.", is_ndarray); }

py::object to_ndarray(py::object arr) {
    if (truthy(mattr("is_ndarray")(arr))) return arr;
    py::object out = mattr("np").attr("array")(arr);
    // Some containers (pandas frames under NumPy 2) hand np.array a view of
    // their own memory and ignore its copy request; the caller must get an
    // array of its own, not one that writes through to its frame.
    if (!out.attr("base").is_none()) out = out.attr("copy")();
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("to_ndarray(arr)", "arr as a NumPy array (itself when it is one).", to_ndarray);
}

py::object y_to1d(py::object y) {
    // A (5, 1) array becomes shape (5,), and any further columns are left out. Other dimensions
    // pass through untouched.
    if (rich_eq(y.attr("ndim"), py::int_(2)))
        return y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return y;
}
TESSARYN_FUNCTIONS {
    m.def("y_to1d(y)", "The first column of a two-dimensional y, else y.", y_to1d);
}

// ============================================================ missing values

// Read once per call: the markers an object element is tested against.
struct MissingMarkers {
    py::object np, na, nat, np_inexact, np_time, texts[3];
};

bool np_true(const py::object &fn, const py::handle &el) { return truthy(fn(el)); }

// The checks run from cheap C type tests to slower NumPy calls, and the order matters: None, texts
// and integers are settled before any NumPy function sees them.
bool object_is_missing(const py::handle &el, const MissingMarkers &mk) {
    PyObject *o = el.ptr();
    // NumPy's float64 is a subclass of float and is handled here as well.
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        return std::isnan(d) || std::isinf(d);
    }
    if (PyUnicode_Check(o)) {
        // Only the three exact marker texts count; a text such as "nan" is an ordinary value.
        for (const auto &t : mk.texts)
            if (rich_eq(el, t)) return true;
        return false;
    }
    if (o == Py_None) return true;
    // Booleans are integers in Python, so they leave here as well.
    if (PyLong_Check(o)) return false;
    if (PyComplex_Check(o)) {
        Py_complex c = PyComplex_AsCComplex(o);
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::isnan(c.real) || std::isnan(c.imag) || std::isinf(c.real) || std::isinf(c.imag);
    }
    // Identity is used because comparing with pd.NA gives NA again, whose truth value raises an
    // error.
    if (el.is(mk.na) || el.is(mk.nat)) return true;
    // Other NumPy floating scalars (float16, float32, longdouble, complex).
    if (is_instance(el, mk.np_inexact))
        return np_true(mk.np.attr("isnan"), el) || np_true(mk.np.attr("isinf"), el);
    // NumPy's own NaT values are not one shared object, so they need isnat instead of an identity
    // test.
    if (is_instance(el, mk.np_time)) return np_true(mk.np.attr("isnat"), el);
    return false;
}

// Object and extension arrays are walked element by element, while native NumPy dtypes get a
// vectorised mask. For [1.0, nan, inf] both routes give positions 1 and 2; these are positions,
// not pandas labels.
py::list get_inf_nan_indexes(py::object arr) {
    py::object dt = arr.attr("dtype");
    py::object np = mattr("np");
    py::list out;
    py::object object_type = py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);
    bool numpy_dtype = is_instance(dt, np.attr("dtype"));
    py::object walk;
    if (!numpy_dtype) {
        // A pandas extension array: look at its values one by one, with
        // pandas' missing markers standing in for its missing values.
        walk = np.attr("asarray")(arr, py::arg("dtype") = object_type);
    } else if (rich_eq(dt, object_type)) {
        walk = arr;
    }
    // A null walk means a native NumPy dtype, which goes on to the mask below.
    if (walk) {
        py::object pd = mattr("pd");
        MissingMarkers mk;
        mk.np = np;
        mk.na = pd.attr("NA");
        mk.nat = pd.attr("NaT");
        mk.np_inexact = np.attr("inexact");
        mk.np_time = py::make_tuple(np.attr("datetime64"), np.attr("timedelta64"));
        mk.texts[0] = py::str("np.nan");
        mk.texts[1] = py::str("np.inf");
        mk.texts[2] = py::str("-np.inf");
        Py_ssize_t i = 0;
        for (py::handle el : walk) {
            if (object_is_missing(el, mk)) out.append(py::int_(i));
            ++i;
        }
        return out;
    }
    // Floats and complex values can be NaN or infinite, whereas dates and time spans have only
    // NaT, hence the separate tests by kind.
    std::string kind = py::str(dt.attr("kind")).cast<std::string>();
    py::object mask;
    if (kind == "f" || kind == "c")
        mask = np.attr("logical_or")(np.attr("isnan")(arr), np.attr("isinf")(arr));
    else if (kind == "M" || kind == "m")
        mask = np.attr("isnat")(arr);
    else
        return out;  // integers, booleans, texts: no missing values possible
    // np.where returns one index array per axis, and the first holds the positions. These are
    // added as NumPy integers, while the walk above adds Python ones.
    py::tuple where = np.attr("where")(mask);
    out.attr("extend")(where[0]);
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("_get_inf_nan_indexes(arr)",
          "Ascending positions of the missing and infinite values of arr.", get_inf_nan_indexes);
}

bool is_unsupported_hdf5_array(py::object arr) {
    if (!rich_eq(arr.attr("dtype").attr("kind"), py::str("O"))) return false;
    py::object np = mattr("np");
    // Texts are labels, even when they spell numbers: "01" and "1" must not
    // both become 1.0.
    py::object flat = np.attr("asarray")(arr).attr("ravel")();
    for (py::handle el : flat)
        if (PyUnicode_Check(el.ptr()) || PyBytes_Check(el.ptr())) return true;
    try {
        // The conversion is only a trial and its result is dropped. None converts to NaN and is
        // accepted, while a dict raises TypeError and makes the array unsupported.
        np.attr("array")(arr, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return true;
        throw;
    }
    return false;
}
TESSARYN_FUNCTIONS {
    m.def("is_unsupported_hdf5_array(arr)",
          "Whether an object array holds values that cannot be stored as float64.",
          is_unsupported_hdf5_array);
}

// With classification the counts are kept per class, otherwise they are subtracted as a whole. For
// {a: 5, b: 2} and {b: 2, c: 1} the result is {a: 5, c: 1}: b drops to zero and is removed, c is
// new and keeps its count.
py::object update_n_represents(py::object original, py::object new_, py::object is_classification) {
    if (original.is_none()) return new_;
    if (truthy(is_classification)) {
        for (py::handle kv : new_.attr("items")()) {
            auto class_count = unpack2(kv);
            py::object cls = class_count.first, count = class_count.second;
            int has = PySequence_Contains(original.ptr(), cls.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) {
                py::object stored = original[cls];
                // Subtracting may change the stored count in place or make a new object, so the
                // result is written back. Either way the caller's original mapping is modified.
                PyObject *r = PyNumber_InPlaceSubtract(stored.ptr(), count.ptr());
                if (!r) throw py::error_already_set();
                original[cls] = py::reinterpret_steal<py::object>(r);
            } else {
                original[cls] = count;
            }
        }
        // Zero counts are filtered into a new dict, so the returned mapping is not the original
        // object. Negative counts are kept.
        py::dict kept_counts;
        py::object zero = py::int_(0);
        for (py::handle kv : original.attr("items")()) {
            auto class_count = unpack2(kv);
            if (rich_compare(class_count.second, zero, Py_NE))
                kept_counts[class_count.first] = class_count.second;
        }
        return kept_counts;
    }
    // A NumPy array is changed in place and returned itself, while a plain number gives a new
    // object, so callers must use the return value.
    PyObject *r = PyNumber_InPlaceSubtract(original.ptr(), new_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
TESSARYN_FUNCTIONS {
    m.def("_update_n_represents(original, new, is_classification)",
          "Represented counts original minus new.", update_n_represents);
}

py::object get_feature_slice(py::object dset, py::object cat_feature_idx) {
    // The key stands for [:, cat_feature_idx]. Frames need iloc because their plain indexing goes
    // by label, not position.
    py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), cat_feature_idx);
    if (is_instance(dset, mattr("pd").attr("DataFrame"))) return dset.attr("iloc")[key];
    return dset[key];
}
TESSARYN_FUNCTIONS {
    m.def("get_feature_slice(dset, cat_feature_idx)", "Columns of dset by position.",
          get_feature_slice);
}

}  // namespace
}  // namespace tessaryn::helpers

// NumPy buffers: dtype dispatch, contiguous views, and the rows of an
// array-like (how many, and those a mask keeps).
#pragma once

#include "tessaryn/errors.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaryn {

// Call f(T{}) with T the C++ type of `dt` among the numeric types named by
// the flags; otherwise raise TypeError mentioning `what`.
enum DTypeSet : unsigned {
    DT_BOOL = 1u,
    DT_SINT = 2u,
    DT_UINT = 4u,
    DT_FLOAT = 8u,
    DT_INT = DT_SINT | DT_UINT,
    DT_NUMERIC = DT_INT | DT_FLOAT,
    DT_ALL = DT_NUMERIC | DT_BOOL,
};

template <typename F>
auto dispatch_dtype(const py::dtype &dt, unsigned allowed, F &&f, const char *what = "array")
    -> decltype(f(double{})) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if ((allowed & DT_FLOAT) && kind == 'f') {
        if (size == 8) return f(double{});
        if (size == 4) return f(float{});
    }
    if ((allowed & DT_SINT) && kind == 'i') {
        switch (size) {
            case 8:
                return f(std::int64_t{});
            case 4:
                return f(std::int32_t{});
            case 2:
                return f(std::int16_t{});
            case 1:
                return f(std::int8_t{});
        }
    }
    if ((allowed & DT_UINT) && kind == 'u') {
        switch (size) {
            case 8:
                return f(std::uint64_t{});
            case 4:
                return f(std::uint32_t{});
            case 2:
                return f(std::uint16_t{});
            case 1:
                return f(std::uint8_t{});
        }
    }
    if ((allowed & DT_BOOL) && kind == 'b') return f(bool{});
    raise(PyExc_TypeError,
          std::string("unsupported dtype for ") + what + ": " + py::str(dt).cast<std::string>());
}

// A C-contiguous, native-order array of T viewing (or converting) `o`;
// NumPy's error when `o` cannot be converted (never a null array).
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_carray(const py::handle &o) {
    return py::array_t<T, py::array::c_style | py::array::forcecast>(
        py::reinterpret_borrow<py::object>(o));
}

// f(pa, na, pb, nb) over the C-contiguous data of `a` and `b`, each viewed
// as its own C++ type among the types named by `allowed`, with the GIL
// released for the call (so `f` must not touch Python objects).
template <typename F>
void dispatch_pair_nogil(const py::array &a, const py::array &b, unsigned allowed, F &&f) {
    dispatch_dtype(a.dtype(), allowed, [&](auto ta) {
        using A = decltype(ta);
        auto ac = as_carray<A>(a);
        dispatch_dtype(b.dtype(), allowed, [&](auto tb) {
            using B = decltype(tb);
            auto bc = as_carray<B>(b);
            const A *pa = ac.data();
            const B *pb = bc.data();
            const auto na = static_cast<std::size_t>(ac.size());
            const auto nb = static_cast<std::size_t>(bc.size());
            py::gil_scoped_release nogil;
            f(pa, na, pb, nb);
        });
    });
}

// The rows of an array-like: shape[0] where it has a shape (0 for a 0-d
// one), else its length; 0 for None.
inline std::size_t n_rows(const py::handle &X) {
    if (X.is_none()) return 0;
    if (py::hasattr(X, "shape")) {
        py::tuple shape = X.attr("shape");
        return shape.size() == 0 ? 0 : shape[0].cast<std::size_t>();
    }
    const Py_ssize_t n = PyObject_Length(X.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// The rows of `field` where the boolean `mask` is true, along the first
// axis: a frame or series by position (`iloc`, so a mask never selects its
// columns), an array directly, anything else (a list, a tuple) as an array.
inline py::object rows_where(const py::handle &field, const py::handle &mask) {
    if (py::hasattr(field, "iloc")) return field.attr("iloc")[mask];
    if (py::isinstance<py::array>(field)) return field[mask];
    return py::module_::import("numpy").attr("asarray")(field)[mask];
}

// The fields of a row record (a Dataset, or any sequence of arrays and
// Nones) each kept at the rows where `mask` is true; a None stays None.
inline py::list masked_fields(const py::handle &dataset, const py::handle &mask) {
    py::list fields;
    for (py::handle f : py::iter(dataset))
        fields.append(f.is_none() ? py::none() : rows_where(f, mask));
    return fields;
}

}  // namespace tessaryn

// NumPy buffers: dtype dispatch and contiguous views.
#pragma once

#include "tessaryn/errors.hpp"

#include <pybind11/numpy.h>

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

}  // namespace tessaryn

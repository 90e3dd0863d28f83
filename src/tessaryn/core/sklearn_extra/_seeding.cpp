// tessaryn.core.sklearn_extra._seeding: the kernel behind the weighted
// k-means++ seeding of tessaryn.core.sklearn_extra.wkmeans_plusplus.
//
// The Python function validates its arguments and draws every random number
// from its NumPy generator; this module runs the distance passes with the GIL
// released and calls back for each draw.
#include "tessaryn/common.hpp"
#include "tessaryn/kmeanspp.hpp"
#include "tessaryn/parallel.hpp"

#include <cstdint>
#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// A C-contiguous array of T viewing (or converting) `o`; NumPy's error when
// `o` cannot be converted.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> carray(const py::handle &o) {
    // forcecast lets NumPy convert even where precision is lost; an array that already has type T
    // and C order is shared, not copied.
    return py::array_t<T, py::array::c_style | py::array::forcecast>(
        py::reinterpret_borrow<py::object>(o));
}

// Reads a Python integer as a size. Passing OverflowError makes a value too large for Py_ssize_t
// raise instead of being clipped. Since -1 is both a real value and the error mark,
// PyErr_Occurred() tells them apart; a genuine -1 then fails as negative.
py::ssize_t as_index(const py::handle &o, const char *name) {
    const py::ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) rethrow();
    if (v < 0) raise(PyExc_ValueError, std::string(name) + " must not be negative");
    return v;
}

// T sets the precision in which X is read; weights are doubles either way. Xc and wc stay in scope
// throughout because the seeding works from raw pointers into them.
template <typename T>
py::object seed(const py::array &X, const py::object &w, py::ssize_t k, const py::object &draw) {
    auto Xc = carray<T>(X);
    auto wc = carray<double>(w);
    const auto n = (std::size_t)Xc.shape(0), d = (std::size_t)Xc.shape(1);
    if (wc.ndim() != 1 || (std::size_t)wc.shape(0) != n)
        raise(PyExc_ValueError, "w must hold one weight per row of X");
    py::array_t<std::int64_t> out(k);
    std::int64_t *ind = out.mutable_data();
    kmeanspp::Seeding<T> seeding(Xc.data(), n, d, wc.data());
    {
        py::gil_scoped_release nogil;
        seeding.start_from_weights();
    }
    py::ssize_t found = 0;
    for (; found < k; ++found) {
        const double total = seeding.total();
        // Written as a negation so that a NaN total ends the loop too.
        if (!(total > 0)) break;  // no distinct row of positive weight is left
        const double u = PyFloat_AsDouble(draw().ptr());
        if (u == -1.0 && PyErr_Occurred()) rethrow();
        // Scales the draw to the total: u = 0.25 with a total of 8 picks at 2.0.
        const std::size_t idx = seeding.pick(u * total);
        ind[found] = (std::int64_t)idx;
        // The GIL comes back at the end of each iteration, before draw() runs Python again.
        py::gil_scoped_release nogil;
        seeding.add_center(idx);
    }
    // Must precede the fill below, which reads ind[0]; with nothing found that entry was never
    // written.
    if (found == 0) raise(PyExc_ValueError, "w must hold a positive weight");
    // With k = 4 and rows 5, 1 found, the result is 5, 1, 5, 5.
    for (py::ssize_t c = found; c < k; ++c) ind[c] = ind[0];
    return out;
}

py::object kmeanspp(py::object X, py::object w, py::object n_clusters, py::object draw) {
    if (!py::isinstance<py::array>(X) || py::reinterpret_borrow<py::array>(X).ndim() != 2)
        raise(PyExc_ValueError, "X must be a two-dimensional array");
    auto Xa = py::reinterpret_borrow<py::array>(X);
    const py::ssize_t k = as_index(n_clusters, "n_clusters");
    // as_index lets zero through, so it is refused here.
    if (k < 1) raise(PyExc_ValueError, "n_clusters must be positive");
    // Only 4-byte floats keep their width; integers and other types are converted to double.
    if (Xa.dtype().kind() == 'f' && Xa.dtype().itemsize() == 4) return seed<float>(Xa, w, k, draw);
    return seed<double>(Xa, w, k, draw);
}
TESSARYN_FUNCTIONS {
    m.def("kmeanspp(X, w, n_clusters, draw)",
          "Row indices of n_clusters weighted k-means++ centers of X: the first drawn by\n"
          "weight, each further one by weight times squared distance to the closest\n"
          "center so far; draw() gives each uniform number in [0, 1).  Once no row of\n"
          "positive potential is left, the remaining entries repeat the first center.",
          kmeanspp);
}

py::object thread_count() { return py::int_(max_threads()); }
TESSARYN_FUNCTIONS {
    m.def("thread_count()", "Threads the kernels use now (CPU affinity, TESSARYN_NUM_THREADS).",
          thread_count);
}

}  // namespace

TESSARYN_MODULE(_seeding, m) {
    m.doc("The weighted k-means++ seeding kernel behind `kmeans_plusplus_w`.");
    m.functions();
}

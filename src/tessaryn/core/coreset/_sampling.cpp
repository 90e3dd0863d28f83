// tessaryn.core.coreset._sampling: the draw behind the sensitivity sampling
// of tessaryn.core.coreset._base.
//
// `draw_rows(p, size, random)` draws `size` rows with the probabilities `p`
// the way NumPy's `Generator.choice(len(p), size, replace=True, p=p)` does:
// the running sums of `p` divided by their last value, `size` uniform numbers
// from `random(size)` (the generator's own `random`, so the generator moves
// exactly as `choice` moves it) and, for each, the number of running sums at
// or below it.  The passes over `p` run with the GIL released.  Probabilities
// that `choice` might refuse (not finite, negative, or a total off 1 by more
// than half its tolerance) give None before anything is drawn, so that the
// caller hands them to `choice` itself, which draws or raises as it does.
#include "tessaryn/common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The running sums of p over its last one, into cdf; false when `choice`
// might refuse p (not finite, negative, or a compensated total that is not
// within half of sqrt(machine epsilon) of 1).
bool running_shares(const double *p, std::size_t n, double *cdf) {
    // one pass: the compensated total (NumPy's check of p) beside the plain
    // running sums (its cumsum); a value that is not finite or is negative
    // makes the total NaN or is caught by the sign test
    double sum = p[0], c = 0.0, run = p[0];
    bool negative = p[0] < 0;
    cdf[0] = run;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = p[i];
        negative |= v < 0;
        const double y = v - c;
        const double t = sum + y;
        c = (t - sum) - y;
        sum = t;
        cdf[i] = run = run + v;
    }
    const double atol = std::sqrt(std::numeric_limits<double>::epsilon());
    if (negative || !std::isfinite(run) || !(std::fabs(sum - 1.0) <= atol / 2)) return false;
    const double last = cdf[n - 1];
    if (!(last > 0)) return false;
    for (std::size_t i = 0; i < n; ++i) cdf[i] /= last;
    return true;
}

py::object draw_rows(py::object p, py::object size, py::object random) {
    auto pa = py::array_t<double, py::array::c_style | py::array::forcecast>(p);
    if (pa.ndim() != 1) raise(PyExc_ValueError, "p must be one-dimensional");
    const py::ssize_t k = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (k == -1 && PyErr_Occurred()) rethrow();
    if (k < 0) raise(PyExc_ValueError, "size must not be negative");
    const auto n = (std::size_t)pa.shape(0);
    if (n == 0) return py::none();
    py::array_t<double> cdf((py::ssize_t)n);
    bool ok;
    {
        const double *pp = pa.data();
        double *cp = cdf.mutable_data();
        py::gil_scoped_release nogil;
        ok = running_shares(pp, n, cp);
    }
    if (!ok) return py::none();
    auto u = py::array_t<double, py::array::c_style | py::array::forcecast>(random(size));
    if (u.ndim() != 1 || u.shape(0) != k)
        raise(PyExc_ValueError, "random(size) must give size numbers");
    py::array_t<std::int64_t> out(k);
    {
        const double *cp = cdf.data(), *up = u.data();
        std::int64_t *op = out.mutable_data();
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < k; ++i)
            op[i] = (std::int64_t)(std::upper_bound(cp, cp + n, up[i]) - cp);
    }
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("draw_rows(p, size, random)",
          "`size` rows drawn with the probabilities `p` as Generator.choice(len(p), size,\n"
          "replace=True, p=p) draws them, with `random` the generator's random method;\n"
          "None, before any draw, for probabilities that choice might refuse.",
          draw_rows);
}

// What `sample` checks of its sensitivities before drawing: (every value
// finite and non-negative, the number of values above 0), for a 1-d float64
// array, in one pass without the GIL.
py::object scan_sensitivities(py::object s) {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>(s);
    if (a.ndim() != 1) raise(PyExc_ValueError, "the sensitivities must be one-dimensional");
    const auto n = (std::size_t)a.size();
    const double *p = a.data();
    bool valid = true;
    std::size_t positive = 0;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = p[i];
            valid &= std::isfinite(v) && !(v < 0);
            positive += v > 0;
        }
    }
    return py::make_tuple(py::bool_(valid), py::int_(positive));
}
TESSARYN_FUNCTIONS {
    m.def("scan_sensitivities(s)",
          "(all finite and non-negative, number above 0) of one-dimensional sensitivities.",
          scan_sensitivities);
}

}  // namespace

TESSARYN_MODULE(_sampling, m) {
    m.doc("The row draw behind the sensitivity sampling of the coreset base.");
    m.functions();
}

// tessaryn.core.coreset.brandor: the k-means coreset and its sensitivities.
//
// Module functions: _lightweight_inner_sens, sensitivity_lightweight,
// estimate_lightweight, adjust_centers_ind, sensitivity_practical,
// sensitivity_offline; class CoresetKMeans (a Python class whose base is
// tessaryn.core.coreset._base.CoresetBase, methods in C++).
//
// The scores are computed by the kernels of tessaryn/brandor.hpp with the GIL
// released.  Imported names (safe_average, kmeans_plusplus_w, cdist, ...) are
// read from this module's attributes at call time; when a helper has been
// replaced, the replacement is called instead of the fused kernel.
#include "tessaryn/brandor.hpp"
#include "tessaryn/common.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
namespace K = tessaryn::brandor;

namespace {

// A C-contiguous array of T viewing (or converting) `o`; NumPy's error when
// `o` cannot be converted.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> carray(const py::handle &o) {
    // The array_t constructor throws when the conversion fails, with NumPy's error still set. An
    // array that already has type T and C order is viewed without a copy, while any other input
    // gives a new array, so writing through the result need not reach `o`.
    return py::array_t<T, py::array::c_style | py::array::forcecast>(
        py::reinterpret_borrow<py::object>(o));
}

// Unpack X.shape into (rows, columns) the way `n, d = X.shape` does.
std::pair<py::ssize_t, py::ssize_t> shape2(const py::handle &X) {
    // X needs a shape of two entries; `unpack` is asked for exactly that many, so a 1-d X is
    // stopped here, before its columns are read.
    py::list nd = unpack(X.attr("shape"), 2);
    py::ssize_t v[2];
    for (int i = 0; i < 2; ++i) {
        v[i] = PyNumber_AsSsize_t(py::object(nd[i]).ptr(), PyExc_OverflowError);
        // -1 is also a value the conversion may return normally, so the pending Python error
        // decides whether it failed.
        if (v[i] == -1 && PyErr_Occurred()) rethrow();
    }
    return {v[0], v[1]};
}

// Sample weights must be finite and non-negative; unless `zero_sum_ok`,
// at least one must be positive (otherwise every share is 0/0).
void check_weights(const py::handle &w, bool zero_sum_ok) {
    // The check runs on doubles: float64 weights in C order are viewed, others are converted into
    // a temporary. The caller's array is only read.
    auto a = carray<double>(w);
    const double *p = a.data();
    const auto n = a.size();
    double sum = 0.0;
    // A failure is kept in a flag because a Python exception may be raised only with the GIL held,
    // which is after the block below has ended.
    bool bad = false;
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            // NaN fails the isfinite test, so `p[i] < 0` being false for NaN lets nothing through.
            // The loop stops at the first bad weight, and `sum` is then not used.
            if (!std::isfinite(p[i]) || p[i] < 0) {
                bad = true;
                break;
            }
            sum += p[i];
        }
    }
    if (bad) raise(PyExc_ValueError, "Sample weights must be finite and non-negative");
    // Weights [0, 0] fail here unless `zero_sum_ok`, while an empty array passes in both cases
    // because there is no share to compute.
    if (!zero_sum_ok && n > 0 && !(sum > 0))
        raise(PyExc_ValueError, "Sample weights must not all be zero");
}

// True when all n values at p are finite.
template <typename T>
bool all_finite(const T *p, py::ssize_t n) {
    // The GIL is taken back by the destructor on both return paths. Callers must hold a reference
    // to the array for as long as the loop reads `p`.
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

// A weight array that is already what the validation below would give back
// (the same object): one dimension, one finite value per row of X, X's
// floating dtype, contiguous.
bool is_checked_weight(const py::handle &w, const py::handle &X) {
    // The type must be ndarray itself. A subclass, a list or None goes through the full validation
    // instead.
    if (Py_TYPE(w.ptr()) != (PyTypeObject *)mattr("np").attr("ndarray").ptr()) return false;
    if (!py::isinstance<py::array>(X)) return false;
    auto a = py::reinterpret_borrow<py::array>(w);
    auto x = py::reinterpret_borrow<py::array>(X);
    // The dimension tests come first, since shape(0) can be read only when there is at least one
    // dimension.
    if (a.ndim() != 1 || x.ndim() < 1 || a.shape(0) != x.shape(0)) return false;
    // For a 1-d array this flag means no gaps between elements, which `all_finite` needs as it
    // walks a plain pointer. A slice such as w[::2] fails here.
    if (!(a.flags() & py::array::c_style)) return false;
    const py::dtype f8 = py::dtype::of<double>(), f4 = py::dtype::of<float>();
    // Both dtypes must agree: float64 weights beside a float32 X return false at the end, because
    // the validation would convert them to X's type and so give back a different object.
    if (a.dtype().equal(f8) && x.dtype().equal(f8))
        return all_finite(static_cast<const double *>(a.data()), a.size());
    if (a.dtype().equal(f4) && x.dtype().equal(f4))
        return all_finite(static_cast<const float *>(a.data()), a.size());
    return false;
}

// Gives the weights in the form the kernels expect, one per row in X's floating type. Weights that
// already have that form are returned as the same object without a call into scikit-learn.
// Otherwise its `_check_sample_weight` does the work, which also turns None into ones. Negative
// weights are not its concern here: `check_weights` follows for those.
py::object check_sample_weight(const py::handle &w, const py::handle &X) {
    if (is_checked_weight(w, X)) return py::reinterpret_borrow<py::object>(w);
    py::object csw = mattr("_check_sample_weight");
    return csw(w, X, py::arg("dtype") = X.attr("dtype"));
}

// The exact type matters because a subclass may redefine arithmetic. For np.matrix `*` is a matrix
// product, so the fused formula would not give what the operators give.
bool is_exact_ndarray(const py::handle &o) {
    return Py_TYPE(o.ptr()) == (PyTypeObject *)mattr("np").attr("ndarray").ptr();
}

// A floating dtype of 4 or 8 bytes.
bool is_float_array(const py::handle &o, int ndim) {
    // Half precision and extended precision have kind 'f' too; the size test keeps them away from
    // the kernels, which are instantiated for float and double.
    if (!py::isinstance<py::array>(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == ndim && a.dtype().kind() == 'f' &&
           (a.dtype().itemsize() == 4 || a.dtype().itemsize() == 8);
}

bool is_real_scalar(const py::handle &o) {
    // np.float64 derives from Python's float and passes here, as does bool, which derives from
    // int. np.float32 and NumPy's integers need the two isinstance tests below.
    if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr())) return true;
    return py::isinstance(o, mattr("np").attr("floating")) ||
           py::isinstance(o, mattr("np").attr("integer"));
}

// The array is not initialised, so the caller has to write all n elements before Python sees it.
template <typename O>
py::array_t<O> new_array(py::ssize_t n) {
    return py::array_t<O>(n);
}

// ------------------------------------------------------------------ lightweight

// The fused formula for a dense floating X, w of X's dtype and 1-d mu.
// out_dt: the floating dtype NumPy's element-wise arithmetic would give the
// scores; di_dt: the one of the distance terms (and so of a computed di_sum).
// pre: when not null, the d totals sum_i w_i (x_ij - mu_j)^2 already known.
py::tuple inner_fast(const py::array &X, const py::array &w, const py::handle &mu,
                     const py::object &w_sum, const py::object &di_sum, bool per_feature,
                     const py::dtype &out_dt, const py::object &di_dt, const double *pre) {
    // The caller has already checked that X is 2-d, that w has one value per row and that mu has d
    // entries. The kernels below read plain pointers and rely on those lengths.
    const auto n = (std::size_t)X.shape(0), d = (std::size_t)X.shape(1);
    // mu is widened to double whatever its type, so the kernels need no third type parameter
    // beside those of X and of the scores.
    auto mu_d = carray<double>(mu);
    const double wsum = PyFloat_AsDouble(w_sum.ptr());
    if (wsum == -1.0 && PyErr_Occurred()) rethrow();
    const bool given = !di_sum.is_none();
    // The lambda is instantiated per floating type and receives a value whose type alone matters.
    // The outer dispatch picks the type of the rows, the inner one the type of the scores, which
    // may be wider: float32 rows with a float64 mu give float64 scores.
    return dispatch_dtype(X.dtype(), DT_FLOAT, [&](auto tx) -> py::tuple {
        using T = decltype(tx);
        // A strided or Fortran-ordered X is copied into C order here. Xc and wc must outlive the
        // kernel calls, since xp and wp point into them.
        auto Xc = carray<T>(X);
        auto wc = carray<T>(w);
        return dispatch_dtype(out_dt, DT_FLOAT, [&](auto to) -> py::tuple {
            using O = decltype(to);
            auto out = new_array<O>((py::ssize_t)n);
            const T *xp = Xc.data();
            const T *wp = wc.data();
            const double *mp = mu_d.data();
            O *op = out.mutable_data();
            if (!per_feature) {
                // All Python conversions happen before the GIL is released. A total of -1.0 would
                // look like an error, hence the second test.
                double given_sum = given ? PyFloat_AsDouble(di_sum.ptr()) : 0.0;
                if (given_sum == -1.0 && PyErr_Occurred()) rethrow();
                // The squared distance of a row is the sum of its squared per-feature differences,
                // so the d feature totals add up to the whole-row total: totals of 3 and 5 make 8.
                if (!given && pre) {
                    given_sum = 0.0;
                    for (std::size_t j = 0; j < d; ++j) given_sum += pre[j];
                }
                double total;
                {
                    // The flag `given || pre` tells the kernel that `given_sum` holds the total.
                    // With neither at hand given_sum is 0.0 and the kernel's return value is the
                    // total that goes back to the caller.
                    py::gil_scoped_release nogil;
                    total =
                        K::lightweight_rows(xp, n, d, wp, mp, wsum, given || pre, given_sum, op);
                }
                // A given di_sum is returned as the caller's own object. A computed one becomes a
                // NumPy scalar of the type that NumPy's arithmetic would have produced.
                py::object ds = given ? di_sum : py::object(di_dt.attr("type")(total));
                return py::make_tuple(out, w_sum, ds);
            }
            std::vector<double> sums(d);
            py::object ds;
            if (given) {
                // One number for di_sum is spread over the d features, while an array of d values
                // passes unchanged. The spread view repeats a single memory cell, so `carray` has
                // to lay it out before it is copied through a plain pointer.
                auto g =
                    carray<double>(mattr("np").attr("broadcast_to")(di_sum, py::make_tuple(d)));
                std::copy(g.data(), g.data() + d, sums.begin());
                // What is handed back is the di_sum that came in, not its broadcast form.
                ds = di_sum;
            } else {
                if (pre) {
                    std::copy(pre, pre + d, sums.begin());
                } else {
                    py::gil_scoped_release nogil;
                    K::lightweight_feature_totals(xp, n, d, wp, mp, sums.data());
                }
                // Only the returned totals are rounded to di_dt; the scores below are computed
                // from the double values in `sums`.
                py::array_t<double> s((py::ssize_t)d);
                std::copy(sums.begin(), sums.end(), s.mutable_data());
                ds = s.attr("astype")(di_dt);
            }
            {
                py::gil_scoped_release nogil;
                K::lightweight_features(xp, n, d, wp, mp, wsum, sums.data(), op);
            }
            return py::make_tuple(out, w_sum, ds);
        });
    });
}

// Scores each row as half its weight share plus half its share of the spread about mu, and returns
// the scores with the two totals used. The fused kernel is taken when the inputs have plain types
// and the helper it stands in for is untouched; otherwise the same formula runs through NumPy.
// `pre` serves the kernel alone: the general path ignores it and sums again.
py::object inner_sens(py::object X, py::object w, py::object mu, py::object w_sum,
                      py::object di_sum, py::object per_feature_o, const double *pre) {
    py::object mu_len = py::tuple(mu.attr("shape"))[0];
    py::object n_feat = py::tuple(X.attr("shape"))[1];
    // The lengths are compared as Python objects before anything is broadcast. Without this a mu
    // of length 1 would be subtracted from all columns without an error.
    if (!mu_len.equal(n_feat))
        raise(PyExc_ValueError, "mu and X must have the same number of features");
    const bool per_feature = truthy(per_feature_o);
    auto np = mattr("np");

    // The order of the tests matters: the later ones borrow X and w as arrays, which the earlier
    // ones have established. The dtypes are compared by identity, which holds for NumPy's shared
    // built-in dtypes, so a byte-swapped array takes the general path.
    bool fast = is_exact_ndarray(X) && is_float_array(X, 2) && is_float_array(w, 1) &&
                is_float_array(mu, 1) && !w_sum.is_none() && is_real_scalar(w_sum) &&
                py::reinterpret_borrow<py::array>(w).dtype().is(
                    py::reinterpret_borrow<py::array>(X).dtype()) &&
                py::len(w) == (std::size_t)py::reinterpret_borrow<py::array>(X).shape(0);
    // Per feature, di_sum may be one number or one value per feature; for whole rows it must be
    // one number. Other shapes are left to NumPy's broadcasting.
    if (fast && !di_sum.is_none()) {
        if (per_feature)
            fast = is_real_scalar(di_sum) ||
                   (is_float_array(di_sum, 1) && py::len(di_sum) == py::len(mu));
        else
            fast = is_real_scalar(di_sum);
    }
    // Only the helper that the chosen formula would call is tested: replacing safe_mv leaves the
    // fused whole-row scores in use, and replacing safe_norm leaves the per-feature ones.
    if (fast) fast = per_feature ? is_original("safe_mv") : is_original("safe_norm");
    if (fast) {
        // The scalars themselves are passed to result_type, not their dtypes, so that NumPy's
        // rules for scalars apply: float32 arrays with a Python float as w_sum stay float32.
        py::list parts;
        parts.append(X.attr("dtype"));
        parts.append(w.attr("dtype"));
        parts.append(mu.attr("dtype"));
        parts.append(w_sum);
        if (!di_sum.is_none()) parts.append(di_sum);
        py::dtype out_dt = np.attr("result_type")(*parts);
        // whole rows: w * |X - mu|^2; per feature: the rows of X - mu scaled
        // in their own type
        py::object di_dt = per_feature ? np.attr("result_type")(X.attr("dtype"), mu.attr("dtype"))
                                       : np.attr("result_type")(X.attr("dtype"), mu.attr("dtype"),
                                                                w.attr("dtype"));
        // An extended-precision w_sum or di_sum can make the result wider than double. The kernels
        // have no such output type, so that case falls through to the general path.
        if (out_dt.kind() == 'f' && (out_dt.itemsize() == 4 || out_dt.itemsize() == 8))
            return inner_fast(py::reinterpret_borrow<py::array>(X),
                              py::reinterpret_borrow<py::array>(w), mu, w_sum, di_sum, per_feature,
                              out_dt, di_dt, pre);
    }

    // General path: the formula through the helpers and NumPy arithmetic.
    py::object diff = X - mu;
    // The tiny term guards the division when all rows lie on mu: di and di_sum are then 0, and 0 /
    // 1e-20 gives 0 instead of NaN, leaving half the weight share as the score.
    py::float_ half(0.5), tiny(1e-20);
    py::object di, sens;
    if (!per_feature) {
        py::object norms = mattr("safe_norm")(diff, py::arg("axis") = 1);
        di = np.attr("square")(norms) * w;
        if (di_sum.is_none()) di_sum = np.attr("sum")(di);
        // Weights [1, 3] with di [3, 1] give totals of 4 and 4, so the scores are 0.125 + 0.375 =
        // 0.5 and 0.375 + 0.125 = 0.5. With totals computed from the same rows and some spread
        // present, the scores add up to 1.
        sens = half * (w / w_sum) + half * (di / (di_sum + tiny));
    } else {
        di = np.attr("square")(mattr("safe_mv")(diff, w));
        if (di_sum.is_none()) di_sum = np.attr("sum")(di, py::arg("axis") = 0);
        // di has an entry per row and feature here. Each feature is divided by its own total, then
        // a row's d shares are added. With spread in every feature and totals from the same rows
        // the scores add up to 0.5 + d / 2, so 2.0 for three features, not 1.
        sens =
            half * (w / w_sum) + np.attr("sum")(half * (di / (di_sum + tiny)), py::arg("axis") = 1);
    }
    return py::make_tuple(sens, w_sum, di_sum);
}

// The Python entry point passes no precomputed totals. They are an internal shortcut of
// `sensitivity_lightweight`, valid only for the very X, w and mu they were computed from.
py::object lightweight_inner_sens(py::object X, py::object w, py::object mu, py::object w_sum,
                                  py::object di_sum, py::object per_feature) {
    return inner_sens(X, w, mu, w_sum, di_sum, per_feature, nullptr);
}
// The signature string supplies the Python names and defaults, and it lists the parameters in the
// order of the C++ function. A change to one has to be made in the other.
TESSARYN_FUNCTIONS {
    m.def("_lightweight_inner_sens(X, w, mu, w_sum=None, di_sum=None, per_feature=False)",
          "Lightweight k-means scores of X against the statistics mu, w_sum, di_sum.\n\n"
          "Returns (sensitivities, w_sum, di_sum); di_sum is computed when None.",
          lightweight_inner_sens);
}

// Computes the weighted mean and the totals of X, then scores the rows against them through the
// same formula that `estimate_lightweight` later applies to new rows. With return_info the
// statistics come back too, under the keys that CoresetKMeans reads when it estimates.
py::object sensitivity_lightweight(py::object X, py::object w, py::object per_feature,
                                   py::object return_info, py::object /*dtype: checked on entry*/) {
    auto [n, d] = shape2(X);
    auto np = mattr("np");
    w = check_sample_weight(w, X);
    // Weights that are all zero are refused unless X has no rows, because both the shares and the
    // weighted mean divide by their sum.
    check_weights(w, n == 0);
    const bool info = truthy(return_info);

    // fewer than 20 rows: the weight shares
    py::object shares;
    // Weights [1, 3] give the shares 0.25 and 0.75. With return_info the function carries on after
    // this, because the statistics are still wanted, but these shares remain the scores that are
    // returned.
    if (n < 20) {
        shares = np.attr("ones")(n) / np.attr("sum")(w) * w;
        if (!info) return shares;
    }
    // Reached only with return_info, as an empty X has otherwise returned above. A mean of no rows
    // would be 0/0, so zeros stand in for it, and di_sum has the shape the chosen formula uses: d
    // zeros per feature, else one 0.0.
    if (n == 0) {
        py::object mu = np.attr("zeros")(d);
        py::object ds = truthy(per_feature) ? np.attr("zeros")(d) : py::object(py::float_(0.0));
        py::dict inf;
        inf["mu"] = mu;
        inf["w_sum"] = np.attr("sum")(w);
        inf["di_sum"] = ds;
        return py::make_tuple(shares, inf);
    }

    py::object mu;
    // the rows' spread about their mean, from the pass that computes the mean
    std::vector<double> totals;
    // The combined pass stands in for safe_average, so it is used only while that helper is
    // untouched and X and w share one built-in floating type. In all other cases `totals` stays
    // empty, which is the signal tested further down.
    if (is_original("safe_average") && is_float_array(X, 2) && is_float_array(w, 1) &&
        py::reinterpret_borrow<py::array>(w).dtype().is(
            py::reinterpret_borrow<py::array>(X).dtype())) {
        auto Xa = py::reinterpret_borrow<py::array>(X);
        K::Moments mom;
        dispatch_dtype(Xa.dtype(), DT_FLOAT, [&](auto tx) {
            using T = decltype(tx);
            auto Xc = carray<T>(Xa);
            auto wc = carray<T>(w);
            // The kernel reads n * d values and n weights through plain pointers, so the converted
            // arrays are measured against the shape taken at the start. The raise has to come
            // before the GIL is released.
            if (Xc.ndim() != 2 || Xc.shape(0) != n || Xc.shape(1) != d || wc.size() != n)
                raise(PyExc_ValueError, "the weights and X differ in their number of rows");
            py::gil_scoped_release nogil;
            mom = K::weighted_moments(Xc.data(), (std::size_t)n, (std::size_t)d, wc.data());
        });
        py::array_t<double> mu_d(d);
        double *mp = mu_d.mutable_data();
        // The test keeps a W that is not positive from being used as a divisor; the mean is then
        // NaN, as 0/0 would be.
        for (py::ssize_t j = 0; j < d; ++j) mp[j] = mom.W > 0 ? mom.mean(j) : std::nan("");
        // The mean is rounded to the type NumPy would give it, so for float32 data it can differ
        // slightly from the double mean held in `mom`.
        mu = mu_d.attr("astype")(np.attr("result_type")(Xa.dtype(), w.attr("dtype")));
        // the totals about mu as the scores will see it (rounded to X's type)
        auto mu_r = carray<double>(mu);
        totals.resize(d);
        // The call takes the moments and the rounded mean but not X, so correcting the totals for
        // the rounding needs no second pass over the rows.
        K::totals_about(mom, mu_r.data(), totals.data());
    } else {
        mu = mattr("safe_average")(X, py::arg("weights") = w, py::arg("axis") = 0);
    }
    py::object w_sum = np.attr("sum")(w);
    // Fetched from the module at call time, so a replacement made from Python is honoured. It is
    // then called with keywords under the documented names.
    py::object inner = mattr("_lightweight_inner_sens");
    // The precomputed totals go straight to `inner_sens`, since the Python signature has no place
    // for them. With empty totals, or with a replaced function, the call goes through the module
    // attribute and di_sum is computed there.
    py::tuple triple =
        !totals.empty() && is_original("_lightweight_inner_sens")
            ? py::tuple(inner_sens(X, w, mu, w_sum, py::none(), per_feature, totals.data()))
            : py::tuple(inner(py::arg("X") = X, py::arg("w") = w, py::arg("mu") = mu,
                              py::arg("w_sum") = w_sum, py::arg("per_feature") = per_feature));
    // For fewer than 20 rows the computed scores are dropped in favour of the shares; that run
    // served to obtain di_sum for the info.
    py::object sens = n < 20 ? shares : py::object(triple[0]);
    if (!info) return sens;
    py::dict inf;
    inf["mu"] = mu;
    inf["w_sum"] = triple[1];
    inf["di_sum"] = triple[2];
    return py::make_tuple(sens, inf);
}
TESSARYN_FUNCTIONS {
    m.def(
        "sensitivity_lightweight(X, w=None, per_feature=False, return_info=False, "
        "dtype: str | None = None)",
        "Lightweight k-means sensitivities: half weight share, half share of the weighted\n"
        "squared distance to the weighted mean.  With return_info, (sensitivities, info).",
        sensitivity_lightweight);
}

// Scores rows against totals that come from other data, so the results are not normalised over the
// rows passed in. With w_sum 100 and di_sum 50, a row of weight 1 at squared distance 10 from mu
// scores 0.005 + 0.1 = 0.105, whichever rows accompany it.
py::object estimate_lightweight(py::object X, py::object w, py::object mu, py::object w_sum,
                                py::object di_sum, py::object per_feature) {
    const double ws = PyFloat_AsDouble(w_sum.ptr());
    if (ws == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The stored weight total is a divisor. NaN and infinity fail isfinite, and zero and negative
    // totals fail the second test.
    if (!(std::isfinite(ws) && ws > 0))
        raise(PyExc_ValueError, "w_sum must be a positive finite number");
    // A single row of shape (d,) becomes (1, d), so the weights are checked against one row and
    // not against d of them.
    X = mattr("np").attr("atleast_2d")(X);
    w = check_sample_weight(w, X);
    // All-zero weights are accepted here because the division is by the stored w_sum and not by
    // the sum of these weights.
    check_weights(w, true);
    py::tuple triple = mattr("_lightweight_inner_sens")(
        py::arg("X") = X, py::arg("w") = w, py::arg("mu") = mu, py::arg("w_sum") = py::float_(ws),
        py::arg("di_sum") = di_sum, py::arg("per_feature") = per_feature);
    // The two totals in the triple are the ones passed in, unless di_sum was None, so only the
    // scores are new.
    return triple[0];
}
TESSARYN_FUNCTIONS {
    m.def("estimate_lightweight(X, w, mu, w_sum, di_sum, per_feature=False)",
          "Lightweight sensitivities of new rows against earlier statistics.",
          estimate_lightweight);
}

// ------------------------------------------------------------------ clustering

// The warning is attributed `stacklevel` Python frames up; called straight
// from Python that is the caller's caller (2), called from one of this
// module's sensitivity functions it is the frame that called that function (1).
py::object adjust_centers_ind_at(py::object centers_ind, py::object actual, py::object planned,
                                 int stacklevel) {
    // The counts are compared as Python objects, so any integer type will do. When as many
    // clusters were found as planned, the function returns the very object it was given.
    if (actual < planned) {
        py::str msg = py::str(
                          "Number of actual distinct clusters found ({}) smaller than planned "
                          "({}), possibly due "
                          "to duplicate points in X. Center indices array will be adjusted.")
                          .format(actual, planned);
        // The text is passed as an argument of "%U", so a percent sign in it is not read as a
        // format. A negative result means that the warning filters turned the warning into an
        // exception, which has to be passed on.
        if (PyErr_WarnFormat(PyExc_UserWarning, stacklevel, "%U", msg.ptr()) < 0) rethrow();
        // This builds centers_ind[:actual], which keeps the leading entries. The result is right
        // only if the centers that own rows come first, which `cluster_sensitivity` arranges
        // before it calls.
        py::object sl =
            py::reinterpret_steal<py::object>(PySlice_New(Py_None, actual.ptr(), Py_None));
        if (!sl) throw py::error_already_set();
        return centers_ind[sl];
    }
    return centers_ind;
}

py::object adjust_centers_ind(py::object centers_ind, py::object actual, py::object planned) {
    return adjust_centers_ind_at(centers_ind, actual, planned, 2);
}
TESSARYN_FUNCTIONS {
    m.def("adjust_centers_ind(centers_ind, n_clusters_actual, n_clusters_planned)",
          "Cut center indices to the number of clusters actually found (with a warning).",
          adjust_centers_ind);
}

// Shared body of the two clustering algorithms. It seeds centers, assigns the rows to them, drops
// centers without rows and turns the distances into scores. `practical` reaches nothing but the
// final scoring kernel, so both algorithms share their seeding, assignment and numbering.
py::tuple cluster_sensitivity(bool practical, py::object X, py::object w, py::object k,
                              py::object dtype, py::object random_state) {
    auto [n, d] = shape2(X);
    auto np = mattr("np");
    // The weights are validated before X is cast, so they take the type X arrived with. With a
    // float64 X and dtype 'float32' the weights, and the cluster sizes given back in their type,
    // stay float64.
    w = check_sample_weight(w, X);
    check_weights(w, false);
    if (!dtype.is_none()) {
        // The cast is forced to copy only when the type's name differs from the requested one. An
        // X that already has the type is used as it is.
        const bool copy = !py::str(X.attr("dtype").attr("name")).equal(dtype);
        X = X.attr("astype")(dtype, py::arg("copy") = copy);
    }
    int overflow = 0;
    const long long kk = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
    // On overflow the conversion returns -1 without setting an exception, so this case has to be
    // tested apart from the ordinary error below.
    if (overflow) raise_fmt(PyExc_OverflowError, "k=%R does not fit in a 64-bit integer", k.ptr());
    if (kk == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The logarithm is natural: k = 8 gives 16 * (2.079 + 2), about 65.3, and k = 1 gives 32. The
    // requested k is used here, not the number of centers found later.
    const double alpha = 16.0 * (std::log(double(kk)) + 2.0);

    py::object kpp = mattr("kmeans_plusplus_w");
    // random_state is left out when it is None, so the default of the seeding function applies.
    py::object seeded = random_state.is_none()
                            ? kpp(X, k, py::arg("w") = w)
                            : kpp(X, k, py::arg("w") = w, py::arg("random_state") = random_state);
    py::list cc = unpack(seeded, 2);
    py::object centers = cc[0], centers_ind = cc[1];
    auto C = carray<double>(centers);
    if (C.ndim() != 2)
        raise(PyExc_ValueError, "kmeans_plusplus_w returned centers that are not 2-d");
    // The number of centers is read from the array that came back, not from k. The per-cluster
    // buffers below are sized with kc, since the kernels index them by center.
    const auto kc = (std::size_t)C.shape(0);
    if (kc == 0) raise(PyExc_ValueError, "kmeans_plusplus_w returned no centers");

    auto w64 = carray<double>(w);
    // The kernels read n weights through wp, so a shorter array would be read past its end.
    if (w64.ndim() != 1 || w64.shape(0) != n)
        raise(PyExc_ValueError, "the weights and X differ in their number of rows");
    // Each row's distance is kept in the output array and replaced there by
    // its score: the only arrays of n values are the two results.
    py::array_t<std::int64_t> closest(n);
    py::array_t<double> sp(n);
    std::int64_t *cp = closest.mutable_data();
    double *dp = sp.mutable_data();
    const double *wp = w64.data();
    K::Assignment a;
    const bool dense = py::isinstance<py::array>(X);
    // Objects that are not NumPy arrays, such as sparse matrices, and a replaced cdist go through
    // the module's cdist and a full table of distances. The fused kernel needs no table of n by kc
    // values.
    if (dense && is_original("cdist")) {
        auto Xa = py::reinterpret_borrow<py::array>(X);
        // The fused kernel takes one column count for both X and the centers, so a mismatch would
        // read outside the center array.
        if ((std::size_t)C.shape(1) != (std::size_t)d)
            raise(PyExc_ValueError, "centers and X must have the same number of features");
        const char kind = Xa.dtype().kind();
        // float32 and float64 rows are read in their own type. Integers, half precision and
        // extended precision are converted to double by `carray`.
        const bool native =
            kind == 'f' && (Xa.dtype().itemsize() == 4 || Xa.dtype().itemsize() == 8);
        py::dtype dt = native ? Xa.dtype() : py::dtype::of<double>();
        dispatch_dtype(dt, DT_FLOAT, [&](auto tx) {
            using T = decltype(tx);
            auto Xc = carray<T>(Xa);
            // The shape was read at the start, and conversions have run since. The pointers are
            // used only if the array still has n rows and d columns.
            if (Xc.ndim() != 2 || Xc.shape(0) != n || Xc.shape(1) != d)
                raise(PyExc_ValueError, "X changed its shape while it was read");
            const T *xp = Xc.data();
            const double *ccp = C.data();
            py::gil_scoped_release nogil;
            a = K::assign_rows(xp, (std::size_t)n, (std::size_t)d, ccp, kc, wp, cp, dp);
        });
    } else {
        auto D = carray<double>(mattr("cdist")(X, centers));
        // Row i, column c must hold the distance from row i to center c. The shape is checked
        // because a replaced cdist may return anything, and the kernel walks the table by n and
        // kc.
        if (D.ndim() != 2 || D.shape(0) != n || (std::size_t)D.shape(1) != kc)
            raise(PyExc_ValueError, "cdist returned distances of shape " +
                                        py::repr(D.attr("shape")).cast<std::string>() + " for " +
                                        std::to_string(n) + " rows and " + std::to_string(kc) +
                                        " centers");
        const double *Dp = D.data();
        py::gil_scoped_release nogil;
        // Both branches leave the same things behind: per-cluster counts, sizes and inertias in
        // `a`, a center number per row in cp and a distance per row in dp. The code after this
        // does not need to know which one ran.
        a = K::assign_from_dists(Dp, (std::size_t)n, kc, wp, cp, dp);
    }

    // The clusters that received rows, renumbered 0..m-1 in center order, so
    // that cluster numbers, center indices and sizes stay aligned.
    std::vector<std::int64_t> newid(kc, -1), kept;
    // With counts {5, 0, 3, 2} this gives kept = {0, 2, 3} and newid = {0, -1, 1, 2}. Row counts
    // decide, not weights, so a cluster whose rows all weigh zero is still kept.
    for (std::size_t c = 0; c < kc; ++c)
        if (a.count[c] > 0) {
            newid[c] = (std::int64_t)kept.size();
            kept.push_back((std::int64_t)c);
        }
    const std::size_t m = kept.size();
    // True when the centers without rows, if there are any, all come last, as with counts {5, 3,
    // 0}. The cluster numbers are then right already, and neither the rows nor the center indices
    // need renumbering.
    bool prefix = true;
    for (std::size_t i = 0; i < m; ++i) prefix = prefix && kept[i] == (std::int64_t)i;
    std::vector<double> size(m), inertia(m);
    double I = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        size[i] = a.size[kept[i]];
        inertia[i] = a.inertia[kept[i]];
        I += inertia[i];
    }
    const double eps = std::numeric_limits<double>::epsilon();
    // The scores overwrite the distances in the same buffer, so the scoring kernel has to read a
    // row's distance before it stores that row's score. The distances are gone afterwards.
    double *spp = dp;
    {
        py::gil_scoped_release nogil;
        // Must come before the scoring, which looks up size and inertia by the number in cp. It
        // relies on a label in cp naming a cluster with a positive count; newid holds -1 for the
        // others.
        if (!prefix)
            for (py::ssize_t i = 0; i < n; ++i) cp[i] = newid[cp[i]];
        K::cluster_scores(practical, (std::size_t)n, wp, dp, cp, size.data(), inertia.data(), I,
                          eps, alpha, double(kk), spp);
    }
    py::array_t<double> sizes_arr((py::ssize_t)m);
    std::copy(size.begin(), size.end(), sizes_arr.mutable_data());
    // The sizes are summed in double and rounded to the type of the weights only for the result,
    // after the scores have used the double values.
    py::object cluster_sizes = sizes_arr.attr("astype")(w.attr("dtype"), py::arg("copy") = false);

    py::object ci = centers_ind;
    // With counts {5, 0, 3} entries 0 and 2 of the center indices are picked, so that entry i
    // belongs to cluster i. Cutting to the first two entries would have kept the empty center 1
    // instead. asarray lets a plain list be indexed this way.
    if (!prefix) {
        py::array_t<std::int64_t> sel((py::ssize_t)m);
        std::copy(kept.begin(), kept.end(), sel.mutable_data());
        ci = np.attr("asarray")(centers_ind)[sel];
    }
    py::object adjust = mattr("adjust_centers_ind");
    // With m below k this warns and cuts to m entries. After the selection above there are m
    // entries already, so the cut changes nothing then and the warning is what remains.
    py::object adjusted = is_original("adjust_centers_ind")
                              ? adjust_centers_ind_at(ci, py::int_(m), k, 1)
                              : adjust(ci, py::int_(m), k);
    // `km_sensitivity` unpacks these four by position into scores, center indices, cluster sizes
    // and row labels, so their order is part of the contract.
    return py::make_tuple(sp, adjusted, cluster_sizes, closest);
}

py::object sensitivity_practical(py::object X, py::object w, py::object k, py::object dtype,
                                 py::object random_state) {
    return cluster_sensitivity(true, X, w, k, dtype, random_state);
}
TESSARYN_FUNCTIONS {
    m.def(
        "sensitivity_practical(X, w=None, *, k: int = 8, dtype: str | None = None, "
        "random_state=None)",
        "Practical k-means sensitivities from a weighted k-means++ seeding.\n\n"
        "Returns (sensitivities, center indices, cluster sizes, cluster of every row).",
        sensitivity_practical);
}

py::object sensitivity_offline(py::object X, py::object w, py::object k, py::object dtype,
                               py::object random_state) {
    return cluster_sensitivity(false, X, w, k, dtype, random_state);
}
TESSARYN_FUNCTIONS {
    m.def(
        "sensitivity_offline(X, w=None, *, k: int = 8, dtype: str | None = None, "
        "random_state=None)",
        "Offline k-means sensitivities from a weighted k-means++ seeding.\n\n"
        "Returns (sensitivities, center indices, cluster sizes, cluster of every row).",
        sensitivity_offline);
}

// ------------------------------------------------------------------ class

bool is_lightweight(const py::object &algo) {
    // Both variants score rows against the mean and find no clusters. The class uses this test to
    // drop `k`, to choose the call it makes and to skip the handling of centers when sampling.
    return algo.equal(py::str("lightweight")) || algo.equal(py::str("lightweight_per_feature"));
}

TESSARYN_MEMBERS(CoresetKMeans) {
    c.doc(
        "Coreset for k-means clustering.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "algorithm : str, default 'lightweight'\n"
        "    The sensitivity algorithm: 'lightweight', 'lightweight_per_feature',\n"
        "    'practical' or 'offline'.\n"
        "enable_estimation : bool, default False\n"
        "    Keep what the lightweight sensitivity needs to estimate new rows.\n"
        "random_state : int or numpy Generator, default None\n"
        "    Seed of the sampling.\n"
        "**sensitivity_kwargs\n"
        "    Passed to the sensitivity function (k, ...).\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> import numpy as np\n"
        ">>> from tessaryn import CoresetKMeans\n"
        ">>> X = np.random.default_rng(0).normal(size=(5000, 3))\n"
        ">>> coreset = CoresetKMeans(random_state=0).build(X, coreset_size=200)\n"
        ">>> bool(len(coreset.idxs) <= 200), bool(abs(coreset.weights.sum() - 5000) < 500)\n"
        "(True, True)");
    c.attr("_coreset_type", py::str("unsupervised"));
    // The constructor accepts exactly these names. A new algorithm also needs a branch in
    // `km_sensitivity`, which maps each name to its module function.
    c.attr(
        "_possible_sensitivities",
        py::list(py::make_tuple("lightweight", "lightweight_per_feature", "practical", "offline")));
    // Names listed here receive a return_info argument in `km_sensitivity`, so their function must
    // accept it and return a pair of scores and statistics when it is true.
    c.attr("_possible_estimators",
           py::list(py::make_tuple("lightweight", "lightweight_per_feature")));
}

void km_init(py::object self, py::object algorithm, py::object enable_estimation,
             py::object random_state, py::dict kwargs) {
    // kwargs is the call's own new dict: it becomes sensitivity_kwargs
    super_of("CoresetKMeans", self).attr("__init__")(py::arg("random_state") = random_state);
    // The base's __init__ has already run, so the values set from here on are not overwritten by
    // it.
    self.attr("enable_estimation") = enable_estimation;
    // None marks that no clustering has run. `km_sensitivity` fills the three attributes together
    // under the clustering algorithms; the lightweight ones leave them alone.
    self.attr("pred_idxs_") = py::none();
    self.attr("cluster_sizes_") = py::none();
    self.attr("center_idxs_") = py::none();
    // Not a constructor argument: it is switched on by setting the attribute afterwards, and
    // `km_sensitivity` then lowers k to the number of rows when there are fewer rows than
    // clusters.
    self.attr("safe_mode") = py::bool_(false);
    py::object possible = self.attr("_possible_sensitivities");
    // The lists are read through self, so a subclass can change them. An unknown name fails here,
    // before it is stored.
    if (!contains(possible, algorithm))
        raise_fmt(PyExc_ValueError, "`Algorithm` must be one of %R, found %S", possible.ptr(),
                  algorithm.ptr());
    // Estimation needs a stored mean and totals, which the clustering algorithms do not produce,
    // so that combination is refused at construction and not at the first build.
    if (truthy(self.attr("enable_estimation"))) {
        py::object est = self.attr("_possible_estimators");
        if (!contains(est, algorithm))
            raise_fmt(PyExc_ValueError, "For estimation, `algorithm` must be one of %R, found %S",
                      est.ptr(), algorithm.ptr());
    }
    self.attr("_algorithm") = algorithm;
    // `sensitivity_lightweight` has no parameter k, so leaving it in would make each later call
    // fail with an unexpected keyword.
    if (is_lightweight(algorithm) && kwargs.contains("k")) PyDict_DelItemString(kwargs.ptr(), "k");
    self.attr("sensitivity_kwargs") = kwargs;
    self.attr("estimation_params_") = py::none();
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method(
        "__init__(self, *, algorithm: str = 'lightweight', enable_estimation=False, "
        "random_state=None, **sensitivity_kwargs)",
        nullptr, km_init);
}

// Picks the module function for the algorithm, assembles its keywords and keeps by-products of the
// result: statistics for later estimates under the lightweight algorithms, centers, sizes and
// labels under the clustering ones. `km_sample` depends on what is stored here, so a call has to
// come before sampling.
py::object km_sensitivity(py::object self, py::object X, py::object /*y*/, py::object w,
                          py::object estimate) {
    // Distances to missing or infinite values are not numbers: say so here,
    // not through the sensitivities they would make.
    py::object np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(X);
    // isfinite raises TypeError for object and string arrays, so only numeric types are tested.
    // The array made here serves the check alone; the functions below receive X as it was passed.
    if (truthy(np.attr("issubdtype")(arr.attr("dtype"), np.attr("number"))) &&
        !truthy(np.attr("isfinite")(arr).attr("all")()))
        raise(PyExc_ValueError,
              "X holds NaN or infinite values: the k-means coreset needs finite features; "
              "fill or drop them first (for example with pandas' fillna or dropna)");
    py::object algo = self.attr("algorithm");
    const char *fname = nullptr;
    if (algo.equal(py::str("lightweight")) || algo.equal(py::str("lightweight_per_feature")))
        fname = "sensitivity_lightweight";
    else if (algo.equal(py::str("practical")))
        fname = "sensitivity_practical";
    else if (algo.equal(py::str("offline")))
        fname = "sensitivity_offline";
    else
        raise_fmt(PyExc_ValueError, "`self.algorithm` must be one of %R, found %S",
                  py::object(self.attr("_possible_sensitivities")).ptr(), algo.ptr());
    py::object f = mattr(fname);
    // The function that was chosen is kept on the object, including a replacement installed in the
    // module.
    self.attr("sensitivity_f") = f;
    // the settings of this call: what it adds (return_info, per_feature, a
    // lowered k) stays with the call
    py::dict kw;
    merge_star_star(f, kw, self.attr("sensitivity_kwargs"));
    // Two keywords that users give the constructor by mistake: the call
    // fails as the interpreter says, and the message says where they belong.
    for (const char *name : {"coreset_size", "n_clusters"}) {
        if (!kw.contains(name)) continue;
        py::object taken = py::module_::import("inspect").attr("signature")(f).attr("parameters");
        // The signature of the function actually in use decides, so a replacement that accepts the
        // name receives it. inspect is consulted only when one of the two names is present.
        if (contains(taken, py::str(name))) continue;
        const bool size = std::string(name) == "coreset_size";
        raise_fmt(PyExc_TypeError, "%s() got an unexpected keyword argument '%s': %s", fname, name,
                  size ? "the coreset size is an argument of build, "
                         "CoresetKMeans(...).build(X, coreset_size=...), not of CoresetKMeans"
                       : "the cluster count of the k-means sensitivities is k (algorithms "
                         "'practical' and 'offline'); a model's n_clusters goes to the model");
    }
    // The clustering functions have no return_info parameter, so it is added for the estimators
    // alone. A return_info among the stored settings is overridden, which keeps the shape of the
    // result in step with the unpacking below.
    if (contains(self.attr("_possible_estimators"), self.attr("algorithm")))
        kw["return_info"] = self.attr("enable_estimation");

    // Estimation returns before `f` is called, so it leaves the stored statistics and the cluster
    // attributes as they were. Repeated batches are therefore scored against the same reference.
    if (truthy(estimate)) {
        self.attr("_check_estimation_requirements")();
        py::object ep = self.attr("estimation_params_");
        const bool pf =
            py::object(self.attr("algorithm")).equal(py::str("lightweight_per_feature"));
        return mattr("estimate_lightweight")(
            py::arg("X") = X, py::arg("w") = w, py::arg("mu") = ep["mu"],
            py::arg("w_sum") = ep["w_sum"], py::arg("di_sum") = ep["di_sum"],
            py::arg("per_feature") = py::bool_(pf));
    }
    algo = self.attr("algorithm");
    if (is_lightweight(algo)) {
        if (algo.equal(py::str("lightweight_per_feature"))) kw["per_feature"] = py::bool_(true);
        py::object res = f(X, w, **kw);
        // Without estimation the function returned a bare array, which must not be unpacked; with
        // it the result is a pair. The condition is the same attribute that was passed as
        // return_info.
        if (!truthy(self.attr("enable_estimation"))) return res;
        py::list pair = unpack(res, 2);
        self.attr("estimation_params_") = pair[1];
        // Records which formula the stored di_sum belongs to: it is one number for whole rows and
        // one value per feature for the per-feature variant.
        self.attr("_estimation_algorithm_used") = self.attr("algorithm");
        return pair[0];
    }
    if (truthy(self.attr("safe_mode"))) {
        py::object n = py::tuple(X.attr("shape"))[0];
        // The fallback of 8 repeats the default in the signatures of the two clustering functions
        // and has to change with them. For 5 rows and no k given, k becomes 5.
        py::object k = kw.contains("k") ? py::object(kw["k"]) : py::object(py::int_(8));
        if (n < k) kw["k"] = n;
    }
    // the coreset's random state drives the seeding: the same seed, the same coreset
    // (none set: the function's own default, so nothing is passed)
    py::object rs = self.attr("random_state");
    // A random_state already among the sensitivity settings takes precedence over the coreset's
    // own.
    if (!rs.is_none() && !kw.contains("random_state")) kw["random_state"] = rs;
    py::list res = unpack(f(X, w, **kw), 4);
    // These three describe one clustering: entry i of the centers and of the sizes belongs to the
    // label i in pred_idxs_. They must be replaced together.
    self.attr("center_idxs_") = res[1];
    self.attr("cluster_sizes_") = res[2];
    self.attr("pred_idxs_") = res[3];
    return res[0];
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method(
        "sensitivity(self, X, y=None, w=None, estimate=False)",
        "Per-row sensitivities of X (estimated from stored parameters when estimate is true).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "X : array-like of shape (n_samples, n_features)\n"
        "    The rows; their values must be finite.\n"
        "y : array-like of shape (n_samples,), optional\n"
        "    The targets; not used by these sensitivities.\n"
        "w : array-like of shape (n_samples,), optional\n"
        "    A weight per row (default: 1 each).\n"
        "estimate : bool, default False\n"
        "    Estimate the sensitivities from the parameters kept by an earlier build\n"
        "    with estimation enabled, instead of clustering X.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray of shape (n_samples,)\n"
        "    The sensitivities.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    When X holds NaN or infinite values, the algorithm is not one the coreset\n"
        "    knows, or estimation is asked without estimation parameters.\n"
        "TypeError\n"
        "    When the coreset was created with `coreset_size` or `n_clusters`, which\n"
        "    belong to `build` and to the model.",
        km_sensitivity);
}

py::object km_compute_sensitivities(py::object self, py::object X, py::object y, py::object w,
                                    py::object estimate) {
    py::object rows = py::tuple(X.attr("shape"))[0];
    // Without rows `sensitivity` is not called, so the cluster attributes and the estimation
    // parameters keep what they held before.
    if (rows > py::int_(0))
        self.attr("sensitivities") =
            self.attr("sensitivity")(X, y, w, py::arg("estimate") = estimate);
    else
        self.attr("sensitivities") = mattr("np").attr("empty")(0, py::arg("dtype") = "float64");
    return self;
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method("compute_sensitivities(self, X, y=None, w=None, estimate=False)",
             "Compute and keep the sensitivities of X (an empty vector for no rows).\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : array-like of shape (n_samples, n_features)\n"
             "    The rows; their values must be finite.\n"
             "y : array-like of shape (n_samples,), optional\n"
             "    The targets; not used by these sensitivities.\n"
             "w : array-like of shape (n_samples,), optional\n"
             "    A weight per row (default: 1 each).\n"
             "estimate : bool, default False\n"
             "    Estimate the sensitivities from the parameters kept by an earlier build\n"
             "    with estimation enabled, instead of clustering X.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "self",
             km_compute_sensitivities);
}

py::object km_union(py::object, py::object /*coresets: checked on entry*/) {
    raise_none(PyExc_NotImplementedError);
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method("union(self, coresets: list)",
             "Not supported for k-means coresets.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "coresets : list\n"
             "    Built coresets.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    Always: k-means coresets are not joined.",
             km_union);
}

// Under the clustering algorithms part of the requested size is reserved for the centers: the base
// draws the rest, the weights are then corrected for the centers, and centers to be added go at
// the end. The lightweight algorithms use the base's draw as it is. The last parameter collects
// further keywords and is not read.
py::object km_sample(py::object self, py::object coreset_size, py::object deterministic_size,
                     py::object keep_duplicates, py::object sum_to_previous, py::object order,
                     py::object det_weights_behaviour, py::dict) {
    if (!coreset_size.is_none() &&
        !truthy(mattr("is_int")(coreset_size, py::arg("positive") = true)))
        raise_fmt(PyExc_TypeError,
                  "`coreset_size` must be None or a positive int, found %S (resampling is not yet "
                  "supported for k-Means)",
                  coreset_size.ptr());
    if (coreset_size.is_none()) {
        coreset_size = self.attr("sample_kwargs")[py::str("coreset_size")];
        // Follows Python's assert statement, which is skipped when the interpreter runs with
        // optimisation, that is when sys.flags.optimize is above 0.
        const bool asserts =
            py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
        if (asserts && coreset_size.is_none())
            raise(PyExc_AssertionError,
                  "sample_kwargs should contain `coreset_size` different than None");
    }
    // Calls the base's method and not the object's, which would come back to this function. Only
    // the size differs between the two uses.
    auto base_sample = [&](py::object size) {
        return super_of("CoresetKMeans", self)
            .attr("sample")(
                py::arg("coreset_size") = size, py::arg("deterministic_size") = deterministic_size,
                py::arg("keep_duplicates") = keep_duplicates,
                py::arg("sum_to_previous") = sum_to_previous,
                py::arg("det_weights_behaviour") = det_weights_behaviour, py::arg("order") = order);
    };
    if (is_lightweight(self.attr("algorithm"))) {
        py::object res = base_sample(coreset_size);
        // None is passed through as a valid answer; anything else that is not a tuple is reported
        // with its type name.
        if (!res.is_none() && !PyTuple_Check(res.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple",
                         Py_TYPE(res.ptr())->tp_name);
            throw py::error_already_set();
        }
        return res;
    }
    py::object center_idxs = self.attr("center_idxs_");
    py::object sizes = self.attr("cluster_sizes_");
    const auto n_clusters = py::len(center_idxs);
    py::int_ nc((py::ssize_t)n_clusters);
    // When the centers fill the requested size there is nothing left to draw, and all of them are
    // returned with their full cluster sizes as weights. The result can then be larger than asked:
    // 8 clusters and a size of 5 give 8 rows.
    if (nc >= self.attr("n_samples") || nc >= coreset_size) {
        // copies: the caller may change the sample without touching the coreset
        return py::make_tuple(mattr("np").attr("array")(center_idxs, py::arg("copy") = true),
                              mattr("np").attr("array")(sizes, py::arg("copy") = true));
    }
    auto np = mattr("np");
    // A size of 200 with 8 clusters asks the base for 192 draws, which leaves room for the 8
    // centers.
    py::list pair = unpack(base_sample(coreset_size - nc), 2);
    py::object idxs_o = pair[0], w_o = pair[1];
    auto idxs = carray<std::int64_t>(idxs_o);
    // The centers' weights are set in the weights array the base returned;
    // one the kernel cannot write directly is worked on in a copy that is
    // written back.
    using warr = py::array_t<double, py::array::c_style | py::array::forcecast>;
    warr weights;
    bool direct = false, write_back = false;
    if (py::isinstance<py::array>(w_o)) {
        auto wa = py::reinterpret_borrow<py::array>(w_o);
        const bool writable = wa.writeable() && wa.ndim() == 1;
        // Writing in place needs a writable 1-d array of native doubles without gaps, because the
        // kernel uses a plain double pointer.
        direct =
            writable && wa.dtype().is(py::dtype::of<double>()) && (wa.flags() & py::array::c_style);
        // A writable float32 or strided array is computed in double and then assigned back. A
        // read-only or integer array is left untouched, and the double copy is returned in its
        // place.
        write_back = writable && !direct && wa.dtype().kind() == 'f';
    }
    if (direct)
        weights = py::reinterpret_borrow<warr>(w_o);
    else
        weights = warr(np.attr("array")(w_o, py::arg("dtype") = "float64"));
    auto pred = carray<std::int64_t>(self.attr("pred_idxs_"));
    auto cidx = carray<std::int64_t>(center_idxs);
    auto csz = carray<double>(sizes);
    const auto m = (std::size_t)idxs.size();
    // All lengths are checked here because the kernel sees only pointers: it takes one count for
    // the indices and weights together and one for the centers and sizes.
    if ((std::size_t)weights.size() != m)
        raise(PyExc_ValueError, "the sample's indices and weights differ in length");
    if ((std::size_t)csz.size() < n_clusters)
        raise(PyExc_ValueError, "cluster_sizes_ has fewer entries than center_idxs_");
    K::Appended app;
    bool ok;
    {
        const std::int64_t *ip = idxs.data();
        double *wp = weights.mutable_data();
        const std::int64_t *pp = pred.data();
        const std::int64_t *cp = cidx.data();
        const double *sp = csz.data();
        const auto n_rows = (std::size_t)pred.size();
        py::gil_scoped_release nogil;
        // The number of labels is passed along so that a sampled index beyond them is reported
        // through the return value. The error is raised below, once the GIL is held again.
        ok = K::compensate_centers(ip, wp, m, pp, n_rows, cp, sp, n_clusters, app);
    }
    if (!ok) raise(PyExc_IndexError, "sampled row index out of range of pred_idxs_");
    py::object w_res = weights;
    // Handing back the base's own array, and not the C++ wrapper's, keeps the object and its dtype
    // for anyone else who holds it.
    if (direct) {
        w_res = w_o;
    } else if (write_back) {
        // Assigning through the ellipsis fills the existing array and casts to its type, so a
        // float32 array stays float32.
        w_o[py::ellipsis()] = weights;
        w_res = w_o;
    }
    // With no center to append, the index array goes back exactly as the base returned it.
    if (app.idx.empty()) return py::make_tuple(idxs_o, w_res);
    // appended centers: the index type of center_idxs_, the weight type that
    // cluster sizes and sampled weights make together
    const auto na = (py::ssize_t)app.idx.size();
    py::array_t<std::int64_t> add_i(na);
    py::array_t<double> add_w(na);
    std::copy(app.idx.begin(), app.idx.end(), add_i.mutable_data());
    std::copy(app.w.begin(), app.w.end(), add_w.mutable_data());
    // float32 weights with float64 cluster sizes give float64 here, so the appended weights are
    // not cut to the narrower type.
    py::object w_dt = np.attr("result_type")(np.attr("asarray")(w_res).attr("dtype"),
                                             np.attr("asarray")(sizes).attr("dtype"));
    py::object out_i = np.attr("append")(
        idxs_o, add_i.attr("astype")(np.attr("asarray")(center_idxs).attr("dtype")),
        py::arg("axis") = 0);
    // Indices and weights are extended in the same order, so entry i of one still belongs to entry
    // i of the other.
    py::object out_w = np.attr("append")(w_res, add_w.attr("astype")(w_dt));
    return py::make_tuple(out_i, out_w);
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method(
        "sample(self, *, coreset_size=None, deterministic_size=None, keep_duplicates=False, "
        "sum_to_previous=False, order: str | None = 'sort', det_weights_behaviour: str = 'keep', "
        "**kwargs)",
        "Draw the coreset; under the clustering algorithms every cluster keeps its center.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "coreset_size : int, optional\n"
        "    The number of draws (a positive int); by default the size given to `build`.\n"
        "deterministic_size : int or float, optional\n"
        "    Rows taken by highest sensitivity before drawing.\n"
        "keep_duplicates : bool, default False\n"
        "    One entry per draw instead of one per row.\n"
        "sum_to_previous : bool, default False\n"
        "    Rescale the weights to the total data weight.\n"
        "order : {'sort', None}, default 'sort'\n"
        "    Sort by row index, or keep the drawing order.\n"
        "det_weights_behaviour : str, default 'keep'\n"
        "    The weights of the rows taken by sensitivity: 'keep' their own weight.\n"
        "**kwargs\n"
        "    Further sampling options, ignored.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "(numpy.ndarray, numpy.ndarray)\n"
        "    The positions of the selected rows and their weights.\n"
        "\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    When coreset_size is not None or a positive int.",
        km_sample);
}

// Shared by `km_to_dict` and `km_set_state`, so an attribute added here is both exported and
// turned back into an array on restore.
const char *const CLUSTER_ATTRS[] = {"center_idxs_", "cluster_sizes_", "pred_idxs_"};

py::object km_to_dict(py::object self, py::object with_important, py::object to_list,
                      py::object sensi_only, py::object use_keep_selected_only) {
    py::object d =
        super_of("CoresetKMeans", self)
            .attr("to_dict")(py::arg("with_important") = with_important,
                             py::arg("to_list") = to_list, py::arg("sensi_only") = sensi_only,
                             py::arg("use_keep_selected_only") = use_keep_selected_only);
    const bool as_list = truthy(to_list);
    for (const char *name : CLUSTER_ATTRS) {
        py::object v = self.attr(name);
        // None has no tolist, so an unbuilt coreset exports None. Without to_list the dictionary
        // holds the coreset's own arrays, and changing them there changes the coreset.
        if (as_list && !v.is_none()) v = v.attr("tolist")();
        d[py::str(name)] = v;
    }
    return d;
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method(
        "to_dict(self, with_important=True, to_list=True, sensi_only=False, "
        "use_keep_selected_only=True)",
        "State dictionary with the cluster centers, sizes and assignments.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "with_important : bool, default True\n"
        "    Include the sensitivities of every row.\n"
        "to_list : bool, default True\n"
        "    Give arrays as lists (for JSON); False keeps NumPy arrays.\n"
        "sensi_only : bool, default False\n"
        "    Give the sensitivities alone.\n"
        "use_keep_selected_only : bool, default True\n"
        "    Leave the sensitivities out when the coreset keeps its selection only.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "dict\n"
        "    The state, which `set_state` restores.",
        km_to_dict);
}

// A list of plain Python floats as a float64 array (what np.asarray makes of
// it), or None when any entry is something else: the caller then leaves the
// value to the usual conversion.  A chunk's state carries one sensitivity per
// row as such a list; this walk is a fraction of NumPy's, which infers the
// type of every entry first.
py::object exact_float_list(PyObject *v) {
    // A list subclass may define its own iteration, which the direct item access below would
    // ignore, so only a plain list qualifies.
    if (!PyList_CheckExact(v)) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(v);
    if (n == 0) return py::none();
    // allocated first: the allocation may run Python code (a collection),
    // nothing between the type check and the copy below does
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    // The size is read again because code run during the allocation could have changed the list,
    // and the loops index it without bounds checks.
    if (PyList_GET_SIZE(v) != n) return py::none();
    // [0.5, 1] yields None because 1 is an int, and so do a None entry and a nested list. All
    // entries are tested before the first is copied, as the macro used for copying does no type
    // check.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(v, i))) return py::none();
    double *dst = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(v, i));
    return out;
}

py::object km_set_state(py::object self, py::object state_dict) {
    // The sensitivities given as a list of floats become their array here
    // (same dtype and values as the base's conversion); the caller's
    // dictionary is left as it was.
    if (PyDict_CheckExact(state_dict.ptr())) {
        // The lookup gives a borrowed reference, or null when the key is absent. The owned
        // reference taken next keeps the list alive while the array is allocated.
        PyObject *sens = PyDict_GetItemString(state_dict.ptr(), "sensitivities");
        if (sens) {
            py::object held = py::reinterpret_borrow<py::object>(sens);
            py::object arr = exact_float_list(held.ptr());
            if (!arr.is_none()) {
                // A shallow copy is enough, since one entry is replaced and the others are passed
                // on as they are. A null result means the copy failed with an error set.
                py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(state_dict.ptr()));
                if (!copy) throw py::error_already_set();
                copy["sensitivities"] = arr;
                state_dict = copy;
            }
        }
    }
    // The base restores first; the loop below then reads the cluster attributes back from the
    // object and not from the dictionary.
    super_of("CoresetKMeans", self).attr("set_state")(state_dict);
    auto np = mattr("np");
    for (const char *name : CLUSTER_ATTRS) {
        py::object v = self.attr(name);
        // None becomes an empty array; np.array(None) would give a 0-d object array, on which len
        // fails. Since np.array copies, the coreset does not share memory with arrays in the
        // caller's dictionary.
        self.attr(name) = np.attr("array")(v.is_none() ? py::object(py::list()) : v);
    }
    return self;
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method("set_state(self, state_dict)",
             "Restore a state that `to_dict` exported; the cluster attributes become arrays.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "state_dict : dict\n"
             "    The state; its entries replace the coreset's own.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "self",
             km_set_state);
}

// After the sampling of a coreset that keeps its selection only: the
// cluster of every row is read by sampling alone, like the sensitivities.
// It becomes the empty array a coreset without clusters holds, so the
// saved form reads as that of a lightweight coreset.
void km_drop_sampling_row_state(py::object self) {
    super_of("CoresetKMeans", self).attr("_drop_sampling_row_state")();
    // `km_sample` looks up the cluster of drawn rows in this array, so under the clustering
    // algorithms sampling has to be finished by now. The center indices and cluster sizes are
    // kept.
    self.attr("pred_idxs_") = mattr("np").attr("array")(py::list());
}
TESSARYN_MEMBERS(CoresetKMeans) {
    c.method("_drop_sampling_row_state(self)",
             "Let go of the per-row values only sampling reads, the cluster of every row too.",
             km_drop_sampling_row_state);
}

}  // namespace

TESSARYN_MODULE(brandor, m) {
    m.doc(
        "The k-means coreset (`CoresetKMeans`) and its four sensitivity algorithms:\nlightweight, "
        "practical, offline and the lightweight estimate.");
    // The names become attributes of the module, which is where `mattr` looks them up and where a
    // replacement has to be installed to take effect.
    m.imports(
        "import numpy as np\n"
        "from tessaryn.core.coreset._base import CoresetBase\n"
        "from tessaryn.core.coreset.common import is_int, safe_average, safe_mv, safe_norm\n"
        "from tessaryn.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w\n"
        "from scipy.spatial.distance import cdist\n"
        "from typing import Union, List\n"
        "from numpy.random import Generator\n"
        "from typing import Tuple, Dict, Any, Optional\n"
        "from sklearn.utils.validation import _check_sample_weight\n");
    m.functions();
    // Comes after the imports because the base class is read from the module here, and CoresetBase
    // exists there only once they have run.
    m.cls("CoresetKMeans", {m.attr("CoresetBase")}).build();
}

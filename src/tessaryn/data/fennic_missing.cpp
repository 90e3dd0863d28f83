// Missing values and infinities of DataAutoProcessor (tessaryn.data.fennic).
//
// Rows whose target is missing or infinite leave every array at once.  In
// the features, infinities become NaN (with one warning); columns with too
// many missing cells are removed and every per-column list is renumbered;
// then either the rows with a missing cell are dropped (from X_processed
// only, recorded in `removed_rows`) or the missing cells are filled: a
// weighted mean, a weighted most common value, a given value, the category
// code 0 or an empty array.  Decisions and computed replacements go to the
// processor's own `missing_values_params`, whose "features" entries are
// keyed by column positions after the removal.
//
// The scans, counts, weighted statistics and fills over numeric matrices
// run in C++ with the GIL released (tessaryn/fennic_missing.hpp).
#include "fennic_processor.hpp"

#include "tessaryn/fennic_missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;
namespace fk = tessaryn::fennic;

py::object bool_dtype() { return np_().attr("dtype")("bool"); }

std::vector<long long> whole_numbers(const py::handle &seq) {
    std::vector<long long> out;
    for (py::handle v : seq) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!i) rethrow();
        out.push_back(py::cast<long long>(i));
    }
    return out;
}

// The name of column `j` for messages: its feature name when there is one.
py::object column_name(const py::object &self, py::ssize_t j) {
    py::object names = py::getattr(self, "feature_names", py::none());
    if (PyList_Check(names.ptr()) && j < py::ssize_t(py::len(names))) return names[py::int_(j)];
    return py::int_(j);
}

// ------------------------------------------------------- numeric views

bool kernel_float(const py::array &a) {
    const char kind = a.dtype().kind();
    return a.ndim() == 2 && kind == 'f' && (a.itemsize() == 4 || a.itemsize() == 8) &&
           a.dtype().byteorder() != '>';
}

bool never_missing(const py::array &a) {
    const char kind = a.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u';
}

template <typename T>
fk::Strided<T> strided(const py::array &a) {
    return {static_cast<char *>(const_cast<void *>(a.data())), a.strides(0), a.strides(1),
            std::size_t(a.shape(0)), std::size_t(a.shape(1))};
}

// Cells of an object column as numbers: None and pd.NA are NaN, everything else goes
// through float(); a cell that is no number names its column.
void object_column_to_float(const py::object &self, const py::array &X, py::ssize_t j,
                            double *out) {
    const char *base = static_cast<const char *>(X.data());
    const py::ssize_t n = X.shape(0);
    for (py::ssize_t r = 0; r < n; ++r) {
        PyObject *cell;
        std::memcpy(&cell, base + r * X.strides(0) + j * X.strides(1), sizeof cell);
        if (cell == nullptr || cell == Py_None || fm::is_pd_na(cell)) {
            out[r] = std::numeric_limits<double>::quiet_NaN();
        } else if (PyFloat_CheckExact(cell)) {
            out[r] = PyFloat_AS_DOUBLE(cell);
        } else {
            PyObject *f = PyNumber_Float(cell);
            if (!f) {
                PyErr_Clear();
                raise_fmt(PyExc_ValueError,
                          "Feature %R (column %zd) holds a value of type '%s' that cannot be "
                          "converted to a number.",
                          column_name(self, j).ptr(), j, Py_TYPE(cell)->tp_name);
            }
            out[r] = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
    }
}

// The columns `cols` of X as a new float64 matrix (rows x len(cols)).
py::array float_columns(const py::object &self, const py::array &X,
                        const std::vector<py::ssize_t> &cols) {
    const py::ssize_t n = X.shape(0), k = py::ssize_t(cols.size());
    if (X.dtype().kind() == 'O') {
        // column by column into a column-major buffer, handed out row-major
        py::array_t<double, py::array::f_style> out({n, k});
        for (py::ssize_t c = 0; c < k; ++c)
            object_column_to_float(self, X, cols[std::size_t(c)], out.mutable_data() + c * n);
        return np_().attr("ascontiguousarray")(out);
    }
    py::list picked;
    for (py::ssize_t c : cols) picked.append(py::int_(c));
    py::object sub = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), picked)];
    return sub.attr("astype")(np_().attr("float64"));
}

// Step 1 of the feature step: the columns that are not array-valued, as
// numbers.  A numeric matrix without array columns is its own view.
py::object numeric_view(const py::object &self, const py::object &X_obj,
                        const py::object &array_features) {
    py::array X = np_().attr("asarray")(X_obj);
    const bool has_array = fm::has_items(array_features);
    if (X.ndim() != 2)
        raise(PyExc_ValueError, "Please reshape the input data into 2-dimensional matrix.");
    const py::ssize_t d = X.shape(1);
    if (!has_array) {
        if (kernel_float(X) || never_missing(X)) return X;
        if (X.dtype().kind() != 'O') return X.attr("astype")(np_().attr("float64"));
    }
    std::vector<py::ssize_t> cols;
    for (py::ssize_t j = 0; j < d; ++j)
        if (!has_array || !fm::in_optional(array_features, py::int_(j))) cols.push_back(j);
    return float_columns(self, X, cols);
}

// X.copy(): a new row-major array; numeric matrices are copied in parallel.
py::object copy_of(const py::object &X_obj) {
    if (py::isinstance<py::array>(X_obj)) {
        auto a = py::reinterpret_borrow<py::array>(X_obj);
        if (kernel_float(a) && a.size() > 0) {
            py::array out = np_().attr("empty")(a.attr("shape"), py::arg("dtype") = a.dtype());
            void *o = out.mutable_data();
            py::gil_scoped_release nogil;
            if (a.itemsize() == 8)
                fk::copy_rows(strided<double>(a), static_cast<double *>(o));
            else
                fk::copy_rows(strided<float>(a), static_cast<float *>(o));
            return out;
        }
    }
    return X_obj.attr("copy")();
}

// A new row-major bool mask of the cells that pass `kind` ("inf" or "nan").
py::object cell_mask(const py::object &arr, bool infinite) {
    py::object np = np_();
    if (py::isinstance<py::array>(arr)) {
        auto a = py::reinterpret_borrow<py::array>(arr);
        if (a.ndim() == 2 && never_missing(a))
            return np.attr("zeros")(a.attr("shape"), py::arg("dtype") = bool_dtype());
        if (kernel_float(a)) {
            py::array out = np.attr("empty")(a.attr("shape"), py::arg("dtype") = bool_dtype());
            auto *o = static_cast<std::uint8_t *>(out.mutable_data());
            py::gil_scoped_release nogil;
            if (a.itemsize() == 8)
                infinite ? fk::mark_infinite(strided<double>(a), o)
                         : fk::mark_nan(strided<double>(a), o);
            else
                infinite ? fk::mark_infinite(strided<float>(a), o)
                         : fk::mark_nan(strided<float>(a), o);
            return out;
        }
    }
    return np.attr(infinite ? "isinf" : "isnan")(arr);
}

// A 2-D mask read by the kernels (kept alive with its array).
struct Mask {
    py::array arr;
    fk::MaskView view;
};

Mask mask_of(const py::object &m) {
    Mask out;
    out.arr = np_().attr("asarray")(m, py::arg("dtype") = bool_dtype());
    if (out.arr.ndim() != 2)
        raise(PyExc_ValueError, "A missing-value mask must have two dimensions.");
    out.view = {static_cast<std::uint8_t *>(const_cast<void *>(out.arr.data())), out.arr.strides(0),
                out.arr.strides(1), std::size_t(out.arr.shape(0)), std::size_t(out.arr.shape(1))};
    return out;
}

std::vector<std::int64_t> column_counts(const Mask &m) {
    std::vector<std::int64_t> counts(m.view.d);
    py::gil_scoped_release nogil;
    fk::mask_column_counts(m.view, counts.data());
    return counts;
}

// a[mask] = NaN, in place.
void write_nan(const py::object &a_obj, const py::object &mask_obj) {
    if (py::isinstance<py::array>(a_obj)) {
        auto a = py::reinterpret_borrow<py::array>(a_obj);
        if (kernel_float(a) && a.writeable()) {
            Mask m = mask_of(mask_obj);
            if (m.view.n == std::size_t(a.shape(0)) && m.view.d == std::size_t(a.shape(1))) {
                py::gil_scoped_release nogil;
                if (a.itemsize() == 8)
                    fk::write_nan_where(strided<double>(a), m.view);
                else
                    fk::write_nan_where(strided<float>(a), m.view);
                return;
            }
        }
    }
    a_obj.attr("__setitem__")(mask_obj, np_().attr("nan"));
}

// ------------------------------------------------------- targets

void dap_handle_missing_values(py::object self) {
    if (truthy(self.attr("_is_y_provided")())) self.attr("_apply_missing_values_y")();
    self.attr("_apply_missing_values_X")();
}

void dap_apply_missing_values_y(py::object self) {
    py::object positions = mattr("_get_inf_nan_indexes")(self.attr("y"));
    if (py::len(positions) == 0) return;
    py::object np = np_();
    self.attr("_update_n_represents_diff")(positions);
    self.attr("y") = np.attr("delete")(self.attr("y"), positions);
    self.attr("X") = np.attr("delete")(self.attr("X"), positions, py::arg("axis") = 0);
    self.attr("_update_w_ind_props")(positions);
    self.attr("X_processed") = self.attr("X");
    if (py::len(self.attr("y")) == 0)
        raise(PyExc_ValueError, "All samples have been dropped due to missing values.");
}

// ------------------------------------------------------- weighted statistics

py::array_t<float> replacement_weights(const py::object &self, std::size_t rows) {
    auto w = as_carray<float>(self.attr("_calc_replacement_weights")());
    if (w.ndim() != 1 || std::size_t(w.shape(0)) != rows)
        raise_fmt(PyExc_ValueError, "The replacement weights have %zd entries for %zu rows.",
                  py::ssize_t(w.size()), rows);
    return w;
}

[[noreturn]] void zero_weight(const py::object &self, py::ssize_t f) {
    raise_fmt(PyExc_ValueError,
              "Cannot compute a replacement for feature %R (column %zd): its present values have "
              "zero total weight.",
              column_name(self, f).ptr(), f);
}

// Weighted means and modes of some columns of a matrix, over the cells that
// are not NaN (object cells converted to numbers first).
struct ColumnStats {
    std::vector<fk::WeightedSums> sums;                  // per mean column
    std::vector<std::optional<fk::WeightedMode>> modes;  // per mode column; empty: no present cell
};

ColumnStats column_stats(const py::object &self, const py::object &M_obj,
                         const std::vector<py::ssize_t> &mean_cols,
                         const std::vector<py::ssize_t> &mode_cols, const py::array_t<float> &w) {
    ColumnStats out;
    if (mean_cols.empty() && mode_cols.empty()) return out;
    py::array M = np_().attr("asarray")(M_obj);
    py::array source = M;
    std::vector<std::size_t> means(mean_cols.begin(), mean_cols.end()),
        modes(mode_cols.begin(), mode_cols.end());
    if (!kernel_float(M)) {
        // the columns needed, as numbers, side by side
        std::vector<py::ssize_t> cols(mean_cols);
        cols.insert(cols.end(), mode_cols.begin(), mode_cols.end());
        source = float_columns(self, M, cols);
        for (std::size_t i = 0; i < means.size(); ++i) means[i] = i;
        for (std::size_t i = 0; i < modes.size(); ++i) modes[i] = means.size() + i;
    }
    const float *wp = w.data();
    out.modes.resize(modes.size());
    auto run = [&](auto x) {
        py::gil_scoped_release nogil;
        out.sums = fk::weighted_sums(x, means, wp);
        for (std::size_t i = 0; i < modes.size(); ++i) {
            fk::WeightedMode m;
            if (fk::weighted_mode(x, modes[i], wp, m)) out.modes[i] = m;
        }
    };
    if (source.itemsize() == 8)
        run(strided<double>(source));
    else
        run(strided<float>(source));
    return out;
}

bool is_take_most_common(const py::handle &r) {
    return PyUnicode_Check(r.ptr()) && rich_compare(r, py::str("take_most_common"), Py_EQ);
}

py::object replacement_at(const py::object &replacements, py::ssize_t f) {
    if (PyList_Check(replacements.ptr()) ||
        (!replacements.is_none() && PySequence_Check(replacements.ptr()))) {
        if (f < py::ssize_t(py::len(replacements))) return replacements[py::int_(f)];
    }
    return py::none();
}

py::object float64(double v) { return np_().attr("float64")(v); }

// ------------------------------------------------------- replacements up front

void dap_calc_replacements(py::object self) {
    py::array X = np_().attr("asarray")(self.attr("X"));
    if (X.ndim() != 2)
        raise(PyExc_ValueError, "Please reshape the input data into 2-dimensional matrix.");
    const py::object replacements = self.attr("missing_replacement");
    const py::object cats = self.attr("categorical_features"), arrays = self.attr("array_features");
    const py::ssize_t d = X.shape(1);

    enum Kind { Skip, Mode, Given, Mean };
    std::vector<Kind> kind(d, Skip);
    std::vector<py::ssize_t> mean_cols, mode_cols;
    for (py::ssize_t f = 0; f < d; ++f) {
        const py::int_ pos(f);
        if (fm::has_items(arrays) && fm::in_optional(arrays, pos)) continue;
        py::object r = replacement_at(replacements, f);
        if (fm::in_optional(cats, pos)) {
            if (is_take_most_common(r)) {
                kind[f] = Mode;
                mode_cols.push_back(f);
            } else if (!r.is_none()) {
                kind[f] = Given;
            }
        } else if (r.is_none()) {
            kind[f] = Mean;
            mean_cols.push_back(f);
        }
    }
    ColumnStats stats;
    if (!mean_cols.empty() || !mode_cols.empty())
        stats = column_stats(self, X, mean_cols, mode_cols,
                             replacement_weights(self, std::size_t(X.shape(0))));

    py::object features = self.attr("missing_values_params")[py::str("features")];
    std::size_t mi = 0, oi = 0;
    for (py::ssize_t f = 0; f < d; ++f) {
        switch (kind[f]) {
            case Skip:
                break;
            case Given:
                features[py::int_(f)] = replacement_at(replacements, f);
                break;
            case Mode: {
                const auto &m = stats.modes[oi++];
                if (!m)
                    break;  // no present value: the column goes with the removal of empty columns
                if (m->total == 0.0) zero_weight(self, f);
                features[py::int_(f)] = float64(m->value);
                break;
            }
            case Mean: {
                const auto &s = stats.sums[mi++];
                if (s.present == 0) break;
                if (s.weight == 0.0) zero_weight(self, f);
                features[py::int_(f)] = float64(s.weighted / s.weight);
                break;
            }
        }
    }
}

// ------------------------------------------------------- filling

// How a column with missing cells is filled.
enum FillKind { Skip, CatStored, CatMode, CatZero, Array, NumGiven, NumStored, NumMean };

// The fill of every column up to `d` that has missing cells, and the columns
// whose weighted mean (numeric) or mode (categorical) is to be computed.
struct FillPlan {
    py::object replacements, params;  // as read when the plan was made
    std::vector<FillKind> kind;
    std::vector<py::ssize_t> mean_cols, mode_cols;
};

FillPlan plan_fills(const py::object &self, const std::vector<std::int64_t> &counts,
                    py::ssize_t d) {
    const py::object replacements = self.attr("missing_replacement");
    const py::object cats = self.attr("categorical_features"), arrays = self.attr("array_features");
    const bool given = truthy(self.attr("has_missing_values_params"));
    const py::object params = self.attr("missing_values_params");
    const py::str features_key("features");
    auto stored = [&](py::ssize_t f) {
        py::object features = params.attr("get")(features_key);
        return PyDict_Check(features.ptr()) &&
               py::reinterpret_borrow<py::dict>(features).contains(py::int_(f));
    };
    FillPlan plan;
    plan.replacements = replacements;
    plan.params = params;
    plan.kind.assign(std::size_t(d), Skip);
    for (py::ssize_t f = 0; f < d; ++f) {
        if (counts[std::size_t(f)] == 0) continue;
        const py::int_ pos(f);
        py::object r = replacement_at(replacements, f);
        FillKind &k = plan.kind[std::size_t(f)];
        if (fm::in_optional(cats, pos)) {
            if (!is_take_most_common(r)) {
                k = CatZero;
            } else if (given) {
                k = CatStored;
            } else {
                k = CatMode;
                plan.mode_cols.push_back(f);
            }
        } else if (fm::has_items(arrays) && fm::in_optional(arrays, pos)) {
            k = Array;
        } else if (!r.is_none()) {
            k = NumGiven;
        } else if (given && stored(f)) {
            k = NumStored;
        } else if (given && params.attr("get")(features_key).is_none()) {
            k = NumStored;  // the lookup below raises the KeyError
        } else {
            k = NumMean;
            plan.mean_cols.push_back(f);
        }
    }
    return plan;
}

// Writes fill values into the missing cells of Xp.  Fills of numeric
// matrices are gathered and written in one pass (flush); the columns done
// before an error are written before it is raised.  With a pending copy,
// the first flush also makes Xp a copy of `src`, in the same pass.
class Filler {
  public:
    Filler(py::array src, py::array Xp, const Mask &mask, bool pending_copy)
        : src_(std::move(src)),
          Xp_(std::move(Xp)),
          mask_(mask),
          pending_copy_(pending_copy),
          kernel_fill_(kernel_float(Xp_) && Xp_.writeable() &&
                       mask.view.n == std::size_t(Xp_.shape(0))) {}

    const py::array &filled() const { return Xp_; }

    void flush() {
        if (pending_copy_) {
            pending_copy_ = false;
            void *out = Xp_.mutable_data();
            py::gil_scoped_release nogil;
            if (Xp_.itemsize() == 8) {
                fk::copy_fill(strided<double>(src_), static_cast<double *>(out), mask_.view, cols_,
                              values_);
            } else {
                std::vector<float> values(values_.begin(), values_.end());
                fk::copy_fill(strided<float>(src_), static_cast<float *>(out), mask_.view, cols_,
                              values);
            }
            cols_.clear();
            values_.clear();
            return;
        }
        if (cols_.empty()) return;
        py::gil_scoped_release nogil;
        if (Xp_.itemsize() == 8) {
            fk::fill_masked(strided<double>(Xp_), cols_, values_, mask_.view, cols_);
        } else {
            std::vector<float> values(values_.begin(), values_.end());
            fk::fill_masked(strided<float>(Xp_), cols_, values, mask_.view, cols_);
        }
        cols_.clear();
        values_.clear();
    }

    void fill(py::ssize_t f, const py::object &value) {
        if (kernel_fill_) {
            const double v = PyFloat_AsDouble(value.ptr());
            if (!(v == -1.0 && PyErr_Occurred())) {
                cols_.push_back(std::size_t(f));
                values_.push_back(v);
                return;
            }
            PyErr_Clear();
            flush();
        }
        const py::tuple column =
            py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(f));
        Xp_[column] = np_().attr("where")(mask_.arr[column], value, Xp_[column]);
    }

  private:
    py::array src_, Xp_;
    const Mask &mask_;
    bool pending_copy_;
    const bool kernel_fill_;
    std::vector<std::size_t> cols_;
    std::vector<double> values_;
};

// The missing cells of array feature `f` become empty int32 arrays, in Xp
// and in X at the column's place there (X keeps the removed columns).
void empty_array_cells(const py::object &self, const py::array &Xp, const Mask &mask,
                       py::ssize_t f) {
    py::object np = np_();
    const std::vector<long long> removed = whole_numbers(self.attr("removed_features"));
    py::ssize_t fx = -1;
    for (py::ssize_t c = 0, seen = -1; seen < f; ++c) {
        if (std::find(removed.begin(), removed.end(), (long long)c) != removed.end()) continue;
        ++seen;
        fx = c;
    }
    py::object X = self.attr("X");
    const py::object int32 = np.attr("int32");
    for (std::size_t r = 0; r < mask.view.n; ++r) {
        if (!mask.view.at(r, std::size_t(f))) continue;
        Xp[py::make_tuple(py::int_(r), py::int_(f))] =
            np.attr("array")(py::list(), py::arg("dtype") = int32);
        X[py::make_tuple(py::int_(r), py::int_(fx))] =
            np.attr("array")(py::list(), py::arg("dtype") = int32);
    }
}

// Fills the missing cells of X_processed and returns it.  With `from_x`
// (X_processed still being X) the filled array is a new copy of X, made in
// the same pass that fills it.
py::object make_replacements(const py::object &self, const py::object &missing_mask, bool from_x) {
    py::object np = np_();
    py::array src = np.attr("asarray")(self.attr(from_x ? "X" : "X_processed"));
    if (src.ndim() != 2)
        raise(PyExc_ValueError, "Please reshape the input data into 2-dimensional matrix.");
    Mask mask = mask_of(missing_mask);
    // the copy of X, written by the first flush when it is still pending
    bool pending_copy = false;
    py::array Xp = src;
    if (from_x) {
        pending_copy = kernel_float(src) && mask.view.n == std::size_t(src.shape(0)) &&
                       mask.view.d == std::size_t(src.shape(1));
        Xp = pending_copy
                 ? py::array(np.attr("empty")(src.attr("shape"), py::arg("dtype") = src.dtype()))
                 : py::array(copy_of(src));
    }
    const std::vector<std::int64_t> counts = column_counts(mask);
    const py::ssize_t d = std::min<py::ssize_t>(Xp.shape(1), py::ssize_t(mask.view.d));
    const FillPlan plan = plan_fills(self, counts, d);

    ColumnStats stats;
    if (!plan.mean_cols.empty() || !plan.mode_cols.empty())
        stats = column_stats(self, src, plan.mean_cols, plan.mode_cols,
                             replacement_weights(self, std::size_t(src.shape(0))));

    const py::object &replacements = plan.replacements;
    const py::object &params = plan.params;
    const py::str features_key("features");
    const py::object real = mattr("numbers").attr("Real");
    Filler filler(src, Xp, mask, pending_copy);
    std::size_t mi = 0, oi = 0;
    try {
        for (py::ssize_t f = 0; f < d; ++f) {
            const py::int_ pos(f);
            switch (plan.kind[std::size_t(f)]) {
                case Skip:
                    break;
                case CatStored:
                case NumStored:
                    filler.fill(f, params[features_key][pos]);
                    break;
                case CatMode: {
                    const auto &m = stats.modes[oi++];
                    if (!m || m->total == 0.0) zero_weight(self, f);
                    py::object value = float64(m->value);
                    params[features_key][pos] = value;
                    filler.fill(f, value);
                    break;
                }
                case CatZero:
                    filler.fill(f, py::int_(0));
                    break;
                case Array:
                    filler.flush();
                    empty_array_cells(self, Xp, mask, f);
                    break;
                case NumGiven: {
                    py::object r = replacement_at(replacements, f);
                    if (!py::isinstance(r, real))
                        raise_fmt(PyExc_ValueError,
                                  "Replacement for feature index %zd is not numeric.", f);
                    filler.fill(f, r);
                    break;
                }
                case NumMean: {
                    const auto &s = stats.sums[mi++];
                    if (s.present == 0 || s.weight == 0.0) zero_weight(self, f);
                    py::object value = float64(s.weighted / s.weight);
                    params[features_key][pos] = value;
                    filler.fill(f, value);
                    break;
                }
            }
        }
    } catch (py::error_already_set &) {
        filler.flush();
        if (from_x) self.attr("X_processed") = Xp;
        throw;
    }
    filler.flush();
    return Xp;
}

py::object dap_make_replacements(py::object self, py::object missing_mask) {
    return make_replacements(self, missing_mask, false);
}

// ------------------------------------------------------- column removal

// Per-column settings of an earlier fit without the removed columns: the
// entries of "cat_features_idxs" whose column is gone are dropped with the
// matching entries of the aligned lists, and the rest are renumbered.
py::object pruned_settings(const py::object &settings, const std::vector<long long> &removed,
                           std::initializer_list<const char *> aligned) {
    const py::str idxs_key("cat_features_idxs");
    if (!PyDict_Check(settings.ptr())) return settings;
    py::dict src = py::reinterpret_borrow<py::dict>(settings);
    if (!src.contains(idxs_key) || src[idxs_key].is_none()) return settings;
    const py::object idxs = src[idxs_key];
    const std::vector<long long> positions = whole_numbers(idxs);
    std::vector<std::size_t> keep;
    py::list new_idxs;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const long long p = positions[i];
        if (std::find(removed.begin(), removed.end(), p) != removed.end()) continue;
        long long below = 0;
        for (long long q : removed) below += q < p;
        keep.push_back(i);
        new_idxs.append(py::int_(p - below));
    }
    py::dict out = fm::dict_copy(src);
    out[idxs_key] = new_idxs;
    for (const char *key : aligned) {
        if (!src.contains(key) || src[key].is_none()) continue;
        const py::object seq = src[key];
        const std::size_t m = py::len(seq), k = positions.size();
        if (k == 0 || m % k != 0) continue;
        const std::size_t block = m / k;  // entries per column
        py::list kept;
        for (std::size_t i : keep)
            for (std::size_t j = 0; j < block; ++j) kept.append(seq[py::int_(i * block + j)]);
        out[key] = kept;
    }
    return out;
}

void dap_remove_features(py::object self, py::object features_to_remove) {
    py::object np = np_();
    const std::vector<long long> removed = whole_numbers(features_to_remove);
    auto is_removed = [&](long long p) {
        return std::find(removed.begin(), removed.end(), p) != removed.end();
    };
    auto renumbered = [&](long long p) {
        long long below = 0;
        for (long long q : removed) below += q < p;
        return p - below;
    };

    self.attr("X_processed") =
        np.attr("delete")(self.attr("X_processed"), features_to_remove, py::arg("axis") = 1);

    py::list configs = unpack(self.attr("_cat_encoding_configs")(), 5);
    if (truthy(configs[4])) {
        const py::object encoding = mattr("CategoricalEncoding");
        const py::object method = configs[0];
        const bool ohe = rich_compare(method, encoding.attr("OHE"), Py_EQ) ||
                         rich_compare(method, encoding.attr("MIXED"), Py_EQ);
        const bool te = rich_compare(method, encoding.attr("TE"), Py_EQ) ||
                        rich_compare(method, encoding.attr("MIXED"), Py_EQ);
        py::dict config = fm::dict_copy(self.attr("cat_encoding_config"));
        if (ohe)
            config[encoding.attr("OHE")] = pruned_settings(configs[1], removed, {"categories"});
        if (te)
            config[encoding.attr("TE")] =
                pruned_settings(configs[2], removed, {"categories", "encodings"});
        self.attr("cat_encoding_config") = config;
    }

    const py::object names = self.attr("feature_names");
    py::list removed_names;
    for (long long p : removed)
        if (PyList_Check(names.ptr()) && p >= 0 && p < (long long)py::len(names))
            removed_names.append(names[py::int_(p)]);

    for (const char *name : {"missing_replacement", "feature_names", "feature_types"}) {
        py::object entries = self.attr(name);
        if (entries.is_none()) continue;
        py::list kept;
        long long i = 0;
        for (py::handle e : entries) {
            if (!is_removed(i)) kept.append(e);
            ++i;
        }
        self.attr(name) = kept;
    }

    py::object cats = self.attr("categorical_features");
    if (!cats.is_none()) {
        py::list kept;
        for (py::handle c : cats) {
            if (PyIndex_Check(c.ptr()) && !PyFloat_Check(c.ptr())) {
                const long long p =
                    py::cast<long long>(py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr())));
                if (!is_removed(p)) kept.append(py::int_(renumbered(p)));
            } else if (!fm::in_optional(removed_names, c)) {
                kept.append(c);  // a feature named rather than placed
            }
        }
        self.attr("categorical_features") = kept;
    }
    py::object arrays = self.attr("array_features");
    if (!arrays.is_none()) {
        py::list moved;
        for (long long p : whole_numbers(arrays)) moved.append(py::int_(renumbered(p)));
        self.attr("array_features") = moved;
    }
}

// ------------------------------------------------------- the feature step

py::object dap_handle_inf(py::object arr, py::object arr_name) {
    py::object mask = cell_mask(arr, true);
    if (truthy(np_().attr("any")(mask)))
        mattr("user_warning")(
            py::str("inf values detected in {}, replacing with nan").format(arr_name));
    return mask;
}

// Entries computed up front, keyed by the columns as they arrived, moved to
// the numbering after `removed` were taken out.
void merge_upfront(const py::object &params, const py::dict &upfront,
                   const std::vector<long long> &removed) {
    if (upfront.size() == 0) return;
    const py::str key("features");
    py::object features = params.attr("get")(key);
    if (!PyDict_Check(features.ptr())) {
        features = py::dict();
        params[key] = features;
    }
    for (auto item : upfront) {
        const long long p = py::cast<long long>(item.first);
        if (std::find(removed.begin(), removed.end(), p) != removed.end()) continue;
        long long below = 0;
        for (long long q : removed) below += q < p;
        features[py::int_(p - below)] = item.second;
    }
}

// True when `name` reaches `self` as the static method this module gave
// DataAutoProcessor (no subclass, instance or replacement in its place).
bool own_static(const py::object &self, const char *name) {
    auto *cls = reinterpret_cast<PyTypeObject *>(built_class("DataAutoProcessor").ptr());
    py::str key(name);
    PyObject *mine = PyDict_GetItemWithError(cls->tp_dict, key.ptr());
    if (!mine) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyObject_TypeCheck(mine, &PyStaticMethod_Type)) return false;
    py::object fn = py::reinterpret_borrow<py::object>(mine).attr("__func__");
    if (!PyCFunction_Check(fn.ptr()) || PyCFunction_GET_SELF(fn.ptr()) != this_module().ptr())
        return false;
    if (_PyType_Lookup(Py_TYPE(self.ptr()), key.ptr()) != mine) return false;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        const int has = PyDict_Contains(*dict, key.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return false;
    }
    return true;
}

// True for a numeric matrix without array columns whose cells are all
// present and finite (integers and booleans always are): one read of X, in
// place of the infinity mask, its test and the missing-cell mask and counts
// of the general road, which would find nothing.
bool plain_complete(const py::object &self, const py::object &X_obj, bool has_array) {
    if (has_array || !py::isinstance<py::array>(X_obj)) return false;
    auto X = py::reinterpret_borrow<py::array>(X_obj);
    if (X.ndim() != 2) return false;
    const bool floats = kernel_float(X);
    if (!floats && !never_missing(X)) return false;
    if (!own_static(self, "_handle_inf")) return false;
    if (!floats) return true;
    py::gil_scoped_release nogil;
    return X.itemsize() == 8 ? fk::all_finite(strided<double>(X))
                             : fk::all_finite(strided<float>(X));
}

// The replacement of every column, computed before anything is removed
// (when `calc_replacements` asks for it); the parameters' own "features"
// entry is left as it was.
py::dict upfront_replacements(const py::object &self, const py::object &params) {
    const py::str features_key("features");
    py::dict upfront;
    if (!truthy(self.attr("calc_replacements"))) return upfront;
    py::dict p = py::reinterpret_borrow<py::dict>(params);
    const bool had = p.contains(features_key);
    py::object kept = had ? py::object(p[features_key]) : py::object();
    auto restore = [&]() {
        if (had)
            p[features_key] = kept;
        else
            PyDict_DelItem(p.ptr(), features_key.ptr());
    };
    p[features_key] = upfront;
    try {
        self.attr("_calc_replacements")();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return upfront;
}

// The columns missing in more than `drop_cols_above` of the `n` rows, or in
// all of them; array features are never dropped.
py::list columns_to_drop(const py::object &self, const std::vector<std::int64_t> &counts,
                         std::size_t n, const py::object &array_features) {
    py::list cols;
    const double above = py::cast<double>(self.attr("drop_cols_above"));
    for (std::size_t c = 0; c < counts.size(); ++c) {
        if (!array_features.is_none() && fm::in_optional(array_features, py::int_(c))) continue;
        const double share = double(counts[c]) / double(n);
        if (share > above || counts[c] == std::int64_t(n)) cols.append(py::int_(c));
    }
    return cols;
}

// Above `drop_rows_below` missing cells the cells are filled; below it the
// rows with a missing cell are dropped.  X_processed is copied from X first
// unless the columns removal already made it new or our own step makes the
// copy itself.
void fill_or_drop_rows(const py::object &self, const py::object &X, const py::object &miss,
                       const Mask &mask, std::int64_t total, bool removed_any) {
    const double cells = double(mask.view.n) * double(mask.view.d);
    const double share =
        cells > 0 ? double(total) / cells : std::numeric_limits<double>::quiet_NaN();
    if (share > py::cast<double>(self.attr("drop_rows_below"))) {
        if (!removed_any && own_member(self, "DataAutoProcessor", "_make_replacements")) {
            self.attr("X_processed") = make_replacements(self, miss, true);
        } else {
            if (!removed_any) self.attr("X_processed") = copy_of(X);
            self.attr("X_processed") = self.attr("_make_replacements")(miss);
        }
        return;
    }
    std::vector<std::int64_t> rows;
    {
        py::gil_scoped_release nogil;
        rows = fk::mask_rows_any(mask.view);
    }
    if (rows.empty()) return;
    py::array_t<std::int64_t> positions(py::ssize_t(rows.size()));
    std::copy(rows.begin(), rows.end(), positions.mutable_data());
    if (!removed_any)
        self.attr("X_processed") =
            own_member(self, "DataAutoProcessor", "drop_indices") ? X : copy_of(X);
    self.attr("drop_indices")(positions);
    self.attr("removed_rows") =
        np_().attr("concatenate")(py::make_tuple(self.attr("removed_rows"), positions));
}

void dap_apply_missing_values_X(py::object self) {
    py::object np = np_();
    py::object X = self.attr("X");
    const py::object array_features = self.attr("array_features");
    const bool has_array = fm::has_items(array_features);
    const bool complete = plain_complete(self, X, has_array);

    // Infinities become NaN, in X itself.
    py::object view = X;
    if (!complete) {
        view = numeric_view(self, X, array_features);
        py::object inf_mask = self.attr("_handle_inf")(view);
        py::object inf_wide =
            has_array ? self.attr("adjust_array_features_mask")(inf_mask, array_features)
                      : inf_mask;
        if (truthy(np.attr("any")(inf_wide))) {
            write_nan(X, inf_wide);
            if (!view.is(X)) write_nan(view, inf_mask);
        }
    }

    const py::object params = self.attr("missing_values_params");
    py::dict upfront = upfront_replacements(self, params);

    const bool given = truthy(self.attr("has_missing_values_params"));
    py::object to_remove;
    if (given) {
        to_remove = params.attr("get")(py::str("removed_features"));
        if (to_remove.is_none()) to_remove = py::list();
    }
    // Nothing missing and nothing to remove: X is its own result.
    if (complete && !(given && fm::has_items(to_remove))) {
        self.attr("X_processed") = X;
        merge_upfront(params, upfront, {});
        if (given) self.attr("removed_features") = to_remove;
        return;
    }

    // The missing cells; the view already shows the infinities as NaN.
    py::object miss = cell_mask(view, false);
    if (has_array)
        miss = self.attr("adjust_array_features_mask")(miss, array_features, py::arg("X") = X);
    Mask mask = mask_of(miss);
    std::vector<std::int64_t> counts = column_counts(mask);
    std::int64_t total = 0;
    for (auto c : counts) total += c;

    // Stored removals apply to every chunk, with or without missing cells.
    if (total == 0 && !(given && fm::has_items(to_remove))) {
        self.attr("X_processed") = X;
        merge_upfront(params, upfront, {});
        if (given) self.attr("removed_features") = to_remove;
        return;
    }

    if (!given) to_remove = columns_to_drop(self, counts, mask.view.n, array_features);

    const bool removed_any = fm::has_items(to_remove);
    const std::vector<long long> removed = whole_numbers(to_remove);
    if (removed_any) {
        // np.delete makes a new array, so our own removal needs no copy first
        self.attr("X_processed") =
            own_member(self, "DataAutoProcessor", "_remove_features") ? X : copy_of(X);
        self.attr("_remove_features")(to_remove);
        miss = np.attr("delete")(miss, to_remove, py::arg("axis") = 1);
        self.attr("removed_features") = to_remove;
        if (rich_compare(self.attr("X_processed").attr("shape")[py::int_(1)], py::int_(0), Py_EQ))
            raise(PyExc_ValueError, "All features have been removed due to missing values.");
        mask = mask_of(miss);
        counts = column_counts(mask);
        total = 0;
        for (auto c : counts) total += c;
    }
    merge_upfront(params, upfront, removed);

    fill_or_drop_rows(self, X, miss, mask, total, removed_any);
    if (rich_compare(self.attr("X_processed").attr("shape")[py::int_(0)], py::int_(0), Py_EQ))
        raise(PyExc_ValueError, "All samples have been dropped due to missing values.");

    self.attr("removed_features") = to_remove;
    if (!given) params[py::str("removed_features")] = to_remove;
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.method("handle_missing_values(self)",
             "Remove the rows whose target is missing or infinite, then handle infinite and\n"
             "missing feature values.",
             dap_handle_missing_values);
    c.method("_remove_features(self, features_to_remove)",
             "Remove the columns `features_to_remove` from X_processed and renumber every\n"
             "per-column list (names, types, replacements, categorical and array positions,\n"
             "and the per-column entries of preset encoding settings).",
             dap_remove_features);
    c.static_method("_handle_inf(arr, arr_name='X')",
                    "The mask of the infinite entries of `arr`; warns once when there is one.",
                    dap_handle_inf);
    c.method("_apply_missing_values_y(self)",
             "Remove the rows whose target is missing or infinite.", dap_apply_missing_values_y);
    c.method("_apply_missing_values_X(self)",
             "Infinities to NaN, removal of columns with too many missing cells, then\n"
             "dropping of rows or replacement of the missing cells.",
             dap_apply_missing_values_X);
    c.method("_calc_replacements(self)",
             "Compute and store the replacement of every column of X, missing cells or not.",
             dap_calc_replacements);
    c.method("_make_replacements(self, missing_mask)",
             "Fill the missing cells of X_processed (given by `missing_mask`) and return it.",
             dap_make_replacements);
}

}  // namespace

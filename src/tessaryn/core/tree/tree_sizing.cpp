// The size rule of node coresets and the mapping of sampled positions back
// to the rows a node received.
#include "tree_internal.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// Truncates toward zero as Python's int() does, and passes on the interpreter's error for a value
// that has no integer form.
py::object as_int(const py::handle &v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// min(a, b) as Python's builtin answers: a unless b < a.
py::object py_min(const py::object &a, const py::object &b) {
    return rich_compare(b, a, Py_LT) ? b : a;
}

// Only words the warning; the capping itself is done by compose, which goes on with the smaller
// value.
void warn_capped(const py::object &size, const py::object &cap, const std::string &where) {
    mattr("user_warning")("Provided coreset_size is too big: " + py::str(size).cast<std::string>() +
                          ". It will be capped to " + py::str(cap).cast<std::string>() + where);
}

// The size rule; `warn` false: a size over the cap is capped without a word
// (a size the tree computed itself), `where` ends the warning's text.
py::object compose(py::object coreset_size, py::object n_samples, bool warn,
                   const std::string &where) {
    py::object ratio = mattr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE");
    // The fraction is capped before it is multiplied and the product is truncated. Were the ratio
    // 0.5, a size of 0.8 for 101 rows would give int(101 * 0.5) = 50. No lower bound applies, so
    // very few rows can give 0.
    if (truthy(mattr("is_percent")(coreset_size))) {
        if (warn && rich_compare(coreset_size, ratio, Py_GT))
            warn_capped(coreset_size, ratio, where);
        return as_int(number_op(PyNumber_Multiply, n_samples, py_min(ratio, coreset_size)));
    }
    if (truthy(mattr("is_int")(coreset_size, py::arg("positive") = true))) {
        // The cap for a row count is itself truncated to whole rows: with a ratio of 0.5 and 7
        // rows it is 3, so a size of 5 becomes 3 while a size of 2 stays as it is.
        py::object max_val = as_int(number_op(PyNumber_Multiply, ratio, n_samples));
        if (warn && rich_compare(coreset_size, max_val, Py_GT))
            warn_capped(coreset_size, max_val, where);
        return py_min(coreset_size, max_val);
    }
    // None means that no size is set and is handed back for the caller to deal with; whatever else
    // both tests turned down is an error.
    if (coreset_size.is_none()) return coreset_size;
    raise(PyExc_ValueError, "Invalid coreset size: " + py::str(coreset_size).cast<std::string>());
}

// The form callable from Python: it warns about every capped size, having no tree to ask who chose
// the size, and adds nothing to the warning's text.
py::object compose_coreset_size(py::object coreset_size, py::object n_samples) {
    return compose(std::move(coreset_size), std::move(n_samples), true, "");
}

// Worded as NumPy words it, so that the C++ loops below and NumPy's own indexing fail alike. The
// index is shown as it was passed in, a negative one not yet shifted.
[[noreturn]] void out_of_bounds(long long index, std::size_t size) {
    raise(PyExc_IndexError, "index " + std::to_string(index) +
                                " is out of bounds for axis 0 with size " + std::to_string(size));
}

// Position j of the preprocessed rows is the j-th row preprocessing kept.
py::object map_to_original_indexes(py::object coreset, py::object dset, py::object original_X) {
    py::object np = mattr("np");
    py::object idxs = coreset.attr("idxs");
    const std::size_t n = py::hasattr(original_X, "shape")
                              ? py::cast<std::size_t>(original_X.attr("shape")[py::int_(0)])
                              : tree::length(original_X);
    // Without original rows there is nothing to map to; the empty answer still takes the dtype of
    // the selected positions.
    if (n == 0)
        return np.attr("array")(py::list(),
                                py::arg("dtype") = np.attr("asarray")(idxs).attr("dtype"));
    py::object removed = dset.attr("removed_rows");
    // Nothing was dropped, so both numberings agree and the positions go back as the same object,
    // neither checked nor converted.
    if (removed.is_none()) return idxs;

    py::array rem = np.attr("asarray")(removed);
    py::array sel = np.attr("asarray")(idxs);
    // Tells whether the C++ loops can read the array as int64. An empty array passes with whatever
    // dtype it has, since NumPy makes an empty list float64. Unsigned 64-bit values may not fit
    // int64, and booleans are masks rather than positions, so both are left to NumPy.
    auto flat_ints = [](const py::array &a) {
        if (a.ndim() != 1) return false;
        if (a.size() == 0) return true;
        const char k = a.dtype().kind();
        return k == 'i' || (k == 'u' && a.dtype().itemsize() < 8);
    };
    if (!flat_ints(rem) || !flat_ints(sel)) {
        // Anything but flat integer positions: NumPy's own indexing rules.
        py::object keep = np.attr("ones")(n, py::arg("dtype") = "bool");
        keep[rem] = py::bool_(false);
        return np.attr("where")(keep)[py::int_(0)][sel];
    }
    auto rp = as_carray<std::int64_t>(rem);
    auto sp = as_carray<std::int64_t>(sel);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(sp.size()));
    // The raw pointers are taken while the GIL is still held; the block below must not touch
    // Python objects. The arrays behind them live until the function returns.
    const std::int64_t *r = rp.data(), *s = sp.data();
    std::int64_t *o = out.mutable_data();
    const std::size_t nr = static_cast<std::size_t>(rp.size()),
                      ns = static_cast<std::size_t>(sp.size());
    const auto sn = static_cast<std::int64_t>(n);
    // A bad position is only noted inside the block, because raising a Python exception needs the
    // GIL.
    long long bad = 0;
    std::size_t bad_size = 0;
    bool failed = false;
    {
        py::gil_scoped_release nogil;
        std::vector<char> keep(n, 1);
        for (std::size_t i = 0; i < nr && !failed; ++i) {
            // Negative positions count from the end, as in NumPy: with 5 rows, -1 is row 4. A row
            // listed twice merely has its flag cleared twice.
            std::int64_t p = r[i] < 0 ? r[i] + sn : r[i];
            if (p < 0 || p >= sn) {
                failed = true, bad = r[i], bad_size = n;
                break;
            }
            keep[static_cast<std::size_t>(p)] = 0;
        }
        // Lists the surviving rows in order. With 5 rows and rows 1 and 3 removed it holds 0, 2,
        // 4, so selected position 1 maps to row 2 and position -1 to row 4.
        std::vector<std::int64_t> kept;
        if (!failed) {
            kept.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                if (keep[i]) kept.push_back(static_cast<std::int64_t>(i));
            const auto nk = static_cast<std::int64_t>(kept.size());
            for (std::size_t j = 0; j < ns; ++j) {
                // Selected positions are bounded by the number of kept rows, not by the original
                // row count.
                std::int64_t q = s[j] < 0 ? s[j] + nk : s[j];
                if (q < 0 || q >= nk) {
                    failed = true, bad = s[j], bad_size = kept.size();
                    break;
                }
                o[j] = kept[static_cast<std::size_t>(q)];
            }
        }
    }
    if (failed) out_of_bounds(bad, bad_size);
    // np.where answers in intp, so the result has the same dtype whichever way it was computed.
    return np.attr("asarray")(out, py::arg("dtype") = np.attr("intp"));
}

}  // namespace

namespace tessaryn::tree {

// A size the user gave is one the tree did not compute: the size the
// tree records when it computes one (`_calculated_coreset_size`) differs.
bool coreset_size_given(const py::object &self) {
    py::object size = self.attr("coreset_size");
    if (size.is_none()) return false;
    py::object calculated = py::getattr(self, "_calculated_coreset_size", py::none());
    // Equality decides, so a user's size that happens to equal the recorded one counts as the
    // tree's own. When _update_chunks_params stores 200 in both attributes the answer is false;
    // setting coreset_size to 300 afterwards makes it true.
    return calculated.is_none() || !rich_compare(size, calculated, Py_EQ);
}

py::object node_coreset_size(const py::object &self, std::size_t rows, bool buffer) {
    py::object size = self.attr("coreset_size");
    py::object hook = self.attr("_compose_coreset_size");
    // Another function found under this name is a replacement for the size rule. It decides alone,
    // called with its two public arguments, and the warning logic below is bypassed.
    if (!hook.is(built_class("CoresetTree").attr("_compose_coreset_size")))
        return hook(size, py::int_(rows));
    const std::string where =
        std::string(buffer ? " for the buffer node's " : " for a leaf of ") + std::to_string(rows) +
        " row" + (rows == 1 ? "" : "s") + " (a node samples at most " +
        py::str(mattr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE")).cast<std::string>() +
        " of its rows)";
    // A size the tree computed is still capped, but without a warning.
    return compose(size, py::int_(rows), coreset_size_given(self), where);
}

}  // namespace tessaryn::tree

namespace {

TESSARYN_MEMBERS(CoresetTree) {
    c.static_method("_map_to_original_indexes(coreset, dset, original_X)",
                    "The coreset's selected positions within the preprocessed rows, as positions\n"
                    "within `original_X` (preprocessing dropped the rows `dset.removed_rows`).",
                    map_to_original_indexes);
    // node_coreset_size looks this name up on the class to detect a replacement, so the two must
    // be renamed together.
    c.static_method("_compose_coreset_size(coreset_size, n_samples)",
                    "A coreset size (a fraction of the rows or a number of rows) as a number of\n"
                    "rows, at most MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE of `n_samples`.",
                    compose_coreset_size);
}

}  // namespace

// tessaryn.core.vexil: array utilities.
//
// NumPy and pandas are module attributes (`np`, `pd`, `Generator`), read at
// call time through the module scope, so the library calls (pandas'
// factorize, NumPy's set operations, ...) stay calls that a test can
// replace; so are the module's own functions when one calls another. The hot
// loops run in the kernels of tessaryn/vexil.hpp with the GIL released.
//
// Every function is declared by its Python parameter list, registered right
// after its body.

#include <algorithm>
#include <string>
#include <vector>

#include "tessaryn/common.hpp"
#include "tessaryn/vexil.hpp"

namespace py = pybind11;
using namespace tessaryn;
namespace k = tessaryn::vexil;

namespace {

// ------------------------------------------------------------- basics

py::object pd_() { return mattr("pd"); }

bool rich(const py::handle &a, const py::handle &b, int op) { return rich_compare(a, b, op); }
// `version_text < other` (or another comparison) as plain string comparison.
bool version_cmp(const py::object &module, const char *other, int op) {
    return rich(module.attr("__version__"), py::str(other), op);
}

bool is_ndarray(const py::handle &o) { return py::isinstance<py::array>(o); }

// A NumPy array of int64 from `n` values.
py::array_t<std::int64_t> i64_array(std::int64_t n) { return py::array_t<std::int64_t>(n); }

py::tuple to_tuple(const std::vector<py::object> &items) {
    py::tuple t(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) t[i] = items[i];
    return t;
}

// ------------------------------------------------------------- length checks

void check_same_length_impl(const std::vector<py::handle> &arrays, const py::handle &allow_none) {
    // One entry or none never reaches the loop: an empty list is an error, while a single entry
    // has nothing to be compared with and returns at once, before the None test.
    if (arrays.empty()) raise(PyExc_ValueError, "At least one array required as input");
    if (arrays.size() == 1) return;
    // A separate flag is needed because 0 is a valid reference length. The first entry that is not
    // None sets the reference, so lengths None, 3, 3, 4 fail with "4 != 3", the offending length
    // first.
    bool have = false;
    Py_ssize_t first = 0;
    for (const auto &a : arrays) {
        if (a.is_none()) {
            if (!truthy(allow_none)) raise(PyExc_ValueError, "Found array that is None");
            continue;
        }
        const Py_ssize_t len = py::len(a);
        if (!have) {
            first = len;
            have = true;
        } else if (len != first) {
            raise(PyExc_ValueError, "Arrays must have the same length. " + std::to_string(len) +
                                        " != " + std::to_string(first));
        }
    }
}

// check_same_length(*arrays, allow_None=True), through the module attribute.
void call_check_same_length(const std::vector<py::handle> &arrays) {
    // The module attribute decides which code runs. While it is still the module's own function,
    // the check is done directly in C++ with no Python call; a replacement gets the same arrays as
    // positional arguments, with allow_None passed by keyword.
    py::object f = mattr("check_same_length");
    if (is_original("check_same_length")) return check_same_length_impl(arrays, py::bool_(true));
    py::tuple args(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) args[i] = arrays[i];
    f(*args, py::arg("allow_None") = true);
}

// ------------------------------------------------------------- random state, stacking, distinct
// values

py::object check_random_state(const py::object &random_state) {
    py::object np = np_();
    if (random_state.is_none()) return np.attr("random").attr("default_rng")();
    // A Generator comes back as the same object, so draws made by the callee advance the caller's
    // stream too. None gives a freshly seeded generator and an int a reproducible one.
    if (py::isinstance(random_state, mattr("Generator"))) return random_state;
    // This accepts Python's int and its subclasses, bool included. A NumPy integer scalar such as
    // np.int64(3) is not an int subclass and ends in the ValueError below.
    if (PyLong_Check(random_state.ptr()))
        return np.attr("random").attr("default_rng")(random_state);
    raise(PyExc_ValueError, "Random state must be np.random.Generator or int ");
}
TESSARYN_FUNCTIONS {
    m.def("check_random_state(random_state=None)",
          "Turn None, an int seed or a Generator into a NumPy Generator.", check_random_state);
}

py::object np_hstack(const py::object &tup, const py::object &dtype) {
    py::object np = np_();
    if (version_cmp(np, "1.24.0", Py_LT)) return np.attr("hstack")(tup).attr("astype")(dtype);
    return np.attr("hstack")(tup, py::arg("dtype") = dtype);
}
TESSARYN_FUNCTIONS {
    m.def("np_hstack(tup, *, dtype=None)",
          "NumPy's hstack with an optional result dtype on every NumPy release.", np_hstack);
}

// `a` in the machine's byte order: pandas' hash tables refuse the other
// one (data read from HDF5 or network formats). NumPy arrays and pandas
// series of NumPy dtypes are converted; everything else is returned as is.
py::object native_order(const py::object &a) {
    if (!is_ndarray(a) && !py::isinstance(a, pd_().attr("Series"))) return a;
    py::object dt = a.attr("dtype");
    // A Series may have a pandas extension dtype such as category, which is not a NumPy dtype and
    // need not have isnative. The first test returns such data before the attribute is asked for.
    if (!py::isinstance<py::dtype>(dt) || truthy(dt.attr("isnative"))) return a;
    return a.attr("astype")(dt.attr("newbyteorder")("="));
}

py::object pd_factorize(const py::object &a_in) {
    // The byte order is fixed before pandas sees the data. The second positional argument below is
    // sort, so codes follow the sorted order of the values. Passing None for the sentinel gives
    // missing values a code of their own instead of -1, and unique() relies on that, since its
    // counting pass accepts only codes from 0 up. The keyword has another name from pandas 2 on.
    py::object a = native_order(a_in);
    py::object pd = pd_();
    if (version_cmp(pd, "2", Py_GE))
        return pd.attr("factorize")(a, true, py::arg("use_na_sentinel") = py::none());
    return pd.attr("factorize")(a, true, py::arg("na_sentinel") = py::none());
}
TESSARYN_FUNCTIONS {
    m.def("pd_factorize(a)",
          "pandas' factorize, sorted, with missing values as a value of their own.", pd_factorize);
}

// First positions and counts of the codes in [0, k), with the GIL released.
void codes_first_counts(const py::object &codes_obj, std::int64_t k,
                        py::array_t<std::int64_t> &first, py::array_t<std::int64_t> &counts) {
    // The converted codes are held in a local, so the pointer taken from them stays valid while
    // the GIL is released. The data pointers of the outputs are also taken before the release,
    // since that goes through Python objects.
    auto codes = as_carray<std::int64_t>(codes_obj);
    first = i64_array(k);
    counts = i64_array(k);
    const std::int64_t *c = codes.data();
    const std::int64_t n = codes.size();
    std::int64_t *f = first.mutable_data(), *cnt = counts.mutable_data();
    bool ok;
    {
        py::gil_scoped_release nogil;
        // The parameter k hides the namespace alias of the same name, but a name in front of :: is
        // looked up among namespaces and types only, so this still calls the kernel.
        ok = k::first_and_counts(c, n, k, f, cnt);
    }
    // The kernel only reports a bad code through its result. The exception has to wait until the
    // block above has ended and the GIL is held again.
    if (!ok) raise(PyExc_ValueError, "factorization codes out of range");
}

py::object unique_impl(const py::object &X_in, const py::object &return_counts,
                       const py::object &return_index, const py::object &return_inverse) {
    py::object X = native_order(X_in);
    const bool inv = truthy(return_inverse);
    const bool idx = truthy(return_index);
    const bool cnt = truthy(return_counts);
    py::object pd = pd_();
    // Without flags the result is the bare array from pandas, not a tuple, and in order of
    // appearance. Every path below sorts and returns a tuple, so adding a flag changes both the
    // order and the shape of the answer.
    if (!inv && !idx && !cnt) return pd.attr("unique")(X);
    if (version_cmp(pd, "1.1.2", Py_LT))
        return mattr("unique_1d_pd")(X, py::arg("return_inverse") = return_inverse,
                                     py::arg("return_index") = return_index,
                                     py::arg("return_counts") = return_counts);
    // Called through the module, so a replaced pd_factorize takes effect here. The codes already
    // are the inverse, and first positions and counts follow from them. For X = [b, a, b] the
    // uniques are [a, b], the codes [1, 0, 1], the first positions [1, 0] and the counts [1, 2].
    py::object fr = mattr("pd_factorize")(X);
    py::object codes = fr[py::int_(0)], uniques = fr[py::int_(1)];
    std::vector<py::object> out{uniques};
    // Only first positions and counts need the extra pass over the codes. The order of the pushes
    // is the order of the returned tuple: first positions, inverse, counts, as in NumPy's unique.
    if (idx || cnt) {
        py::array_t<std::int64_t> first, counts;
        codes_first_counts(codes, static_cast<std::int64_t>(py::len(uniques)), first, counts);
        if (idx) out.push_back(first);
        if (inv) out.push_back(codes);
        if (cnt) out.push_back(counts);
    } else {
        // Reached only when the inverse alone was asked for, since the case without flags has
        // returned already.
        out.push_back(codes);
    }
    return to_tuple(out);
}
TESSARYN_FUNCTIONS {
    m.def("unique(X, return_counts=False, return_index=False, return_inverse=False)",
          "Distinct values (order of appearance without flags, sorted with any flag),\n"
          "then first positions, inverse and counts as asked.",
          unique_impl);
}

py::object unique_1d_pd(const py::object &a_in, const py::object &return_inverse,
                        const py::object &return_index, const py::object &return_counts) {
    py::object np = np_(), pd = pd_();
    py::object a = native_order(np.attr("asarray")(a_in));
    // Boolean data goes to NumPy's unique and skips the categorical route altogether.
    if (rich(a.attr("dtype"), py::module_::import("builtins").attr("bool"), Py_EQ))
        return np.attr("unique")(a, py::arg("return_index") = return_index,
                                 py::arg("return_inverse") = return_inverse,
                                 py::arg("return_counts") = return_counts);
    py::object ser = pd.attr("Series")(a).attr("astype")("category");
    py::object cats = ser.attr("cat").attr("categories");
    const bool old = version_cmp(pd, "2.0", Py_LT);
    // Reorders a Series indexed by category into the order of `cats`, so that positions and counts
    // line up with the distinct values. Both need it: first positions come in order of appearance,
    // and value_counts sorts by frequency.
    auto lookup = [&](const py::object &s) -> py::object {
        if (old) return s.attr("loc")[cats];
        return s[cats];
    };
    std::vector<py::object> out{np.attr("asarray")(cats)};
    if (truthy(return_index)) {
        // Keeps the first row of each value. The index of `ser` is the row number, so swapping
        // index and values gives a map from value to first row. For [b, a, b] the kept rows are 0
        // and 1, the map is b to 0 and a to 1, and reading it in category order [a, b] gives [1,
        // 0].
        py::object kept = ser[ser.attr("duplicated")().attr("__invert__")()];
        py::object second =
            pd.attr("Series")(kept.attr("index"), py::arg("index") = kept.attr("values"));
        out.push_back(np.attr("asarray")(lookup(second).attr("values")));
    }
    // Categorical codes number the categories in the order of `cats`, so they serve as the inverse
    // as they are.
    if (truthy(return_inverse)) out.push_back(ser.attr("cat").attr("codes").attr("values"));
    if (truthy(return_counts))
        out.push_back(np.attr("asarray")(lookup(ser.attr("value_counts")())));
    // With no flag set only the values were pushed, and they are returned bare. unique_2d_hash
    // differs here: it returns a tuple in that case too.
    if (out.size() == 1) return out[0];
    return to_tuple(out);
}
TESSARYN_FUNCTIONS {
    m.def("unique_1d_pd(a, return_inverse=False, return_index=False, return_counts=False)",
          "unique() for pandas releases before 1.1.2, built on the categorical type.",
          unique_1d_pd);
}

// ------------------------------------------------------------- dtype helpers

char kind_of(const py::array &a) { return a.dtype().kind(); }
bool is_int_kind(char c) { return c == 'i' || c == 'u'; }

// True when an unsigned 64-bit array holds a value above 2**63-1 (it would
// wrap when widened to int64).
bool has_uint64_above_int64(const py::array &a) {
    if (kind_of(a) != 'u' || a.dtype().itemsize() != 8) return false;
    auto u = as_carray<std::uint64_t>(a);
    const std::uint64_t *p = u.data();
    const std::int64_t n = u.size();
    bool found = false;
    {
        py::gil_scoped_release nogil;
        // The top bit of a 64-bit unsigned value is set exactly from 2**63 up, so the shift stands
        // for the comparison. One hit settles the answer and ends the scan.
        for (std::int64_t i = 0; i < n; ++i)
            if (p[i] >> 63) {
                found = true;
                break;
            }
    }
    return found;
}

// Integer labels as a C-contiguous int64 array (a view when already so).
py::array_t<std::int64_t> int_keys(const py::array &a) { return as_carray<std::int64_t>(a); }

// ------------------------------------------------------------- distinct rows

py::object unique_2d_hash(const py::object &a_in, const py::object &return_inverse,
                          const py::object &return_index, const py::object &return_counts) {
    py::object np = np_();
    py::array a = np.attr("asarray")(a_in);
    // A 0-d array has no first axis to take rows from, and shape(0) below needs one.
    if (a.ndim() == 0) raise(PyExc_TypeError, "iteration over a 0-d array");
    const std::int64_t n = a.shape(0);
    py::array c = np.attr("ascontiguousarray")(a);
    // A row is handed to the kernel as a run of raw bytes, so its width is the item size times all
    // trailing dimensions. An int32 array of shape (5, 3) has rows of 4 * 3 = 12 bytes. The
    // contiguous form made above is what puts row i at byte i * width.
    std::size_t width = static_cast<std::size_t>(c.itemsize());
    for (py::ssize_t d = 1; d < c.ndim(); ++d) width *= static_cast<std::size_t>(c.shape(d));
    auto inverse = i64_array(n);
    // The number of distinct rows is known only after the kernel has run, so it fills plain
    // vectors, which can grow without the GIL. They are copied into NumPy arrays afterwards. The
    // inverse has one entry per row and is written directly into its array.
    std::vector<std::int64_t> first, counts;
    {
        const auto *rows = static_cast<const unsigned char *>(c.data());
        std::int64_t *inv = inverse.mutable_data();
        py::gil_scoped_release nogil;
        k::unique_rows(rows, n, width, first, counts, inv);
    }
    auto first_arr = i64_array(static_cast<std::int64_t>(first.size()));
    auto counts_arr = i64_array(static_cast<std::int64_t>(counts.size()));
    std::copy(first.begin(), first.end(), first_arr.mutable_data());
    std::copy(counts.begin(), counts.end(), counts_arr.mutable_data());
    // The distinct rows are taken from the array by their first positions, which keeps the dtype
    // and the order of first appearance. Positions are needed for this even when the caller did
    // not ask for them.
    std::vector<py::object> out{a[first_arr]};
    if (truthy(return_index)) out.push_back(first_arr);
    if (truthy(return_inverse)) out.push_back(inverse);
    if (truthy(return_counts)) out.push_back(counts_arr);
    return to_tuple(out);
}
TESSARYN_FUNCTIONS {
    m.def("unique_2d_hash(a, return_inverse=False, return_index=False, return_counts=False)",
          "Distinct rows of a 2-D array (exact row equality, order of first appearance),\n"
          "then first positions, inverse and counts as asked; always a tuple.",
          unique_2d_hash);
}

// ------------------------------------------------------------- membership and selection

// Membership of integer labels `q` in `t` as a NumPy bool array, in C++.
py::array_t<bool> int_isin(const py::array &q, const py::array &t, bool invert) {
    auto qk = int_keys(q), tk = int_keys(t);
    // Both sides are compared as int64, where a uint64 value from 2**63 up turns negative: 2**64-1
    // becomes -1. If only one side is unsigned, that could match a real -1 on the other side, so
    // the flag marks this case for the kernel. With both sides unsigned, equal values wrap alike
    // and equality holds.
    const bool neg_never = (kind_of(q) == 'u') != (kind_of(t) == 'u');
    py::array_t<bool> mask(qk.size());
    {
        const std::int64_t *qp = qk.data(), *tp = tk.data();
        const std::int64_t n = qk.size(), m = tk.size();
        bool *out = mask.mutable_data();
        py::gil_scoped_release nogil;
        k::isin_keys(qp, n, tp, m, invert, neg_never, out);
    }
    return mask;
}

bool int_labels(const py::array &a) { return is_int_kind(kind_of(a)); }

py::object argisin(const py::object &element, const py::object &test_elements,
                   const py::object &assume_unique, const py::object &invert) {
    py::object np = np_();
    py::array e = np.attr("asarray")(element), t = np.attr("asarray")(test_elements);
    // The kernel path needs 1-D elements because its mask is flat; the test values may have any
    // shape, as only their set counts. assume_unique is not consulted here, since it is a speed
    // hint to NumPy and does not alter the mask.
    if (e.ndim() == 1 && int_labels(e) && int_labels(t)) {
        auto mask = int_isin(e, t, truthy(invert));
        return np.attr("flatnonzero")(mask);
    }
    py::object mask =
        np.attr("isin")(e, t, py::arg("assume_unique") = assume_unique, py::arg("invert") = invert);
    // argwhere gives one row of coordinates per hit. For 1-D input that is a single column, which
    // ravel turns into the same flat list of positions as the path above.
    return np.attr("argwhere")(mask).attr("ravel")();
}
TESSARYN_FUNCTIONS {
    m.def("argisin(element, test_elements, assume_unique=True, invert=False)",
          "Positions of the elements of `element` found (or, with invert, not found)\n"
          "in `test_elements`.",
          argisin);
}

py::object isin_select(py::tuple arrays, py::object idxs_in, py::object test_in,
                       py::object return_index, py::dict isin_kwargs) {
    py::object np = np_();
    py::array idxs = np.attr("asarray")(idxs_in), test = np.attr("asarray")(test_in);
    {
        std::vector<py::handle> v(arrays.begin(), arrays.end());
        // The labels are checked together with the arrays, since the mask built from them indexes
        // the first axis of each array. The handles in the vector are borrowed; `arrays` and
        // `idxs` keep the objects alive for the call.
        v.push_back(idxs);
        call_check_same_length(v);
    }
    // An object dtype on either side sends the whole call to matching by Python hash and equality.
    // Numeric and text dtypes go to the integer kernel or to np.isin.
    const bool objects =
        truthy(test.dtype().attr("hasobject")) || truthy(idxs.dtype().attr("hasobject"));
    const bool fast_int = !objects && idxs.ndim() == 1 && int_labels(idxs) && int_labels(test);

    // The extra keywords go to np.isin on the numeric path; all but
    // assume_unique and kind (and a false invert) may change its answer.
    bool keywords_change_test = false;
    if (!objects) {
        for (auto item : isin_kwargs) {
            const std::string key = py::str(item.first);
            // invert counts only when its value is true, while an unknown keyword counts whatever
            // its value. That switches the shortcut off, so the keyword reaches np.isin, which
            // accepts or refuses it.
            if (key == "invert" ? truthy(item.second) : (key != "assume_unique" && key != "kind"))
                keywords_change_test = true;
        }
    }

    // Shortcut: as many wanted labels as rows and the same label sets, so
    // nothing is dropped. (Equal counts alone are not enough.)
    py::object sel_arrays, labels;
    bool shortcut = false;
    if (!keywords_change_test &&
        rich(test.attr("shape")[py::int_(0)], idxs.attr("shape")[py::int_(0)], Py_EQ)) {
        if (objects) {
            shortcut = rich(py::set(test), py::set(idxs), Py_EQ);
        } else if (fast_int) {
            // With invert set, the mask marks labels absent from the other side, so no mark in
            // either direction means equal sets. Labels [1, 2, 2] and wanted [2, 1, 1] pass;
            // labels [1, 2, 3] and wanted [1, 2, 2] fail, since 3 would have to be dropped.
            shortcut = !truthy(int_isin(idxs, test, true).attr("any")()) &&
                       !truthy(int_isin(test, idxs, true).attr("any")());
        } else {
            shortcut = truthy(np.attr("isin")(idxs, test).attr("all")()) &&
                       truthy(np.attr("isin")(test, idxs).attr("all")());
        }
    }
    if (shortcut) {
        // Nothing is copied here: the caller gets its own array objects back, in the argument
        // tuple. The other path builds a list of newly selected arrays. Code that writes into the
        // result must allow for both.
        sel_arrays = arrays;
        labels = idxs;
    } else {
        py::object mask;
        if (objects) {
            // Building the set once makes each label a single hash lookup. The keywords in
            // isin_kwargs play no part on this path.
            py::set wanted(test);
            const Py_ssize_t n = py::len(idxs);
            py::array_t<bool> m(n);
            bool *mp = m.mutable_data();
            Py_ssize_t i = 0;
            for (auto label : idxs) {
                // The answer is 1, 0 or -1, the last with a Python exception set, for instance
                // when a label cannot be hashed. It has to be tested before being taken as a truth
                // value, or a failure would count as a match.
                int r = PySet_Contains(wanted.ptr(), label.ptr());
                if (r < 0) throw py::error_already_set();
                mp[i++] = r != 0;
            }
            mask = m;
        } else {
            bool handled = false;
            if (fast_int) {
                // The kernel understands invert and may ignore assume_unique. Any other keyword,
                // kind included, clears `ok` and leaves the call to np.isin with all keywords
                // unchanged.
                bool invert = false, ok = true;
                for (auto item : isin_kwargs) {
                    const std::string key = py::str(item.first);
                    if (key == "invert")
                        invert = truthy(item.second);
                    else if (key != "assume_unique")
                        ok = false;
                }
                if (ok) {
                    mask = int_isin(idxs, test, invert);
                    handled = true;
                }
            }
            if (!handled) mask = np.attr("isin")(idxs, test, **isin_kwargs);
        }
        py::list out;
        for (auto a : arrays) {
            // None stays in its place, so outputs keep the positions of the inputs and the caller
            // can unpack them in the same order.
            if (a.is_none())
                out.append(py::none());
            else
                out.append(np.attr("asarray")(a)[mask]);
        }
        sel_arrays = out;
        labels = idxs[mask];
    }
    if (truthy(return_index)) return py::make_tuple(sel_arrays, labels);
    return sel_arrays;
}
TESSARYN_FUNCTIONS {
    m.def("isin_select(*arrays, idxs, test_idxs, return_index=True, **isin_kwargs)",
          "Keep the rows of the arrays whose label (idxs) is among test_idxs, in row order.",
          isin_select);
}

// An empty array with the trailing shape and dtype of `a`.
py::object empty_like_rows(const py::object &np, const py::handle &a_in) {
    // Only the first axis is emptied: input of shape (5, 3) and dtype float32 gives shape (0, 3)
    // and float32, so the result can still be concatenated with other selections.
    py::array a = np.attr("asarray")(a_in);
    py::list shape;
    shape.append(0);
    for (py::ssize_t d = 1; d < a.ndim(); ++d) shape.append(a.shape(d));
    return np.attr("empty")(py::tuple(shape), py::arg("dtype") = a.dtype());
}

[[noreturn]] void missing_label(const py::object &label) {
    raise(PyExc_ValueError, "Label " + py::repr(label).cast<std::string>() +
                                " of sel_idxs is not in orig_idxs (sel_in_orig=True)");
}

// Labels that are text (or objects: text, mixed values, None) are looked up
// by value, as Python's hashing and equality see them; integer labels keep
// the dense lookup below.
bool labels_by_value(const py::array &a) {
    const char k = kind_of(a);
    return k == 'U' || k == 'S' || k == 'O';
}

// The labels of `a` as an owned array of objects, flattened.
py::array object_labels(const py::array &a) {
    py::object np = np_();
    // ravel gives one contiguous run of object pointers, which value_positions reads directly. The
    // conversion turns text items into Python strings or bytes, so they can be hashed and compared
    // like labels that were objects from the start.
    return np.attr("ravel")(np.attr("asarray")(a, py::arg("dtype") = py::str("object")));
}

// Row positions of the labels of `sel` among those of `orig` (the last row
// of a repeated label, as the integer lookup gives), through a hash table
// over the label objects: one pass over each array, no Python per row.
// Labels of `sel` that no row has are dropped, or refused when `strict`.
py::object value_positions(const py::array &orig_in, const py::array &sel_in, bool strict) {
    // These two arrays own the references to all labels. They must stay in scope as long as the
    // table and the raw pointers below are used.
    py::array orig = object_labels(orig_in), sel = object_labels(sel_in);
    const std::int64_t n = orig.size(), m = sel.size();
    PyObject *const *op = static_cast<PyObject *const *>(orig.data());
    PyObject *const *sp = static_cast<PyObject *const *>(sel.data());

    struct Slot {
        Py_hash_t hash;
        PyObject *key;  // borrowed from `orig`, which outlives the table
        // Always the latest row seen with this label.
        std::int64_t row;
    };
    // The capacity is a power of two and at least twice the number of rows: n = 10 needs 20 and
    // gets 32. A power of two lets `mask` replace a division, and the table is at most half full,
    // so a probe always meets an empty slot. Without that guarantee the endless loop in `find`
    // might not stop.
    std::size_t cap = 16;
    while (cap < static_cast<std::size_t>(n) * 2) cap <<= 1;
    // A null key marks an empty slot. Hashes cannot serve as the mark, because 0 is a valid one.
    std::vector<Slot> table(cap, Slot{0, nullptr, -1});
    const std::size_t mask = cap - 1;
    auto hash_of = [](PyObject *o) -> Py_hash_t {
        // Python reserves -1 as the error result of hashing, so it needs no further test to tell
        // it from a real hash. A TypeError is replaced by one that names the label; any other
        // exception passes through unchanged.
        const Py_hash_t h = PyObject_Hash(o);
        if (h == -1) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                raise_fmt(PyExc_TypeError, "expand_and_select: label %R cannot be hashed", o);
            }
            throw py::error_already_set();
        }
        return h;
    };
    // The slot of `key`: its own, or the empty one where it would go.
    auto find = [&](PyObject *key, Py_hash_t h) -> Slot & {
        // The cast makes negative hashes usable as indexes: with a mask of 31, a hash of -2 starts
        // at slot 30. From there the probe walks slot by slot and wraps round at the end.
        std::size_t i = static_cast<std::size_t>(h) & mask;
        for (;; i = (i + 1) & mask) {
            Slot &s = table[i];
            if (!s.key) return s;
            // The stored hash rules out most other labels without a Python comparison. Identity is
            // tested next, which spares a call and lets a NaN object find itself although it does
            // not equal itself.
            if (s.hash != h) continue;
            if (s.key == key) return s;
            // The comparison may run Python code and may raise, so this lookup holds the GIL
            // throughout, unlike the one for integers.
            const int eq = PyObject_RichCompareBool(s.key, key, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return s;
        }
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const Py_hash_t h = hash_of(op[i]);
        Slot &s = find(op[i], h);
        if (!s.key) {
            s.hash = h;
            s.key = op[i];
        }
        // Written for new and repeated labels alike, so the last row wins: rows a, b, a leave a at
        // row 2 and b at row 1.
        s.row = i;
    }
    auto pos = i64_array(m);
    std::int64_t *out = pos.mutable_data(), count = 0;
    for (std::int64_t j = 0; j < m; ++j) {
        // For an unknown label `find` returns the empty slot where it would go. Nothing is stored
        // in it, so the table is unchanged by lookups.
        const Slot &s = find(sp[j], hash_of(sp[j]));
        if (!s.key) {
            if (strict) missing_label(py::reinterpret_borrow<py::object>(sp[j]));
            continue;
        }
        // `count` moves only on a hit, so the found positions are packed at the front in the order
        // of `sel`. With the rows above, wanted labels b, x, a give [1, 2].
        out[count++] = s.row;
    }
    // Strict mode has raised on the first unknown label, so all m positions are filled and can
    // take the shape of the wanted labels. Otherwise the result stays 1-D, cut to the filled part
    // when labels were dropped.
    if (strict) return pos.attr("reshape")(sel_in.attr("shape"));
    if (count < m) return pos[py::slice(0, count, 1)];
    return pos;
}

py::object expand_and_select(py::tuple arrays, py::object sel_in, py::object orig_in,
                             py::object sel_in_orig) {
    // Checked first because the early returns below never reach the length check, which would
    // refuse an empty argument list by itself.
    if (py::len(arrays) == 0) raise(PyExc_ValueError, "At least one array required as input");

    py::object np = np_();
    py::array sel = np.attr("asarray")(sel_in);
    auto each = [&](auto &&f) {
        py::list out;
        for (auto a : arrays) {
            if (a.is_none())
                out.append(py::none());
            else
                out.append(f(a));
        }
        return out;
    };
    // Handled before any indexing: an empty Python list becomes a float64 array, which NumPy
    // refuses as an index. It also returns before orig_idxs is looked at, so lengths are not
    // compared in this case.
    if (sel.size() == 0)
        return each([&](py::handle a) -> py::object { return empty_like_rows(np, a); });
    // Without row labels the wanted labels index the arrays directly, under NumPy's own rules:
    // negative positions count from the end, and positions out of range raise.
    if (orig_in.is_none())
        return each([&](py::handle a) -> py::object { return np.attr("asarray")(a)[sel]; });

    {
        std::vector<py::handle> v(arrays.begin(), arrays.end());
        v.push_back(orig_in);
        call_check_same_length(v);
    }
    py::array orig = np.attr("asarray")(orig_in);
    const bool strict = truthy(sel_in_orig);
    if (orig.size() == 0) {
        // No row can match, so in strict mode the first wanted label is already the missing one.
        // item() turns it into a plain Python value for the message.
        if (strict) missing_label(sel.attr("flat")[py::int_(0)].attr("item")());
        return each([&](py::handle a) -> py::object { return empty_like_rows(np, a); });
    }
    // Both sides must be integers for the kernel. If either is text or objects, both are looked up
    // by value; other mixes, such as float labels against integers, are refused.
    if (!int_labels(orig) || !int_labels(sel)) {
        if (labels_by_value(orig) || labels_by_value(sel)) {
            py::object positions = value_positions(orig, sel, strict);
            return each(
                [&](py::handle a) -> py::object { return np.attr("asarray")(a)[positions]; });
        }
        raise(PyExc_IndexError,
              "expand_and_select: labels must be integers (got orig_idxs of dtype " +
                  py::str(orig.dtype()).cast<std::string>() + " and sel_idxs of dtype " +
                  py::str(sel.dtype()).cast<std::string>() + ")");
    }

    auto ok = int_keys(orig), sk = int_keys(sel);
    // The same guard as in int_isin: with one unsigned side, a large value that wrapped to a
    // negative key must not be taken for a real negative label.
    const bool neg_never = (kind_of(orig) == 'u') != (kind_of(sel) == 'u');
    const std::int64_t n = ok.size(), m = sk.size();
    auto pos = i64_array(m);
    k::LookupResult r;
    {
        const std::int64_t *op = ok.data(), *sp = sk.data();
        std::int64_t *out = pos.mutable_data();
        py::gil_scoped_release nogil;
        r = k::lookup_rows(op, n, sp, m, strict, neg_never, out);
    }
    // `missing` is a flat position within sel_idxs, so the label is fetched through flat, which
    // also works for wanted labels of several dimensions. The error is raised here because the
    // kernel ran without the GIL.
    if (r.missing >= 0) missing_label(sel.attr("flat")[py::int_(r.missing)].attr("item")());
    py::object positions = pos;
    if (strict) {
        positions = pos.attr("reshape")(sel.attr("shape"));
    } else if (r.count < m) {
        // In the lenient mode unknown labels leave a gap at the end, not in the middle. For rows
        // labelled [10, 20, 30] and wanted labels [30, 99, 10] the positions are [2, 0] with a
        // count of 2, and the unused third entry must not be used as an index.
        positions = pos[py::slice(0, r.count, 1)];
    }
    return each([&](py::handle a) -> py::object { return np.attr("asarray")(a)[positions]; });
}
TESSARYN_FUNCTIONS {
    m.def("expand_and_select(*arrays, sel_idxs, orig_idxs=None, sel_in_orig=False)",
          "The rows of the arrays in the order of the wanted labels sel_idxs (rows labelled\n"
          "by orig_idxs, or positions when it is None).",
          expand_and_select);
}

// ------------------------------------------------------------- renumbering after deletion

// The deleted values as sorted distinct keys, when they fit the kernels:
// integer (or bool) values compared as int64, or any of them compared as
// doubles when `as_float`. Unsigned values above the int64 range are left
// out when `drop_above_int64` (the caller's values are all below them, so
// they never count); otherwise they do not fit. Returns false when the
// values do not fit.
bool load_sorted_keys(const py::array &d, bool as_float, std::vector<std::int64_t> &keys,
                      bool drop_above_int64 = false) {
    // The keys are collected in input order, repeats included. Sorting and dropping repeats is
    // left to k::SortedKeys, so the vector must pass through it before any ranking. Boolean values
    // count as the numbers 0 and 1.
    const char kd = kind_of(d);
    if (!(is_int_kind(kd) || kd == 'b' || kd == 'f')) return false;
    if (kd == 'f' || as_float) {
        // Half precision is left to the NumPy fallback.
        if (kd == 'f' && d.dtype().itemsize() == 2) return false;
        auto v = as_carray<double>(d);
        const double *p = v.data();
        keys.reserve(static_cast<std::size_t>(v.size()));
        // NaN is skipped: it is neither below nor equal to any entry, so it cannot shift one. The
        // other values become integer keys through ordered_key, so float and integer input share
        // one key type.
        for (py::ssize_t i = 0; i < v.size(); ++i)
            if (!std::isnan(p[i])) keys.push_back(k::ordered_key(p[i]));
        return true;
    }
    if (has_uint64_above_int64(d)) {
        if (!drop_above_int64) return false;
        auto u = as_carray<std::uint64_t>(d);
        const std::uint64_t *p = u.data();
        // Keeps the values without the top bit: [5, 2**63] loads as [5]. Converting the whole
        // array to int64 would instead turn 2**63 into a negative key that lies below every entry
        // and shifts them all.
        for (py::ssize_t i = 0; i < u.size(); ++i)
            if (!(p[i] >> 63)) keys.push_back(static_cast<std::int64_t>(p[i]));
        return true;
    }
    auto v = as_carray<std::int64_t>(d);
    keys.assign(v.data(), v.data() + v.size());
    return true;
}

// Whether the values of `a` are of a type the kernels shift.
bool kernel_dtype(const py::array &a) {
    const char kd = kind_of(a);
    if (!(is_int_kind(kd) || kd == 'f')) return false;
    // Only 4 and 8 byte floats pass; half and extended precision go to the fallback.
    return kd != 'f' || a.itemsize() == 4 || a.itemsize() == 8;
}

// Whether `a` (the array renumbered in place) can go through the kernels
// where it lies.
bool kernel_target(const py::array &a) {
    if (!kernel_dtype(a)) return false;
    if (!truthy(a.dtype().attr("isnative"))) return false;
    const int flags = a.flags();
    if (!(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    // A 1-D array may be strided as long as the step is a whole number of items. A slice [::2] of
    // int64 has a stride of 16 bytes and passes; a field in 12-byte records does not, since 12 is
    // no multiple of 8.
    if (a.ndim() == 1) return a.strides(0) % a.itemsize() == 0;
    // With more dimensions the data must be one solid block. Row or column order makes no
    // difference, because each entry is shifted on its own and the kernel simply walks the memory.
    return (flags & py::array::c_style) || (flags & py::array::f_style);
}

// Shift `a` in place by the rank of each entry among the deleted keys.
// Returns false (nothing done) when the kernels do not fit.
bool shift_in_place(py::array &a, const py::array &deleted, k::Shift mode) {
    if (!kernel_target(a)) {
        if (!kernel_dtype(a)) return false;
        // Other byte order, unaligned or scattered: shift a native copy and
        // write it back.
        if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_WRITEABLE_))
            raise(PyExc_ValueError, "assignment destination is read-only");
        py::object np = np_();
        py::array tmp = np.attr("array")(a, py::arg("dtype") = a.dtype().attr("newbyteorder")("="),
                                         py::arg("order") = "C");
        // The recursion is one level deep: `tmp` is native, aligned and contiguous, so it passes
        // kernel_target. When false comes back, `a` has not been touched and the caller can still
        // use the fallback.
        if (!shift_in_place(tmp, deleted, mode)) return false;
        np.attr("copyto")(a, tmp);
        return true;
    }
    // Integers compare exactly, also across int64 and uint64 values above
    // the int64 range: such values of `a` exceed every key (the kernel counts
    // all keys for them), such deleted values exceed every value of `a` that
    // fits int64 (they are left out). Both sides above it take the fallback.
    const bool as_float = kind_of(a) == 'f' || kind_of(deleted) == 'f';
    // Tells load_sorted_keys whether huge deleted values may be left out. If `a` holds 2**63+5 and
    // 2**63+1 was deleted, dropping that value would lose a shift, so the load fails and the
    // fallback takes over.
    const bool a_above = !as_float && has_uint64_above_int64(a);
    std::vector<std::int64_t> keys;
    if (!load_sorted_keys(deleted, as_float, keys, !a_above)) return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_WRITEABLE_))
        raise(PyExc_ValueError, "assignment destination is read-only");
    const std::int64_t n = a.size();
    // The stride is counted in items, not bytes: a [::2] slice of int64 gives 16 / 8 = 2, and a
    // reversed array gives -1. Arrays of more dimensions are contiguous by now and are walked as
    // one run.
    const std::int64_t stride = a.ndim() == 1 ? a.strides(0) / a.itemsize() : 1;
    void *data = a.mutable_data();
    dispatch_dtype(a.dtype(), DT_NUMERIC, [&](auto tag) {
        using T = decltype(tag);
        // kernel_dtype has already refused boolean arrays; the test only keeps the kernel from
        // being instantiated for them.
        if constexpr (!std::is_same_v<T, bool>) {
            py::gil_scoped_release nogil;
            // The keys are moved, not copied, so `keys` must not be used after this line.
            // Constructing this object is part of the work done without the GIL.
            k::SortedKeys d(std::move(keys));
            k::shift_by_rank(static_cast<T *>(data), n, stride, d, as_float, mode);
        }
    });
    return true;
}

// The plain NumPy formulation with one sorted search, for what the kernels refuse.
void shift_fallback(const py::object &np, py::object &a, const py::array &deleted, k::Shift mode) {
    // unique does two jobs here: it sorts, which searchsorted requires, and it drops repeats, so a
    // value deleted twice shifts only once.
    py::object d = np.attr("unique")(deleted);
    py::object start = a.attr("copy")();
    // The side sets what happens on a tie. With deleted values [2, 5] and an entry of 5, left
    // counts the 1 value below it and right counts the 2 values up to and including it.
    const char *side = mode == k::Shift::DownLT ? "left" : "right";
    py::object counts = np.attr("searchsorted")(d, start, py::arg("side") = side);
    py::object dt = a.attr("dtype");
    const std::string kind = py::str(dt.attr("kind"));
    // searchsorted returns signed counts. Adding them in place to an array of another integer
    // type, uint64 for example, is refused by NumPy's casting rules, so they take the dtype of the
    // target first. Float targets accept integers as they are.
    if (kind == "i" || kind == "u") counts = counts.attr("astype")(dt);
    if (mode == k::Shift::UpLE)
        a.attr("__iadd__")(counts);
    else
        a.attr("__isub__")(counts);
}

py::object reindex_after_delete(py::object idxs, const py::object &idxs_deleted) {
    py::object np = np_();
    py::array d = np.attr("asarray")(idxs_deleted);
    // With nothing deleted the input is returned untouched, before the type test, so even a plain
    // list passes through here.
    if (d.size() == 0) return idxs;
    // A list would be converted to a temporary array, and the shift would be lost with it. Since
    // the contract is to change idxs itself, only a real array is accepted.
    if (!is_ndarray(idxs))
        raise(PyExc_TypeError,
              "reindex_after_delete: idxs must be a NumPy array (changed in place)");
    py::array a = py::reinterpret_borrow<py::array>(idxs);
    // DownLE also counts an entry that was itself deleted. With idxs [0, 3, 4, 6] and deleted [1,
    // 4] the result is [0, 2, 2, 4]: the deleted 4 falls on the new number of 3, so callers that
    // must tell the two apart have to drop deleted entries beforehand.
    if (!shift_in_place(a, d, k::Shift::DownLE)) shift_fallback(np, idxs, d, k::Shift::DownLE);
    return idxs;
}
TESSARYN_FUNCTIONS {
    m.def("reindex_after_delete(idxs, idxs_deleted)",
          "Lower every entry of idxs, in place, by the number of distinct deleted values\n"
          "less than or equal to it; returns idxs.",
          reindex_after_delete);
}

py::object delete_and_shift(const py::object &idxs_in, const py::object &deleted_in) {
    py::object np = np_();
    py::array a = np.attr("asarray")(idxs_in);
    py::array d = np.attr("asarray")(deleted_in);
    const char kd = kind_of(d);
    // Deleted values above the int64 range are above every value of an `a`
    // that fits int64: they neither match nor shift anything.
    const bool int_path =
        is_int_kind(kind_of(a)) && (is_int_kind(kd) || kd == 'b') && !has_uint64_above_int64(a);
    if (int_path) {
        std::vector<std::int64_t> del_keys;
        // The result can be ignored. The path condition admits only integer and boolean values,
        // and large unsigned ones are dropped by the last argument, so none of the refusals
        // applies.
        load_sorted_keys(d, false, del_keys, true);
        py::dtype dt = a.dtype();
        return dispatch_dtype(dt, DT_INT, [&](auto tag) -> py::object {
            using T = decltype(tag);
            if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
                return py::none();  // not reached: DT_INT
            } else {
                auto src = as_carray<T>(a);  // native byte order, contiguous
                const std::int64_t n = src.size();
                // Sized for the case that nothing is deleted or repeated. The kernel returns how
                // many entries it wrote, and the array is cut to that length afterwards.
                py::array_t<T> out(static_cast<py::ssize_t>(n));
                std::int64_t w;
                {
                    const T *xp = src.data();
                    T *op = out.mutable_data();
                    py::gil_scoped_release nogil;
                    k::SortedKeys dk(std::move(del_keys));
                    // Survivors drop by the number of deleted values below them. For idxs [5, 0,
                    // 3, 3] and deleted [3] the survivors are 0 and 5, and the result is [0, 4].
                    w = k::delete_and_shift_values(xp, n, dk.data(), dk.size(), op);
                }
                if (w != out.size()) out.resize({static_cast<py::ssize_t>(w)});
                return out;
            }
        });
    }
    py::object du = np.attr("unique")(d);
    // setdiff1d returns the survivors sorted and distinct, which matches the order of the integer
    // path. What is left is the renumbering.
    py::object res = np.attr("setdiff1d")(a, du);
    // `r` refers to the same array object as `res`, so a shift made in place through one shows in
    // the other, which is returned. No survivor equals a deleted value, so DownLT and DownLE would
    // agree here.
    py::array r = res;
    if (py::len(du) > 0 && !shift_in_place(r, du, k::Shift::DownLT))
        shift_fallback(np, res, du, k::Shift::DownLT);
    return res;
}
TESSARYN_FUNCTIONS {
    m.def("delete_and_shift(idxs, deleted)",
          "The sorted distinct positions that were not deleted, renumbered densely.",
          delete_and_shift);
}

py::object shift_indexes(const py::object &a_in, const py::object &b, const py::object &down) {
    py::object np = np_();
    // np.array copies, so the in-place shift below leaves the caller's array alone.
    py::object out = np.attr("array")(a_in);
    py::array d = np.attr("asarray")(b);
    if (d.size() == 0) return out;
    // The two directions treat ties differently. For a = [0, 2, 5] and b = [2], down gives [0, 2,
    // 4], as 2 is not below itself, and up gives [0, 3, 6], as 2 counts itself.
    const k::Shift mode = truthy(down) ? k::Shift::DownLT : k::Shift::UpLE;
    py::array arr = out;
    if (!shift_in_place(arr, d, mode)) shift_fallback(np, out, d, mode);
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("shift_indexes(a, b, down=True)",
          "A copy of `a` shifted down (by the values of b below each entry) or up\n"
          "(by the values of b at or below each entry).",
          shift_indexes);
}

// ------------------------------------------------------------- order-keeping set operations

py::object set_op(const py::object &a_in, const py::object &b_in, const py::object &assume_unique,
                  const py::object &keep_duplicates, bool intersect) {
    py::object np = np_(), pd = pd_();
    py::object a = np.attr("asarray")(a_in), b = np.attr("asarray")(b_in);
    if (truthy(keep_duplicates)) {
        // A mask over `a` keeps both its order and its repeats, which NumPy's set functions do
        // not. For a = [3, 1, 3, 2] and b = [3] the intersection is [3, 3] and the difference [1,
        // 2]. assume_unique is not used on this path.
        py::object mask = pd.attr("Series")(a).attr("isin")(pd.attr("Series")(b));
        if (!intersect) mask = mask.attr("__invert__")();
        return a[mask.attr("to_numpy")()];
    }
    // NumPy's versions sort and drop repeats unless assume_unique is set.
    return np.attr(intersect ? "intersect1d" : "setdiff1d")(
        a, b, py::arg("assume_unique") = assume_unique);
}

py::object setdiff1d(const py::object &a, const py::object &b, const py::object &assume_unique,
                     const py::object &keep_duplicates) {
    return set_op(a, b, assume_unique, keep_duplicates, false);
}
TESSARYN_FUNCTIONS {
    m.def("setdiff1d(a, b, assume_unique=False, keep_duplicates=False)",
          "NumPy's setdiff1d, or with keep_duplicates the entries of a not in b in a's order.",
          setdiff1d);
}
py::object intersect1d(const py::object &a, const py::object &b, const py::object &assume_unique,
                       const py::object &keep_duplicates) {
    return set_op(a, b, assume_unique, keep_duplicates, true);
}
TESSARYN_FUNCTIONS {
    m.def("intersect1d(a, b, assume_unique=False, keep_duplicates=False)",
          "NumPy's intersect1d, or with keep_duplicates the entries of a in b in a's order.",
          intersect1d);
}

// ------------------------------------------------------------- grouping, probabilities,
// conversions

// Keys of numeric labels for bucketing; valid=0 for NaN.
bool label_keys(const py::array &labels, std::vector<std::int64_t> &key,
                std::vector<unsigned char> &valid) {
    const char kd = kind_of(labels);
    if (labels.ndim() != 1) return false;
    const std::int64_t n = labels.size();
    // resize fills the keys with 0, and that 0 stays in place for NaN entries. A key therefore
    // means something only where `valid` is 1.
    key.resize(static_cast<std::size_t>(n));
    valid.assign(static_cast<std::size_t>(n), 1);
    if (is_int_kind(kd) || kd == 'b') {
        auto v = as_carray<std::int64_t>(labels);  // uint64 wraps: equality is kept
        std::copy(v.data(), v.data() + n, key.begin());
        return true;
    }
    if (kd == 'f' && (labels.itemsize() == 4 || labels.itemsize() == 8)) {
        auto v = as_carray<double>(labels);
        const double *p = v.data();
        for (std::int64_t i = 0; i < n; ++i) {
            if (std::isnan(p[i]))
                valid[i] = 0;
            else
                key[i] = k::ordered_key(p[i]);
        }
        return true;
    }
    return false;
}

py::object group_by_label(const py::object &a, const py::object &labels_in,
                          const py::object &return_idxs) {
    // Compared before any conversion, because positions found among the labels are used to index
    // `a`.
    if (py::len(a) != py::len(labels_in))
        raise(PyExc_ValueError, "`a` and `labels` must have the same length");
    py::object np = np_();
    py::dict groups;
    py::dict index;
    const bool with_idxs = truthy(return_idxs);
    py::array labels = np.attr("asarray")(labels_in);
    std::vector<std::int64_t> key;
    std::vector<unsigned char> valid;
    // The grouping kernel stands for `unique` plus one comparison per label;
    // a replaced module `unique` is called instead.
    const bool own_unique = is_original("unique");
    // The order matters: a replaced `unique` skips the key building entirely. Labels that
    // label_keys refuses, such as text, objects or several dimensions, take the slower branch.
    if (own_unique && label_keys(labels, key, valid)) {
        k::Groups g;
        {
            py::gil_scoped_release nogil;
            g = k::group_keys(key.data(), valid.data(), static_cast<std::int64_t>(key.size()));
        }
        // `offsets` has one entry more than there are groups, and group c owns the positions from
        // offsets[c] up to offsets[c + 1]. Labels [7, 4, 7] give groups of positions [0, 2] and
        // [1].
        for (std::size_t c = 0; c < g.first.size(); ++c) {
            const std::int64_t lo = g.offsets[c], hi = g.offsets[c + 1];
            auto pos = i64_array(hi - lo);
            std::copy(g.positions.begin() + lo, g.positions.begin() + hi, pos.mutable_data());
            // Wrapped in a tuple to match what np.nonzero returns in the other branch, so the
            // index dictionary has the same form on both.
            py::tuple t = py::make_tuple(pos);
            // The key is read back from the labels at the group's first row. It is therefore a
            // scalar of the label dtype, as iterating over the array would give, and not the
            // internal int64 key.
            py::object label = labels[py::int_(g.first[c])];
            groups[label] = a[t];
            if (with_idxs) index[label] = t;
        }
    } else {
        py::object uniq = mattr("unique")(labels);
        for (auto label : uniq) {
            // Each distinct label is compared with all labels, so the cost grows with groups times
            // rows. The call returns a new reference, or null with an exception set, hence the
            // steal followed by the test.
            py::object eq = py::reinterpret_steal<py::object>(
                PyObject_RichCompare(labels.ptr(), label.ptr(), Py_EQ));
            if (!eq) throw py::error_already_set();
            py::object t = np.attr("nonzero")(eq);
            groups[label] = a[t];
            if (with_idxs) index[label] = t;
        }
    }
    if (with_idxs) return py::make_tuple(groups, index);
    return groups;
}
TESSARYN_FUNCTIONS {
    m.def("group_by_label(a, labels, return_idxs=False)",
          "Dictionary from label to the elements of `a` with that label (and, with\n"
          "return_idxs, a second one from label to positions), in order of first appearance.",
          group_by_label);
}

py::object normalize_probs(const py::object &p_in) {
    py::object np = np_();
    py::array p = np.attr("asarray")(p_in);
    const char kd = kind_of(p);
    // Integers and booleans become float64, since an integer array could not hold the small
    // replacement value and finfo refuses integer types.
    if (is_int_kind(kd) || kd == 'b') p = p.attr("astype")(np.attr("float64"));
    const Py_ssize_t n = py::len(p);
    // Returned early because `big` below divides by n.
    if (n == 0) return np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
    py::object fi = np.attr("finfo")(p.dtype());
    py::object eps = fi.attr("eps");
    py::object inf = np.attr("inf");
    py::object big =
        (py::object(fi.attr("max")) - py::int_(1)) / py::float_(static_cast<double>(n) * 1.01);
    auto eq = [&](const py::object &v) {
        py::object r =
            py::reinterpret_steal<py::object>(PyObject_RichCompare(p.ptr(), v.ptr(), Py_EQ));
        if (!r) throw py::error_already_set();
        return r;
    };
    // inf has to go before the division, where inf / inf would give NaN. Entries without a
    // replacement are only scaled: weights [1, 3] become [0.25, 0.75].
    p[eq(inf)] = big;
    p[np.attr("isnan")(p)] = eps;
    p[eq(py::int_(0))] = eps;
    return p / np.attr("sum")(p);
}
TESSARYN_FUNCTIONS {
    m.def("normalize_probs(p)",
          "A probability vector from non-negative weights (inf, NaN and 0 replaced first).",
          normalize_probs);
}

// Declared ahead because the two functions call each other: the inner one handles one level and
// comes back through this one for each nested item, so no level escapes the recursion guard.
py::object to_python_obj(const py::handle &a);

py::object to_python_obj_inner(const py::handle &a) {
    py::object np = np_();
    if (is_ndarray(a)) return a.attr("tolist")();
    // Lists and tuples are rebuilt as new objects, and subclasses such as named tuples come out as
    // the plain type. Dictionaries, below, are changed in place.
    if (PyList_Check(a.ptr())) {
        py::list out;
        for (auto e : a) out.append(to_python_obj(e));
        return out;
    }
    if (PyTuple_Check(a.ptr())) {
        const Py_ssize_t n = py::len(a);
        py::tuple out(n);
        Py_ssize_t i = 0;
        for (auto e : a) out[i++] = to_python_obj(e);
        return out;
    }
    if (PyDict_Check(a.ptr())) {
        // A snapshot of the keys, because the loop removes and inserts entries in the dictionary
        // it would otherwise be iterating over.
        py::list keys(a.attr("keys")());
        for (auto key : keys) {
            py::object nk = to_python_obj(key);
            py::object value =
                py::reinterpret_steal<py::object>(PyObject_GetItem(a.ptr(), key.ptr()));
            if (!value) throw py::error_already_set();
            py::object nv = to_python_obj(value);
            // Assigning alone would not replace the key: np.int64(1) equals 1, and a dictionary
            // keeps the key object it already has. Deleting first also moves each entry to the end
            // in turn, so after the full loop the entries stand in their old order.
            if (PyObject_DelItem(a.ptr(), key.ptr()) < 0) throw py::error_already_set();
            if (PyObject_SetItem(a.ptr(), nk.ptr(), nv.ptr()) < 0) throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(a);
    }
    // The interpreter's own int and float, also for NumPy scalars whose type
    // derives from them (np.float64 is a float subclass).
    if (py::isinstance(a, np.attr("integer"))) {
        PyObject *r = PyNumber_Long(a.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (py::isinstance(a, np.attr("floating"))) {
        const double d = PyFloat_AsDouble(a.ptr());
        // -1.0 is both a valid value and the error result, so only a pending exception tells them
        // apart.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(d);
    }
    // Whatever matched none of the cases above is returned as the same object.
    return py::reinterpret_borrow<py::object>(a);
}

// Each level counts against the interpreter's recursion limit and is refused
// with RecursionError when the thread's C stack runs low, whichever comes
// first: a small thread stack must not overflow before the limit is reached.
py::object to_python_obj(const py::handle &a) {
    // The guard must be a named local: it covers the nested calls only while it is in scope, and
    // an unnamed temporary would be gone before the next line.
    RecursionGuard guard(" in _to_python_obj");
    return to_python_obj_inner(a);
}
TESSARYN_FUNCTIONS {
    m.def("_to_python_obj(a)",
          "NumPy scalars and arrays, also inside lists, tuples and dicts, as Python objects.",
          [](py::object a) { return to_python_obj(a); });
}

py::object filter_missing_and_inf(const py::object &a) {
    py::object np = np_(), pd = pd_();
    py::object inf = np.attr("inf");
    py::object ninf = inf.attr("__neg__")();
    py::object keep = pd.attr("isna")(a).attr("__invert__")();
    // An object array compares element by element and needs a truth value of
    // each answer, which pd.NA refuses: its missing entries are compared as 0
    // (they are dropped by `keep` anyway).
    py::object vals = a;
    if (is_ndarray(a) && truthy(a.attr("dtype").attr("hasobject")))
        vals = np.attr("where")(keep, a, py::int_(0));
    auto ne = [&](const py::object &v) {
        // For arrays this gives an element-wise mask, not one truth value. A null result means the
        // comparison raised, and the exception is passed on.
        py::object r =
            py::reinterpret_steal<py::object>(PyObject_RichCompare(vals.ptr(), v.ptr(), Py_NE));
        if (!r) throw py::error_already_set();
        return r;
    };
    py::object mask = keep & ne(inf) & ne(ninf);
    // The mask is applied to the original `a`, not to `vals`, so the zeros put in for missing
    // entries cannot reach the result. For [1, None, inf, 2] `keep` drops the None, the comparison
    // drops inf, and [1, 2] remains.
    return a[mask];
}
TESSARYN_FUNCTIONS {
    m.def("filter_missing_and_inf(a)", "`a` without its missing and infinite entries.",
          filter_missing_and_inf);
}

void check_same_length(py::tuple arrays, py::object allow_none) {
    // The handles are borrowed from the argument tuple, which outlives the check.
    std::vector<py::handle> v(arrays.begin(), arrays.end());
    check_same_length_impl(v, allow_none);
}
TESSARYN_FUNCTIONS {
    m.def("check_same_length(*arrays, allow_None=True)",
          "Raise ValueError unless all arrays (None skipped when allowed) share one length.",
          check_same_length);
}

}  // namespace

TESSARYN_MODULE(vexil, m) {
    m.doc(
        "Array utilities: membership and selection, renumbering after deletions,\nset operations, "
        "uniqueness, grouping and random states.");
    // These statements bind the names np, pd and Generator that the functions above look up at
    // call time. If one were removed, the functions using it would fail when called.
    m.imports(
        "from typing import Any, Dict, Iterable, Literal, Tuple, Union, overload\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from numpy.random import Generator\n");
    m.functions();
}

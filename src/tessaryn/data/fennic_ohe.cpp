// tessaryn.data.fennic: one-hot layout of a data frame from stored
// categories (preprocess_data_ohe).
//
// Each one-hot column is brought to its stored categories the way pandas
// does it (text form or "nan" for missing values, values outside the
// categories become the infrequent label, then a categorical type with
// exactly those categories).  pandas is asked only about the column's
// distinct values: the rows are grouped first (numbers by their bits, text
// by value, other objects by identity), so that every group holds values
// pandas treats alike, and the group's category code is spread back over its
// rows.  The indicator columns are then written straight into one boolean
// block, as get_dummies would lay them out, without its intermediate frames.
#include "fennic_internal.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tessaryn;

// ------------------------------------------------------- grouping rows

std::uint64_t mix(std::uint64_t x) {
    // The tables keep just the low bits of this result as a slot number. Doubles such as 1.0 and
    // 2.0 differ in their high bits alone, so without the mixing they would start in the same
    // slot.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Open addressing from 64-bit keys to group ids.
class KeyTable {
  public:
    // The capacity is a power of two, so `& mask_` replaces a modulo. An id of -1 marks a free
    // slot, which lets key 0 be stored like any other.
    KeyTable() : keys_(64), ids_(64, -1), mask_(63) {}
    // The id of `key`, or `next` after adding it (`added` tells which).
    std::int32_t find_or_add(std::uint64_t key, std::int32_t next, bool &added) {
        std::size_t i = mix(key) & mask_;
        // The probe ends at a free slot, and there is one because the table is grown as soon as it
        // is more than half full.
        while (ids_[i] >= 0) {
            if (keys_[i] == key) {
                added = false;
                return ids_[i];
            }
            // Linear probing wraps around: with 64 slots, slot 63 is followed by slot 0.
            i = (i + 1) & mask_;
        }
        keys_[i] = key;
        // `next` must not be negative, or the slot would still read as free.
        ids_[i] = next;
        added = true;
        // With 64 slots the 33rd key gives 66 > 64 and doubles the table. Ids are carried over
        // unchanged, so `next` is still the right answer after growing.
        if (++size_ * 2 > ids_.size()) grow();
        return next;
    }

  private:
    void grow() {
        std::vector<std::uint64_t> keys(keys_.size() * 2);
        std::vector<std::int32_t> ids(ids_.size() * 2, -1);
        const std::size_t mask = ids.size() - 1;
        // A slot depends on the mask, so each entry is placed anew. The keys are known to be
        // distinct, which is why no equality test is needed here.
        for (std::size_t j = 0; j < ids_.size(); ++j) {
            if (ids_[j] < 0) continue;
            std::size_t i = mix(keys_[j]) & mask;
            while (ids[i] >= 0) i = (i + 1) & mask;
            keys[i] = keys_[j];
            ids[i] = ids_[j];
        }
        keys_.swap(keys);
        ids_.swap(ids);
        mask_ = mask;
    }
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> ids_;
    std::size_t mask_, size_ = 0;
};

// Exact `str` objects by value.
class TextTable {
  public:
    // `reps_` holds borrowed pointers. The array the strings come from must stay alive as long as
    // the table does.
    TextTable() : reps_(64, nullptr), hashes_(64), ids_(64, -1), mask_(63) {}
    // `h` must be the hash of `s`: equal strings are found only because equal hashes start at the
    // same slot.
    std::int32_t find_or_add(PyObject *s, Py_hash_t h, std::int32_t next, bool &added) {
        std::size_t i = mix(std::uint64_t(h)) & mask_;
        while (ids_[i] >= 0) {
            // The stored hash is compared first, so the text comparison runs just for strings
            // whose full hashes agree.
            if (hashes_[i] == h && same_text(reps_[i], s)) {
                added = false;
                return ids_[i];
            }
            i = (i + 1) & mask_;
        }
        reps_[i] = s;
        hashes_[i] = h;
        ids_[i] = next;
        added = true;
        if (++size_ * 2 > ids_.size()) grow();
        return next;
    }

  private:
    static bool same_text(PyObject *a, PyObject *b) {
        if (a == b) return true;
        // A negative result means that a Python exception is set, so it must not be taken for
        // "equal" or "different".
        const int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r < 0) rethrow();
        return r != 0;
    }
    void grow() {
        const std::size_t cap = ids_.size() * 2, mask = cap - 1;
        std::vector<PyObject *> reps(cap, nullptr);
        std::vector<Py_hash_t> hashes(cap);
        std::vector<std::int32_t> ids(cap, -1);
        for (std::size_t j = 0; j < ids_.size(); ++j) {
            if (ids_[j] < 0) continue;
            // The stored hashes give the new slot without asking Python to hash the strings again.
            std::size_t i = mix(std::uint64_t(hashes_[j])) & mask;
            while (ids[i] >= 0) i = (i + 1) & mask;
            reps[i] = reps_[j];
            hashes[i] = hashes_[j];
            ids[i] = ids_[j];
        }
        reps_.swap(reps);
        hashes_.swap(hashes);
        ids_.swap(ids);
        mask_ = mask;
    }
    std::vector<PyObject *> reps_;
    std::vector<Py_hash_t> hashes_;
    std::vector<std::int32_t> ids_;
    std::size_t mask_, size_ = 0;
};

// Group ids per row (written to `ids`) and the first row of every group.
template <typename T>
void group_numbers(const char *base, py::ssize_t stride, py::ssize_t n, std::int32_t *ids,
                   std::vector<py::ssize_t> &firsts) {
    // Ids are handed out densely in order of first appearance: the values 5, 7, 5 give `ids` 0, 1,
    // 0 and `firsts` 0, 1.
    KeyTable table;
    for (py::ssize_t r = 0; r < n; ++r) {
        // The key is cleared for every row because a narrow T fills only some of its bytes;
        // leftovers from elsewhere would split equal values into different groups.
        std::uint64_t key = 0;
        std::memcpy(&key, base + r * stride, sizeof(T));
        bool added;
        ids[r] = table.find_or_add(key, std::int32_t(firsts.size()), added);
        // Growing `firsts` exactly when a key was added keeps its size equal to the next free id.
        if (added) firsts.push_back(r);
    }
}

// The four tables share one id sequence, `firsts.size()`, but keep their keys apart, since an
// integer, the bits of a float and an address can be the same 64-bit number. So 1, 1.0 and True
// land in separate groups, which matters because their text forms differ. The caller must hold the
// GIL.
void group_objects(const char *base, py::ssize_t stride, py::ssize_t n, std::int32_t *ids,
                   std::vector<py::ssize_t> &firsts) {
    TextTable texts;
    KeyTable floats, ints, others;
    for (py::ssize_t r = 0; r < n; ++r) {
        PyObject *o;
        std::memcpy(&o, base + r * stride, sizeof o);
        const std::int32_t next = std::int32_t(firsts.size());
        bool added;
        if (PyUnicode_CheckExact(o)) {
            const Py_hash_t h = PyObject_Hash(o);
            if (h == -1) rethrow();
            ids[r] = texts.find_or_add(o, h, next, added);
        } else if (PyFloat_CheckExact(o)) {
            // Floats are keyed by bits, so 0.0 and -0.0 form two groups. That costs one more
            // distinct value and changes no result.
            const double d = PyFloat_AS_DOUBLE(o);
            std::uint64_t key;
            std::memcpy(&key, &d, sizeof key);
            ids[r] = floats.find_or_add(key, next, added);
        } else {
            // An integer beyond 64 bits sets `overflow` and returns -1, which must not be confused
            // with a real -1. Such integers go by identity, as do bools, None and subclasses of
            // str; equal objects may then form several groups, each coded on its own.
            int overflow = 0;
            long long v = 0;
            if (PyLong_CheckExact(o)) v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (PyLong_CheckExact(o) && !overflow)
                ids[r] = ints.find_or_add(std::uint64_t(v), next, added);
            else
                ids[r] = others.find_or_add(std::uint64_t(reinterpret_cast<std::uintptr_t>(o)),
                                            next, added);
        }
        if (added) firsts.push_back(r);
    }
}

// ------------------------------------------------------- one column

py::object str_type() { return py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type); }

// The column brought to its categories, as pandas converts it.
py::object to_categories(py::object s, bool as_str, const py::object &used,
                         const py::object &dtype) {
    // With `as_str` the number 1 is looked up as the text "1"; without it values keep their own
    // type and just the missing ones become "nan".
    s = as_str ? s.attr("astype")(str_type()) : s.attr("fillna")("nan");
    // Membership is tested on the converted values, so this has to follow the conversion. The
    // infrequent label gets a code of its own only if it is among the categories; otherwise the
    // next step makes it missing, code -1.
    s = s.attr("where")(s.attr("isin")(used), mattr("CATEGORICAL_INFREQUENT"));
    return s.attr("astype")(dtype);
}

// pandas keeps codes in a small integer type when there are few categories; the loops here read
// them as 32-bit values.
py::array_t<std::int32_t> as_int32(const py::object &codes) {
    return mattr("np").attr("asarray")(codes, py::arg("dtype") = "int32");
}

// Category codes of column `col` of X (-1: none of the categories); the
// frame's column becomes the categorical column when `write_back`.
py::array_t<std::int32_t> column_codes(const py::object &X, const py::object &col,
                                       const py::object &used, bool as_str, bool write_back) {
    py::object pd = mattr("pd");
    // The order of `used` fixes the codes: code c stands for the c-th category, and the indicator
    // columns rely on that.
    const py::object dtype = mattr("CategoricalDtype")(py::arg("categories") = used);
    py::object s = X[col];
    py::object sdtype = s.attr("dtype");
    // Grouping reads raw cells, so it is limited to NumPy floats, integers, bools and objects.
    // Extension types, dates and the like are converted whole by pandas.
    const bool plain = py::isinstance<py::dtype>(sdtype) &&
                       std::string("fiubO").find(
                           py::reinterpret_borrow<py::dtype>(sdtype).kind()) != std::string::npos;
    if (!plain) {
        py::object converted = to_categories(s, as_str, used, dtype);
        if (write_back) X[col] = converted;
        return as_int32(converted.attr("cat").attr("codes"));
    }

    py::array values = s.attr("to_numpy")();
    const py::ssize_t n = values.shape(0), stride = values.strides(0);
    const char *base = static_cast<const char *>(values.data());
    // One buffer serves twice: it first receives the group ids and is later overwritten with the
    // category codes.
    py::array_t<std::int32_t> codes(n);
    std::int32_t *ids = codes.mutable_data();
    std::vector<py::ssize_t> firsts;
    const py::dtype dt = values.dtype();
    if (dt.kind() == 'O') {
        group_objects(base, stride, n, ids, firsts);
    } else {
        // The item size is read before the GIL is released, because the dtype is a Python object.
        // Grouping numbers touches plain memory, whereas group_objects calls into Python and keeps
        // the GIL.
        const auto size = dt.itemsize();
        py::gil_scoped_release nogil;
        if (size == 8)
            group_numbers<std::uint64_t>(base, stride, n, ids, firsts);
        else if (size == 4)
            group_numbers<std::uint32_t>(base, stride, n, ids, firsts);
        else if (size == 2)
            group_numbers<std::uint16_t>(base, stride, n, ids, firsts);
        else
            group_numbers<std::uint8_t>(base, stride, n, ids, firsts);
    }

    py::array_t<py::ssize_t> rows(py::ssize_t(firsts.size()));
    // A frame without rows has no groups, and the data pointer of an empty vector may be null.
    if (!firsts.empty())
        std::memcpy(rows.mutable_data(), firsts.data(), firsts.size() * sizeof(py::ssize_t));
    // One value per group is taken in id order, so entry g of the converted codes belongs to group
    // g.
    py::object distinct = pd.attr("Series")(values.attr("take")(rows));
    py::array_t<std::int32_t> group_codes =
        as_int32(to_categories(distinct, as_str, used, dtype).attr("cat").attr("codes"));
    const std::int32_t *gc = group_codes.data();
    {
        py::gil_scoped_release nogil;
        // Ids are replaced in place: ids 0, 1, 0 with group codes 2, -1 become 2, -1, 2.
        for (py::ssize_t r = 0; r < n; ++r) ids[r] = gc[ids[r]];
    }
    if (write_back)
        X[col] = pd.attr("Categorical").attr("from_codes")(codes, py::arg("dtype") = dtype);
    return codes;
}

// ------------------------------------------------------- the function

// `value in container`, as Python tests it.
py::object translate_keys(const py::dict &d, const py::object &columns) {
    // Positions become labels in a new dictionary, leaving the caller's alone: with columns "a",
    // "b" the key 1 turns into "b".
    py::dict out;
    for (auto item : d) out[columns[item.first]] = item.second;
    return out;
}

py::object preprocess_data_ohe(py::object X, py::object ohe_used_categories,
                               py::object te_used_categories, py::object missing_values,
                               py::object removed_columns, py::object categories_as_str,
                               py::object columns_given_as_index, py::object copy) {
    py::object np = mattr("np"), pd = mattr("pd");
    const bool copied = truthy(copy);
    if (copied) X = X.attr("copy")();
    const bool was_array = py::isinstance(X, np.attr("ndarray"));
    if (was_array) X = pd.attr("DataFrame")(X);

    // Positions refer to the columns as they came in, so they are translated before the drop below
    // shifts them.
    if (truthy(columns_given_as_index)) {
        const py::object columns = X.attr("columns");
        ohe_used_categories = translate_keys(ohe_used_categories, columns);
        te_used_categories = translate_keys(te_used_categories, columns);
        missing_values = translate_keys(missing_values, columns);
        py::list removed;
        for (py::handle p : removed_columns) removed.append(columns[p]);
        removed_columns = removed;
    }

    X.attr("drop")(py::arg("columns") = removed_columns, py::arg("inplace") = true);
    // Filling comes before coding, so a replacement value can match a stored category.
    if (py::len(missing_values) > 0)
        X.attr("fillna")(py::arg("value") = missing_values, py::arg("inplace") = true);

    py::list one_hot, others;
    for (py::handle c : ohe_used_categories)
        if (!contains(removed_columns, c)) one_hot.append(c);
    for (py::handle c : X.attr("columns"))
        if (!contains(removed_columns, c) && !contains(ohe_used_categories, c)) others.append(c);

    // Codes of every one-hot column first (converting the frame's columns in
    // order), then the indicator block.
    const bool as_str = truthy(categories_as_str);
    // Converted columns are written back just into the caller's own frame. A copy or a frame built
    // from an array is discarded, and the result takes no one-hot column from it.
    const bool write_back = !copied && !was_array;
    std::vector<py::array_t<std::int32_t>> codes;
    std::vector<py::ssize_t> widths;
    py::list names;
    for (py::handle c : one_hot) {
        const py::object col = py::reinterpret_borrow<py::object>(c);
        const py::object used = ohe_used_categories[col];
        codes.push_back(column_codes(X, col, used, as_str, write_back));
        py::ssize_t k = 0;
        const py::str prefix = py::str(col) + py::str("_");
        // Names follow category order, so the name at offset + code describes that code's
        // indicator column, for example "color_red".
        for (py::handle cat : used) {
            names.append(prefix + py::str(cat));
            ++k;
        }
        widths.push_back(k);
    }

    const py::ssize_t n_rows = py::len(X.attr("index"));
    const py::ssize_t n_dummies = py::len(names);
    // Each indicator column is one contiguous run of `n_rows` cells; the block is transposed when
    // the frame is built.
    py::array_t<bool> block =
        np.attr("zeros")(py::make_tuple(n_dummies, n_rows), py::arg("dtype") = "bool");
    {
        bool *out = block.mutable_data();
        std::vector<const std::int32_t *> data;
        for (auto &c : codes) data.push_back(c.data());
        py::gil_scoped_release nogil;
        py::ssize_t offset = 0;
        for (std::size_t j = 0; j < data.size(); ++j) {
            const std::int32_t *cj = data[j];
            const py::ssize_t k = widths[j];
            for (py::ssize_t r = 0; r < n_rows; ++r) {
                const std::int32_t code = cj[r];
                // A code of -1 leaves the row False in this column's whole group. With widths 3
                // and 2 and four rows, code 1 of the second column in row 2 sets cell (3 + 1) * 4
                // + 2 = 18.
                if (code >= 0 && code < k) out[(offset + code) * n_rows + r] = true;
            }
            offset += k;
        }
    }

    // The indicators reuse X's index, so the concatenation below lines both parts up row by row.
    py::object dummies = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = X.attr("index"),
                                              py::arg("columns") = names, py::arg("copy") = false);
    py::object rest = X[others];
    return pd.attr("concat")(py::make_tuple(dummies, rest), py::arg("axis") = 1,
                             py::arg("copy") = false);
}

TESSARYN_FUNCTIONS {
    m.def(
        "preprocess_data_ohe(X, *, ohe_used_categories: dict, te_used_categories: dict, "
        "missing_values: dict, "
        "removed_columns: list, categories_as_str=True, columns_given_as_index=False, copy=False)",
        "One-hot layout of a frame (or 2-D array) from stored categories: removed columns\n"
        "dropped, missing values filled, each one-hot column restricted to its used\n"
        "categories (other values become the infrequent label) and expanded into one\n"
        "indicator column per category; then the other columns in frame order.  A frame\n"
        "is changed in place unless `copy` is true.",
        preprocess_data_ohe);
}

}  // namespace

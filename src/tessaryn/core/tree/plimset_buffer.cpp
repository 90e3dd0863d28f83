// ChunkLayer: maintenance of buffered and stored rows after a build.
//
//   update_buffer        new targets and feature rows for buffered rows
//   rebuild              chunk nodes rebuilt from stored or buffered rows
//   filter_out_samples   the indices a caller's test selects, chunk by chunk
//
// update_buffer checks every shape and converts every value before it
// writes anything, and never writes into memory the caller handed in: the
// first write into such an array copies it into the layer's own memory,
// later writes go in place.  Matching indices to buffered rows and the row
// writes run in C++ over the NumPy buffers.
#include "plimset_internal.hpp"

#include "tessaryn/hash.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::plimset;

namespace {

bool numeric_index(const py::array &a) {
    if (a.ndim() != 1) return false;
    const char k = a.dtype().kind();
    if (k == 'b' || k == 'i' || k == 'u') return true;
    return k == 'f' && (a.dtype().itemsize() == 4 || a.dtype().itemsize() == 8);
}

// For every row of `rows_ind`: the last position of its value in `keys`,
// or -1.  Values compare as numbers (1 matches 1.0; NaN matches nothing).
template <typename R, typename K>
void match_kernel(const R *rows_ind, std::size_t n_rows, const K *keys, std::size_t n_keys,
                  std::int64_t *out) {
    constexpr bool float_mode = std::is_floating_point_v<R> || std::is_floating_point_v<K>;
    constexpr bool mixed_sign = !float_mode && (std::is_signed_v<R> != std::is_signed_v<K>);
    auto key_of = [](auto v, std::uint64_t &k) -> bool {
        using V = decltype(v);
        if constexpr (float_mode) {
            const double d = static_cast<double>(v);
            if (std::isnan(d)) return false;
            k = hash::bits_key(d);
        } else if constexpr (std::is_signed_v<V>) {
            if (mixed_sign && v < 0) return false;  // no unsigned value equals it
            k = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        } else {
            k = static_cast<std::uint64_t>(v);
        }
        return true;
    };
    hash::OpenMap map(n_keys);
    std::uint64_t k;
    for (std::size_t j = 0; j < n_keys; ++j)
        if (key_of(keys[j], k)) map.assign(k, static_cast<std::int64_t>(j));
    for (std::size_t i = 0; i < n_rows; ++i) out[i] = key_of(rows_ind[i], k) ? map.find(k) : -1;
}

// Position in `keys` matched by every entry of `rows_ind` (-1: none).
py::array_t<std::int64_t> match_positions(const py::object &rows_ind, const py::object &keys) {
    py::object np = mattr("np");
    py::array r = np.attr("asarray")(rows_ind);
    py::array k = np.attr("ravel")(np.attr("asarray")(keys));
    const std::size_t n_rows = static_cast<std::size_t>(r.ndim() == 0 ? 1 : r.shape(0));
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n_rows));
    std::int64_t *o = out.mutable_data();
    if (numeric_index(r) && numeric_index(k)) {
        dispatch_pair_nogil(r, k, DT_ALL, [&](auto rp, std::size_t, auto kp, std::size_t nk) {
            match_kernel(rp, n_rows, kp, nk, o);
        });
        return out;
    }
    // Texts, objects, dates: the values' own hash and equality.
    py::dict last;
    py::list key_values = k.attr("tolist")();
    for (std::size_t j = 0; j < key_values.size(); ++j) last[key_values[j]] = py::int_(j);
    py::list row_values = r.attr("ravel")().attr("tolist")();
    for (std::size_t i = 0; i < n_rows; ++i) {
        PyObject *hit = PyDict_GetItemWithError(last.ptr(), row_values[i].ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        o[i] = hit ? PyLong_AsLongLong(hit) : -1;
    }
    return out;
}

std::string shape_text(const py::array &a) { return py::str(a.attr("shape")).cast<std::string>(); }

// The new values of one field, checked against the buffered field and
// converted to its dtype: one row per entry of `src`, in that order.
py::array prepare_values(const char *name, const py::object &given, const py::array &held,
                         std::size_t expected, const py::array_t<std::int64_t> &src) {
    py::object np = mattr("np");
    py::array values = np.attr("asarray")(given);
    bool fits = values.ndim() == held.ndim() && values.ndim() > 0;
    for (py::ssize_t d = 1; fits && d < held.ndim(); ++d) fits = values.shape(d) == held.shape(d);
    if (!fits)
        raise(PyExc_ValueError, std::string(name) + " of shape " + shape_text(values) +
                                    " does not fit the buffered " + name + " of shape " +
                                    shape_text(held));
    if (static_cast<std::size_t>(values.shape(0)) != expected)
        raise(PyExc_ValueError, std::string(name) + " holds " + std::to_string(values.shape(0)) +
                                    " rows for " + std::to_string(expected) + " indices");
    py::object taken = values[src];
    return taken.attr("astype")(held.dtype(), py::arg("copy") = false);
}

// held[rows[k]] = values[k] for every k.
void write_rows(const py::array &held, const py::array_t<std::int64_t> &rows,
                const py::array &values) {
    const bool plain = !truthy(held.dtype().attr("hasobject"));
    const bool c_order =
        (held.flags() & py::array::c_style) && (values.flags() & py::array::c_style);
    if (!plain || !c_order || !rich_compare(held.dtype(), values.dtype(), Py_EQ)) {
        if (PyObject_SetItem(held.ptr(), rows.ptr(), values.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    std::size_t row_bytes = static_cast<std::size_t>(held.itemsize());
    for (py::ssize_t d = 1; d < held.ndim(); ++d)
        row_bytes *= static_cast<std::size_t>(held.shape(d));
    char *dst = static_cast<char *>(py::array(held).mutable_data());
    const char *src = static_cast<const char *>(values.data());
    const std::int64_t *r = rows.data();
    const std::size_t n = static_cast<std::size_t>(rows.size());
    const std::int64_t n_held = static_cast<std::int64_t>(held.shape(0));
    for (std::size_t k = 0; k < n; ++k)
        if (r[k] < 0 || r[k] >= n_held)
            raise(PyExc_IndexError, "row " + std::to_string(r[k]) + " is outside the " +
                                        std::to_string(n_held) + " buffered rows");
    py::gil_scoped_release nogil;
    for (std::size_t k = 0; k < n; ++k)
        std::memcpy(dst + static_cast<std::size_t>(r[k]) * row_bytes, src + k * row_bytes,
                    row_bytes);
}

void layer_update_buffer(py::object self, py::object indices, py::object X_new, py::object y_new) {
    if (!truthy(self.attr("has_buffer")())) return;
    py::object np = mattr("np");
    py::object buffer = self.attr("buffer");
    // Converted once: the rows matched and the row count checked below come
    // from the same array (an object's len() need not agree with its values).
    py::object buffer_ind = np.attr("asarray")(field_at(buffer, IND));

    // Which buffered rows change, and where each one's new values are.
    py::array_t<std::int64_t> rows, src;
    std::size_t expected;
    py::object aligner = mattr("align_arrays_by_key");
    if (!aligner.is_none()) {
        py::object result =
            aligner(py::make_tuple(buffer_ind), py::make_tuple(indices, X_new, y_new));
        py::list aligned = unpack(result, 2)[1];
        aligned = unpack(aligned, 3);
        indices = aligned[0];
        X_new = aligned[1];
        y_new = aligned[2];
        rows = np.attr("flatnonzero")(
                     np.attr("greater_equal")(match_positions(buffer_ind, indices), 0))
                   .attr("astype")(np.attr("int64"));
        expected = static_cast<std::size_t>(rows.size());
        src = np.attr("arange")(expected, py::arg("dtype") = np.attr("int64"));
    } else {
        py::array_t<std::int64_t> pos = match_positions(buffer_ind, indices);
        rows = np.attr("flatnonzero")(np.attr("greater_equal")(pos, 0))
                   .attr("astype")(np.attr("int64"));
        src = py::object(pos[rows]);
        expected = length(np.attr("ravel")(np.attr("asarray")(indices)));
    }

    // Everything is checked and converted before the first write.
    // (py::array default-constructs to an empty array, so presence is kept apart.)
    const bool with_y = !y_new.is_none(), with_X = !X_new.is_none();
    py::object y_held = field_at(buffer, Y);
    py::array y_values, x_values, y_array, x_array;
    if (with_y) {
        if (y_held.is_none())
            raise(PyExc_TypeError, "The buffered rows have no targets: y cannot be updated");
        y_array = np.attr("asarray")(y_held);
        y_values = prepare_values("y", y_new, y_array, expected, src);
    }
    if (with_X) {
        x_array = np.attr("asarray")(field_at(buffer, X));
        x_values = prepare_values("X", X_new, x_array, expected, src);
    }
    if (rows.size() == 0) return;
    // Rows are addressed by their position in the buffer's indices: every
    // field written must have exactly one row per index.
    const std::size_t n_ind = length(buffer_ind);
    auto check_rows = [n_ind](const char *name, const py::array &held) {
        if (held.ndim() == 0 || static_cast<std::size_t>(held.shape(0)) != n_ind)
            raise(PyExc_ValueError,
                  std::string("The buffered ") + name + " has " +
                      (held.ndim() ? std::to_string(held.shape(0)) : std::string("no")) +
                      " rows for " + std::to_string(n_ind) + " indices");
    };
    if (with_y) check_rows("y", y_array);
    if (with_X) check_rows("X", x_array);

    py::list fields = fields_of(buffer);
    bool replaced = false;
    auto write = [&](std::size_t field, py::array held, const py::array &values) {
        if (!is_layer_owned(held) || !held.writeable()) {
            held = owned_copy(held);
            fields[field] = held;
            replaced = true;
        }
        write_rows(held, rows, values);
    };
    if (with_y) write(Y, y_array, y_values);
    if (with_X) write(X, x_array, x_values);
    if (replaced) self.attr("buffer") = make_dataset(fields);
}

py::object layer_rebuild(py::object self, py::list chunk_ids) {
    auto position = std::make_shared<std::size_t>(0);
    return make_lazy_iterator([self, chunk_ids, position]() -> py::object {
        if (*position >= chunk_ids.size()) return py::object();
        py::object chunk_id = chunk_ids[(*position)++];
        py::object dset;
        if (rich_compare(chunk_id, mattr("BUFFER_NODE_ID"), Py_EQ)) {
            dset = self.attr("get_buffer")();
            if (dset.is_none()) raise(PyExc_ValueError, "The buffer holds no rows to rebuild");
        } else {
            py::list nodes;
            nodes.append(chunk_id);
            dset = self.attr("data_manager").attr("get_by_nodes")(nodes);
        }
        return self.attr("_rebuild_node")(dset, chunk_id);
    });
}

// The buffered rows to test: without removed rows, unless the data manager
// keeps no rows at all (then nothing is removed either).
py::object buffer_for_filter(const py::object &self) {
    try {
        return self.attr("get_buffer")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return self.attr("buffer");
}

py::object layer_filter_out_samples(py::object self, py::object filter_function,
                                    py::object node_ids, py::object with_buffer) {
    py::object np = mattr("np");
    py::list selected;
    py::object index_dtype;
    auto test = [&](const py::object &dset) {
        py::object ind = field_at(dset, IND);
        if (!index_dtype && py::hasattr(ind, "dtype")) index_dtype = ind.attr("dtype");
        py::object found =
            filter_function(ind, field_at(dset, X), field_at(dset, Y), field_at(dset, PROPS));
        if (length(found) > 0) selected.append(np.attr("asarray")(found));
    };
    py::object dm = self.attr("data_manager");
    for (py::handle node_id : node_ids) {
        py::list nodes;
        nodes.append(node_id);
        test(dm.attr("get_by_nodes")(nodes, py::arg("with_props") = true));
    }
    if (truthy(with_buffer) && truthy(self.attr("has_buffer")())) {
        py::object dset = buffer_for_filter(self);
        if (!dset.is_none() && length(field_at(dset, X)) > 0) test(dset);
    }
    if (selected.size() == 0)
        return np.attr("array")(py::list(),
                                py::arg("dtype") = index_dtype ? index_dtype : np.attr("float64"));
    if (selected.size() == 1) return selected[0];
    try {
        return np.attr("concatenate")(selected);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    // Index types without a common NumPy type: kept as objects.
    py::list as_objects;
    for (py::handle part : selected) as_objects.append(part.attr("astype")("object"));
    return np.attr("concatenate")(as_objects);
}

TESSARYN_MEMBERS(ChunkLayer) {
    c.method("update_buffer(self, indices, X=None, y=None)",
             "Write new feature rows `X` and targets `y` (one per entry of `indices`) into the\n"
             "buffered rows of those indices.  Shapes are checked before anything is written;\n"
             "arrays the caller handed in are copied before their first change.",
             layer_update_buffer);
    c.method("rebuild(self, chunk_ids: list)",
             "A lazy sequence of chunk nodes rebuilt from the stored rows of each chunk id\n"
             "(the buffered rows, without removed ones, for the buffer's id).",
             layer_rebuild);
    c.method("filter_out_samples(self, filter_function, node_ids, with_buffer=True)",
             "The indices that `filter_function(ind, X, y, props)` selects from the stored rows\n"
             "of every node of `node_ids` and, with `with_buffer`, from the buffered rows that\n"
             "are not removed; one array in the chunks' index dtype.",
             layer_filter_out_samples);
}

}  // namespace

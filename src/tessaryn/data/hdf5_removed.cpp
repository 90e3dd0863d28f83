// DataManagerHDF5: the removed rows' list.  `removed_cache` holds the
// removed index values in removal order, written through to /T/removed
// (pandas table format: numbers or fixed-width text, never pickled).  The
// list is read from the file when it is not held and kept until the next
// clear.  Taking the removed values out of asked ones is hdf5_index.cpp's,
// through the hash set it keeps over the held list.
#include "hdf5_internal.hpp"

#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

py::object hdf_read_removed_cache(py::object self, py::object force_reload) {
    py::object held = self.attr("removed_cache");
    if (!truthy(force_reload) && !held.is_none()) return held;
    py::object np = np_mod();
    py::object os = mattr("os");
    py::object path = self.attr("db_file");
    py::object removed;
    if (path.is_none() || !truthy(os.attr("path").attr("exists")(path))) {
        // No store yet: nothing can have been removed.
        removed = np.attr("array")(py::list());
    } else {
        with_store(self, "_get_connection_pd", "r", [&](py::object store) {
            py::object key = self.attr("removed_path");
            if (contains(store, key))
                removed = stored_frame(store, key).attr("to_numpy")().attr("ravel")();
            else
                removed = np.attr("array")(py::list());
        });
    }
    self.attr("removed_cache") = removed;
    return removed;
}

void hdf_flush_removed_cache(py::object self) {
    py::object pd = mattr("pd");
    py::object removed = self.attr("removed_cache");
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::object key = self.attr("removed_path");
        const bool present = contains(store, key);
        if (removed.is_none() || length_of(removed) == 0) {
            // pandas writes no empty table: the old one must go.
            if (present) store.attr("remove")(key);
            return;
        }
        py::object frame = pd.attr("DataFrame")(as_values(removed)).attr("infer_objects")();
        // Checked before the old list is replaced: a refused write must not
        // lose it.  Text is stored as fixed-width strings, never pickled.
        py::object column = frame[py::int_(0)];
        const char kind = column.attr("dtype").attr("kind").cast<std::string>()[0];
        bool storable = std::string("biufcmM").find(kind) != std::string::npos;
        if (kind == 'O') {
            py::object inferred =
                pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = false);
            storable = rich_compare(inferred, py::str("string"), Py_EQ);
        }
        if (!storable)
            raise_fmt(PyExc_ValueError,
                      "The removed index values cannot be stored as numbers, dates or text: "
                      "values of dtype %S (%R)",
                      column.attr("dtype").ptr(),
                      py::object(column.attr("head")(3).attr("tolist")()).ptr());
        try {
            store.attr("put")(key, frame, py::arg("format") = "table", py::arg("index") = false,
                              **checksum_kwargs());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            const std::string msg =
                "The removed index values cannot be stored as numbers, dates or text: " +
                text_of(e.value());
            py::raise_from(e, PyExc_ValueError, msg.c_str());
            throw py::error_already_set();
        }
    });
}

void hdf_add_removed_to_cache(py::object self, py::object indices, py::object flush) {
    py::object current = self.attr("_read_removed_cache")();
    py::object added;
    if (current.is_none() || length_of(current) == 0)
        added = indices;
    else
        added = np_mod().attr("concatenate")(py::make_tuple(current, indices));
    self.attr("removed_cache") = added;
    // a removed index value stays taken
    keep_held_values(self, take_held_values(self), indices);
    if (!truthy(flush)) return;
    try {
        self.attr("_flush_removed_cache")();
    } catch (...) {
        // What is held must stay what the file holds.
        self.attr("removed_cache") = current;
        throw;
    }
}

void hdf_remove(py::object self, py::object indices) {
    self.attr("_add_removed_to_cache")(np_mod().attr("asarray")(indices));
}

py::object hdf_get_removed(py::object self) { return self.attr("_read_removed_cache")(); }

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_remove(self, indices)", "Mark the index values `indices` as removed.", hdf_remove);
    c.method("_get_removed(self)", "The removed index values, in removal order.", hdf_get_removed);
    c.method("_read_removed_cache(self, force_reload=False)",
             "The removed index values: the held list, else the store's (empty when\n"
             "nothing was removed).",
             hdf_read_removed_cache);
    c.method("_add_removed_to_cache(self, indices, flush=True)",
             "Append `indices` to the removed list and, with `flush`, write the list\n"
             "to the store.",
             hdf_add_removed_to_cache);
    c.method("_flush_removed_cache(self)", "Write the held removed list to the store.",
             hdf_flush_removed_cache);
}

}  // namespace

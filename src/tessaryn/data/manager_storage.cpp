// DataManagerBase: the storage front and the hooks behind it.
//
// Every public operation checks the few conditions that hold for any store
// and then calls its hook, the method of the same name with a leading
// underscore, through attribute lookup on the instance: the HDF5 and SQL
// stores (and any Python subclass) override the hooks, never the front.
// The base hooks store nothing: the data hooks raise NotImplementedError
// (no message), the others do nothing.
//
// Closing: close() records on the instance that the store was closed and
// runs _close once; the finaliser runs _close only for a manager that was
// never closed, and swallows whatever that raises.  A back end with a
// writer thread is therefore never asked to close a second time from a
// finaliser, on whatever thread or at interpreter exit that runs.
#include "manager_internal.hpp"

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// Instance attribute that records a finished close().
const char *const kClosed = "_dm_closed";

// ------------------------------------------------------------ writes

// Both writes store nothing unless the schema's save_dataset and then the
// manager's support_save are true (support_save is not read otherwise).
bool write_allowed(const py::object &self) {
    if (!truthy(schema_of(self).attr("save_dataset"))) return false;
    return truthy(self.attr("support_save"));
}

void dm_save_selected_samples(py::object self, py::object dataset, py::object indices,
                              py::object node_id) {
    if (!write_allowed(self)) return;
    self.attr("_save_selected_samples")(dataset, indices, py::arg("async_mode") = false,
                                        py::arg("node_id") = node_id);
}

void dm_save_selected_samples_async(py::object self, py::object dataset, py::object indices,
                                    py::object node_id, py::object is_buffer) {
    if (!write_allowed(self)) return;
    self.attr("_save_selected_samples")(dataset, indices, py::arg("async_mode") = true,
                                        py::arg("node_id") = node_id,
                                        py::arg("is_buffer") = is_buffer);
}

void dm_clear_buffer(py::object self) { self.attr("_clear_buffer")(); }

// ------------------------------------------------------------ removals

py::object dm_remove(py::object self, py::object indices) { return self.attr("_remove")(indices); }

void dm_remove_nodes(py::object self, py::object nodes) { self.attr("_remove_nodes")(nodes); }

py::object dm_get_removed(py::object self) { return self.attr("_get_removed")(); }

// ------------------------------------------------------------ reads

// The index values of a read as one one-dimensional array, so that every
// store sees the same request whatever the caller passed:
//   - None stays None (a store may read every row for it);
//   - an array or anything NumPy converts itself (pandas Index and Series,
//     NumPy scalars) is taken as NumPy takes it, flattened; a 1-d NumPy
//     array is handed on as it is;
//   - a text, bytes or any other value that cannot be iterated is a request
//     of that one value;
//   - any other iterable (list, tuple, set, dict and its views, iterator,
//     generator, range) is drawn once and taken as the list of its values.
// A single value gives the rows of the one-element list of it.
py::object index_request(const py::object &indices) {
    if (indices.is_none()) return indices;
    py::object np = mattr("np");
    py::object arr;
    PyObject *o = indices.ptr();
    if (py::isinstance(indices, np.attr("ndarray")) || py::hasattr(indices, "__array__")) {
        arr = np.attr("asarray")(indices);
    } else if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        py::list one;
        one.append(indices);
        arr = np.attr("asarray")(one);
    } else {
        PyObject *it = PyObject_GetIter(o);
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            py::list one;
            one.append(indices);
            arr = np.attr("asarray")(one);
        } else {
            py::object iter = py::reinterpret_steal<py::object>(it);
            arr = np.attr("asarray")(
                (PyList_Check(o) || PyTuple_Check(o)) ? indices : py::object(py::list(iter)));
        }
    }
    const int ndim = arr.attr("ndim").cast<int>();
    if (ndim == 1) return arr;
    return arr.attr("reshape")(-1);
}

py::object dm_get_by_index(py::object self, py::object indices, py::object as_df,
                           py::object with_props, py::object with_removed) {
    indices = index_request(indices);
    return self.attr("_get_by_index")(indices, py::arg("as_df") = as_df,
                                      py::arg("with_props") = with_props,
                                      py::arg("with_removed") = with_removed);
}

py::object dm_get_by_nodes(py::object self, py::object nodes, py::object as_df,
                           py::object with_props, py::object with_removed) {
    return self.attr("_get_by_nodes")(nodes, py::arg("as_df") = as_df,
                                      py::arg("with_props") = with_props,
                                      py::arg("with_removed") = with_removed);
}

// The values of `indices` (each once) that the store does not hold; removed
// rows count as held.  A store that keeps no rows, or that has not taken a
// row yet (its hook answers None), has nothing to hold them against: none
// are named.  A manager handed to a load is used as it is, however empty.
py::object dm_unknown_indices(py::object self, py::object indices) {
    py::object pd = mattr("pd");
    py::object asked = pd.attr("unique")(mattr("np").attr("asarray")(indices).attr("ravel")());
    py::object none_unknown = asked[py::slice(0, 0, 1)];
    if (!write_allowed(self) || py::len(asked) == 0) return none_unknown;
    py::object held = self.attr("_held_indices")(asked);
    if (held.is_none()) return none_unknown;
    py::object known = pd.attr("Index")(asked).attr("isin")(held);
    return asked[mattr("np").attr("logical_not")(known)];
}

// Any store can answer from its rows; the stores answer from their index.
py::object hook_held_indices(py::object self, py::object indices) {
    return self.attr("_get_by_index")(indices, py::arg("with_removed") = true).attr("ind");
}

py::object dm_get_orig_by_index(py::object self, py::object idxs, py::object with_index) {
    if (!truthy(schema_of(self).attr("save_orig")))
        raise(PyExc_ValueError, "self.schema.save_orig should be True to use get_orig_by_index()");
    idxs = index_request(idxs);
    return self.attr("_get_orig_by_index")(idxs, py::arg("with_index") = with_index);
}

// ------------------------------------------------------------ parameters and persistence

py::object dm_get_schema(py::object self) { return schema_of(self); }

py::object dm_get_params(py::object self) {
    py::object results = schema_of(self).attr("to_dict")();
    // The hook extends `results` in place; what it returns is not used.
    self.attr("_get_params")(results);
    return results;
}

py::object dm_save(py::object self, py::object save_dir) {
    // The store saves first, so entries it sets while saving are reported.
    self.attr("_save")(save_dir);
    return self.attr("get_params")();
}

void dm_close(py::object self) {
    // Closed once: a second close(), and the finaliser, leave the store alone.
    py::object closed = py::getattr(self, kClosed, py::none());
    if (truthy(closed)) return;
    self.attr(kClosed) = py::bool_(true);
    self.attr("_close")();
}

void dm_commit(py::object self) { self.attr("_commit")(); }

void dm_noop(py::object) {}

py::object dm_load(py::object cls, py::object schema, py::object working_directory,
                   py::object load_dir) {
    return cls.attr("_load")(schema, working_directory, load_dir);
}

// ------------------------------------------------------------ hooks

[[noreturn]] void not_implemented() { raise_none(PyExc_NotImplementedError); }

void hook_read_data(py::object, py::object) { not_implemented(); }
void hook_save_selected_samples(py::object, py::object, py::object, py::object, py::object,
                                py::object) {
    not_implemented();
}
void hook_replace(py::object, py::object, py::object, py::object) { not_implemented(); }
void hook_one(py::object, py::object) { not_implemented(); }
void hook_none(py::object) { not_implemented(); }
void hook_get(py::object, py::object, py::object, py::object, py::object) { not_implemented(); }
void hook_get_orig_by_index(py::object, py::object, py::object) { not_implemented(); }
void hook_get_params(py::object, py::object) {}
void hook_save(py::object, py::object) {}

py::object hook_load(py::object cls, py::object schema, py::object working_directory,
                     py::object /*load_dir*/) {
    return cls(schema, py::arg("working_directory") = working_directory);
}

// The finaliser: never raises, whatever _close does and wherever it runs.
void dm_del(py::object self) {
    try {
        py::object closed = py::getattr(self, kClosed, py::none());
        if (truthy(closed)) return;
        self.attr("_close")();
    } catch (py::error_already_set &e) {
        e.restore();
        PyErr_Clear();
    } catch (...) {
        PyErr_Clear();
    }
}

// Writes and removals.
TESSARYN_MEMBERS(DataManagerBase) {
    c.method("save_selected_samples(self, dataset, indices, node_id=None)",
             "Store rows of a dataset for a tree node and wait until they are written.\n"
             "\n"
             "Nothing is stored when the schema's `save_dataset` is false or the manager\n"
             "keeps no rows (`DataManagerMem`).\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "dataset : Dataset\n"
             "    The processed rows (index values, features, target, ...).\n"
             "indices : array-like of int or None\n"
             "    Positions of the rows of `dataset` to store; None stores every row.\n"
             "node_id : str, default None\n"
             "    The tree node the rows belong to.",
             dm_save_selected_samples);
    c.method("save_selected_samples_async(self, dataset, indices, node_id=None, is_buffer=False)",
             "Store rows of a dataset for a tree node, possibly in the background.\n"
             "\n"
             "As `save_selected_samples`, but the store may defer the write until\n"
             "`commit()`, which also raises a failed background write.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "dataset : Dataset\n"
             "    The processed rows (index values, features, target, ...).\n"
             "indices : array-like of int or None\n"
             "    Positions of the rows of `dataset` to store; None stores every row.\n"
             "node_id : str, default None\n"
             "    The tree node the rows belong to.\n"
             "is_buffer : bool, default False\n"
             "    Whether the rows are those of the buffer node (the rows a build has not\n"
             "    yet placed in a leaf).",
             dm_save_selected_samples_async);
    c.method("clear_buffer(self)", "Drop the stored rows of the buffer node.", dm_clear_buffer);
    c.method("remove(self, indices)",
             "Mark samples as removed: later reads leave them out.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "indices : array-like\n"
             "    Index values of the samples to remove.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_remove);
    c.method("remove_nodes(self, nodes)",
             "Delete the stored rows of tree nodes.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "nodes : list of str\n"
             "    Ids of the nodes whose rows are deleted.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_remove_nodes);
    c.method("get_removed(self)", "Index values of the removed samples.", dm_get_removed);
}

// Reads.
TESSARYN_MEMBERS(DataManagerBase) {
    c.method("get_by_index(self, indices, as_df=False, with_props=False, with_removed=False)",
             "Read stored rows by their index values.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "indices : iterable or None\n"
             "    Index values of the rows to read: any iterable (list, tuple, set, dict\n"
             "    view, iterator, generator, NumPy array, pandas Index or Series), drawn\n"
             "    once; a text or any other single value reads that one value.  None\n"
             "    reads every row on a store that supports it (the SQL stores).\n"
             "as_df : bool, default False\n"
             "    Return a data frame instead of a `Dataset`.\n"
             "with_props : bool, default False\n"
             "    Include the property columns.\n"
             "with_removed : bool, default False\n"
             "    Include rows marked as removed.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "Dataset or pandas.DataFrame\n"
             "    The rows found.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_get_by_index);
    c.method("get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False)",
             "Read the stored rows of tree nodes.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "nodes : list of str\n"
             "    Ids of the nodes whose rows are read.\n"
             "as_df : bool, default False\n"
             "    Return a data frame instead of a `Dataset`.\n"
             "with_props : bool, default False\n"
             "    Include the property columns.\n"
             "with_removed : bool, default False\n"
             "    Include rows marked as removed.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "Dataset or pandas.DataFrame\n"
             "    The rows of the nodes.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_get_by_nodes);
    c.method("get_orig_by_index(self, idxs, with_index=False)",
             "Read the original (unprocessed) rows by their index values.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "idxs : iterable or None\n"
             "    Index values of the rows to read, taken as by `get_by_index`.\n"
             "with_index : bool, default False\n"
             "    Include the index values with the rows.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "tuple or pandas.DataFrame\n"
             "    The original rows as the store keeps them.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When the schema does not keep original rows (set `save_orig=True` in\n"
             "    the data parameters before building).",
             dm_get_orig_by_index);
    c.method("_unknown_indices(self, indices)",
             "The values of `indices`, each once, that the store does not hold (removed\n"
             "rows count as held); none when the store keeps no rows or has not taken\n"
             "one yet.",
             dm_unknown_indices);
}

// Parameters and persistence.
TESSARYN_MEMBERS(DataManagerBase) {
    c.method("get_schema(self)", "The manager's schema object.", dm_get_schema);
    c.method("get_params(self)", "The schema's parameters as a dictionary, extended by the store.",
             dm_get_params);
    c.method("save(self, save_dir)",
             "Save the store into a folder.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "save_dir : str or path-like\n"
             "    The folder to save into.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    The manager's parameters (see `get_params`), as needed by `load`.",
             dm_save);
    c.method("close(self)",
             "End the use of the store.  The store is closed once: a second call does\n"
             "nothing.",
             dm_close);
    c.method("commit(self)",
             "Wait until every write so far is stored; a failed background write is\n"
             "raised here.",
             dm_commit);
    c.method("_commit(self)", nullptr, dm_noop);
    c.class_method("load(cls, schema, *, working_directory=None, load_dir=None)",
                   "Create a manager of this class from a saved store.\n"
                   "\n"
                   "Parameters\n"
                   "----------\n"
                   "schema : DMSchema or dict\n"
                   "    The saved schema (the `save` result's parameters).\n"
                   "working_directory : str or path-like, default None\n"
                   "    The folder the new manager works in.\n"
                   "load_dir : str or path-like, default None\n"
                   "    The folder the store was saved into.\n"
                   "\n"
                   "Returns\n"
                   "-------\n"
                   "DataManagerBase\n"
                   "    A new manager of this class with its store rebuilt.",
                   dm_load);
}

// The hooks, overridden by the stores.
TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_read_data(self, chunk_size)", nullptr, hook_read_data);
    c.method(
        "_save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, "
        "is_buffer=False)",
        nullptr, hook_save_selected_samples);
    c.method("_replace(self, indices, X, y=None)", nullptr, hook_replace);
    c.method("_remove(self, indices)", nullptr, hook_one);
    c.method("_remove_nodes(self, nodes)", nullptr, hook_one);
    c.method("_get_removed(self)", nullptr, hook_none);
    c.method("_get_by_index(self, indices, as_df=False, with_props=False, with_removed=False)",
             nullptr, hook_get);
    c.method("_get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False)",
             nullptr, hook_get);
    c.method("_get_orig_by_index(self, indices, with_index=False)", nullptr,
             hook_get_orig_by_index);
    c.method("_held_indices(self, indices)", nullptr, hook_held_indices);
    c.method("_get_params(self, results)", nullptr, hook_get_params);
    c.method("_save(self, save_dir)", nullptr, hook_save);
    c.method("_clear_buffer(self)", nullptr, dm_noop);
    c.class_method("_load(cls, schema, working_directory, load_dir)", nullptr, hook_load);
    c.abstract_method("_prepare_schema(self)",
                      "Set up the store from the completed schema (first data).", dm_noop);
    c.method("_close(self)", nullptr, dm_noop);
    c.method("__del__(self)", nullptr, dm_del);
}

}  // namespace

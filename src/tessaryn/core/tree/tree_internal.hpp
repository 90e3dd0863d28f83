// What the source files of tessaryn.core.tree.tree share.
//
// The module is one extension module over several files: tree.cpp holds
// its only init (imports, constants, the assembly of TreeOptimizedFor,
// Node and CoresetTree); every other file keeps its bodies in an anonymous
// namespace and registers its members next to them (TESSARYN_MEMBERS).
//   tree_node.cpp         Node and TreeOptimizedFor
//   tree_construct.cpp    CoresetTree.__init__
//   tree_params.cpp       settings, properties and the parameter dictionary
//   tree_addressing.cpp   node addressing and represented counts
//   tree_sizing.cpp       coreset size rule and index mapping
//   tree_build.cpp        build, partial build, leaves, buffer node, finish
//   tree_build_recovery.cpp  the store around a build, recovery from a failed one
//   tree_settings.cpp     the settings record of a build, chunk and coreset sizes
//   tree_coreset.cpp      node coresets, node models, statistics, node cache
//   tree_growth.cpp       fathers and tree growth, reading node rows
//   tree_export.cpp       tree data export and import
//   tree_navigation.cpp   parents, children, node lookup, level queries
//   tree_walk.cpp         the walk, orphans, buffer, heads
//   tree_text.cpp         text primitives, to_string and print
//   tree_sequential.cpp   sequence-order checks
//   tree_sequence.cpp     sequence ranges
//   tree_extract.cpp      get_coreset
//   tree_graph.cpp        graph primitives of the plot
//   tree_plot.cpp         plot and safe_plot
//   tree_explain.cpp      explanation along the tree
//   tree_chunk_data.cpp   chunk data of nodes, memory-sized samples
//   tree_cleaning.cpp     cleaning samples and seen marks
//   tree_cleaning_keys.cpp  exact matching of values, importance of cleaning samples
//   tree_prune.cpp        node removal, father repair, pruning, resolution
//   tree_samples.cpp      sample removal and updates, marking, leaves, random samples
//   tree_resample.cpp     re-sampling dirty nodes, node update, leaf rebuild
//
// tree.cpp keeps the full member table of CoresetTree in declaration order.
// A file that adds members only registers them: build_in_table_order puts
// every registered member in its table place.
#pragma once

#include "tessaryn/build.hpp"
#include "tessaryn/common.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessaryn::tree {

namespace py = pybind11;

// A new random identifier: 32 lower-case hexadecimal digits of a UUID4.
inline py::object new_hex_id() { return mattr("uuid4")().attr("hex"); }

// A new empty NumPy array of `dtype` (a NumPy type name: "int64", "intp",
// ...); of NumPy's default type (floating) without one.
inline py::object empty_array(const char *dtype = nullptr) {
    py::object np = mattr("np");
    if (!dtype) return np.attr("array")(py::list());
    return np.attr("array")(py::list(), py::arg("dtype") = np.attr(dtype));
}

// The leaf factor as a count, for building: a value below 2 never completes
// a group (and 0 would divide by zero), so it is refused.
inline std::size_t leaf_factor_of(const py::object &self) {
    py::object lf = self.attr("leaf_factor");
    if (!PyLong_Check(lf.ptr()) || PyBool_Check(lf.ptr()) || rich_compare(lf, py::int_(2), Py_LT) ||
        rich_compare(lf, py::int_(1 << 30), Py_GT))
        raise_fmt(PyExc_ValueError, "leaf_factor must be a whole number of at least 2, got %R",
                  lf.ptr());
    return lf.cast<std::size_t>();
}

// The coreset size of a leaf or of the buffer node of `rows` rows: the
// tree's size, capped as `_compose_coreset_size` caps it.  The warning of a
// capped size comes only for a size the user gave, and says which node it
// applies to; a subclass's own `_compose_coreset_size` is the one that runs.
py::object node_coreset_size(const py::object &self, std::size_t rows, bool buffer);
// Whether the tree's coreset size is one the user gave (not one it computed).
bool coreset_size_given(const py::object &self);

// The rows the store read (`fields`, a Dataset) at the index values
// `sel_idxs`, put in the order of the requested values `orig_idxs` by
// `expand_and_select`, as a Dataset.  Features that come back without rows
// keep their column count, so an empty read still has the data's width.
py::object rows_in_request_order(const py::tuple &fields, const py::object &sel_idxs,
                                 const py::object &orig_idxs);

// Exact matching of values for the cleaning samples (tree_cleaning_keys.cpp).
// `o` as a flat NumPy array, converted by NumPy's own rules.
py::array flat(const py::handle &o);
// mask[i]: values[i] occurs in `test` (inverted with `invert`).
py::array_t<bool> member_mask(const py::handle &values, const py::handle &test,
                              bool invert = false);
// For every entry of `query`, the last position of `keys` holding the same
// value, or -1.
std::vector<std::int64_t> positions_of(const py::handle &keys, const py::handle &query);
// Within each class of `targets` (missing and infinite targets left out),
// every sensitivity over the class's largest one; 0 where that is not above
// 0 (or not a number) and for rows without a usable class.
py::object normalize_importance(const py::object &targets, const py::object &sensitivities);

// len(o), raising as len() does.
inline std::size_t length(const py::handle &o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// Run `body` holding the tree's build lock (tessaryn.common.tree_lock):
// one build at a time per tree; a second build, and a read that must not
// see a build half-way, wait for the running one to end.  Re-entrant in the
// thread that holds it.  Worker tasks of a parallel build never take it.
template <typename F>
void with_tree_lock(const py::object &self, F &&body) {
    py::object lock = py::module_::import("tessaryn.common").attr("tree_lock")(self);
    with_block(lock, std::function<void()>(std::forward<F>(body)));
}

// A store that keeps no rows (DataManagerMem) refuses every read and write
// of rows without a word: inside `body`, such a refusal is raised again
// with a message that says why.
void explain_rows_kept_nowhere(const py::object &self, py::error_already_set &e);
template <typename F>
void with_rows_explained(const py::object &self, F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        explain_rows_kept_nowhere(self, e);
        throw;
    }
}

// Usage-report attribute.  The reporting function is read from this module
// when it binds one, else from the package utilities; without either the
// attribute goes nowhere.
inline void telemetry(const std::string &key, const py::object &value) {
    py::object f = py::getattr(this_module(), "add_telemetry_attribute", py::none());
    if (f.is_none())
        f = py::getattr(py::module_::import("tessaryn.utils"), "add_telemetry_attribute",
                        py::none());
    if (f.is_none()) return;
    f(py::str(key), value);
}

// The tree's levels as a new list (empty while the tree has none).
inline py::list levels_of(const py::object &self) {
    py::object levels = self.attr("tree");
    if (levels.is_none()) return py::list();
    return py::list(levels);
}

// o == "text", truth-tested.
inline bool equals_text(const py::handle &o, const char *text) {
    return rich_compare(o, py::str(text), Py_EQ);
}

}  // namespace tessaryn::tree

namespace tessaryn::tree {

// One row of a member table: the member's name, and whether a later part of
// the module is still to register it.
struct TableMember {
    const char *name;
    bool to_come = false;
};

// Build class `name` with its members in the order of `table`.  A member
// that is not to come must be registered, one that is to come may be; a
// registered member that the table does not list refuses the import.
inline py::object build_in_table_order(ModuleBuilder &m, const char *name,
                                       const std::vector<TableMember> &table) {
    std::vector<std::string> order, later;
    for (const TableMember &t : table) {
        order.emplace_back(t.name);
        if (t.to_come) later.emplace_back(t.name);
    }
    return m.cls(name).order(std::move(order)).to_come(std::move(later)).build();
}

// A new dictionary with the items of dictionary `d` (py::dict(d) would
// share `d` itself).
inline py::dict dict_copy(const py::handle &d) {
    PyObject *r = PyDict_Copy(d.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
}

}  // namespace tessaryn::tree

// What the files of tessaryn.data.fennic share: distinct-value counting over
// the columns of a 2-D NumPy array, done by the kernels of
// tessaryn/fennic.hpp wherever they can read the cells.
#pragma once

#include "tessaryn/common.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessaryn::fennic_module {

namespace py = pybind11;

// A column of a 2-D array and the number of distinct values after which
// counting may stop.
struct CountTask {
    py::ssize_t column;
    std::size_t cap;
};

// Distinct-value counts of the tasks' columns of `data`, each stopped at its
// cap, as the module's `unique` would count them.  An entry is empty where
// the kernels cannot read the column (the caller then asks `unique`): `data`
// not a NumPy array, a dtype without a kernel, or object cells other than
// text, None, integers and floats.
std::vector<std::optional<std::size_t>> distinct_counts(const py::handle &data,
                                                        const std::vector<CountTask> &tasks);

// Occurrences of every distinct value of each of the `columns` of `data`, or
// nothing where the kernels cannot read a column.  Counting a column may stop
// once it has `caps[i]` distinct values (it then has that many counts or more).
std::vector<std::optional<std::vector<std::int64_t>>> value_counts(
    const py::handle &data, const std::vector<py::ssize_t> &columns,
    const std::vector<std::size_t> &caps);

// `o` as a column position of an array with `ncols` columns (negative counts
// from the end), or nothing when it is no integer or out of range.
std::optional<py::ssize_t> column_position(const py::handle &o, py::ssize_t ncols);

// Whether `o` is pandas' missing-value marker pd.NA, a missing value as None
// and NaN are.
inline bool is_pd_na(PyObject *o) {
    static PyObject *const na =
        py::object(py::module_::import("pandas").attr("NA")).release().ptr();
    return o == na;
}

}  // namespace tessaryn::fennic_module

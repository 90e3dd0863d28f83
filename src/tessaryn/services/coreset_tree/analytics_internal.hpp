// What the files of tessaryn.services.coreset_tree.analytics share: the
// process-wide generator of the draws, the text forms of Python values and
// the row hashing engine.
#pragma once
#include "tessaryn/common.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaryn::analytics_module {

namespace py = pybind11;

// ---------------------------------------------------- the generator
// One generator for the whole process, seeded from the system once; every
// draw takes its lock.  `draws_code_digits` fills `out` with integers from
// 1000 to 9999, `draw_unit` gives a double in [0, 1).
void draw_code_digits(int *out, std::size_t n);
double draw_unit();

// ---------------------------------------------------- text forms
// Append the standard text form of `v` (UTF-8): a float as repr gives it, an
// int as its digits, a str as itself, anything else as str().  Needs the GIL.
void append_text(std::string &out, const py::handle &v);

// ---------------------------------------------------- row hashes
// How the cells of a numeric matrix are adjusted before their text is
// written: NaN replaced by `replacement` (when `replace`), and in the
// columns marked in `trunc` the value truncated toward zero.
struct CellRules {
    bool replace = false;
    double replacement = 0.0;
    std::vector<char> trunc;  // one flag per column, or empty
};

// Write the MD5 hex digest of each row text of `data` into the UCS4 cells
// `out` (32 characters each, `out_stride` characters from one row's cell to
// the next).  `rows` lists the rows of `data` to hash, in output order (all
// rows when null).  `data` is a 2-D NumPy array (numeric kinds run without
// the GIL) or, on the general road, any iterable of rows of Python values.
void hash_rows(const py::handle &data, const std::vector<std::int64_t> *rows, const std::string &sep,
               const CellRules &rules, std::uint32_t *out, std::size_t out_stride);

// The numeric kinds that the GIL-free road takes.
bool numeric_road(const py::array &a);

}  // namespace tessaryn::analytics_module

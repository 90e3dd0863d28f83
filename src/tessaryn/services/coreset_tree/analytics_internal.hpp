// What the files of tessaryn.services.coreset_tree.analytics share: the
// process-wide generator of the draws, the text forms of Python values and
// the row hashing engine.
#pragma once
#include "tessaryn/common.hpp"

#include <cstdint>
#include <cstring>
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

// Where row hashes go: the UCS4 cells of a '<U' array (`stride` characters
// from one row's cell to the next), or 32 bytes a row.
struct HexSink {
    std::uint32_t *cells = nullptr;
    std::size_t stride = 0;
    char *bytes = nullptr;
    void put(std::size_t i, const char *hex) const {
        if (bytes) {
            std::memcpy(bytes + i * 32, hex, 32);
        } else {
            for (std::size_t c = 0; c < 32; ++c)
                cells[i * stride + c] = static_cast<unsigned char>(hex[c]);
        }
    }
};

// Write the MD5 hex digest of each row text of `data` into `out`.  `rows` lists the rows of `data`
// to hash, in output order (all rows when null).  `data` is a 2-D NumPy array (numeric kinds run
// without the GIL) or, on the general road, any iterable of rows of Python values.
void hash_rows(const py::handle &data, const std::vector<std::int64_t> *rows,
               const std::string &sep, const CellRules &rules, const HexSink &out);

// The numeric kinds that the GIL-free road takes.
bool numeric_road(const py::array &a);

// The table entry of `method`, method 1's when the table has none.
inline py::object method_entry(const py::object &table, const py::handle &method) {
    PyObject *e =
        PyDict_Check(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), method.ptr()) : nullptr;
    if (!e && PyErr_Occurred()) rethrow();
    if (e) return py::reinterpret_borrow<py::object>(e);
    return table[py::int_(1)];
}

}  // namespace tessaryn::analytics_module

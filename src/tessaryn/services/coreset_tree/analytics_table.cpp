// The four module functions of tessaryn.services.coreset_tree.analytics:
// sampling levels, level codes, row hashes and the masked probability table.
#include "analytics_internal.hpp"

#include "tessaryn/analytics.hpp"

#include <string>
#include <vector>

namespace {

using namespace tessaryn;
using namespace tessaryn::analytics_module;
namespace ak = tessaryn::analytics;

// Scans the thresholds in the table's own order and stops at the first one that `freq` strictly
// exceeds. With six thresholds, passing the first gives 5 and passing the third gives 3; passing
// only the last gives 0, the same as passing none. A frequency equal to a threshold does not pass
// it.
py::object get_sampling_prob(py::object freq, py::object method) {
    py::object sample_prob = method_entry(mattr("SAMPLING_METHODS"), method);
    const py::ssize_t len = py::ssize_t(py::len(sample_prob));
    py::ssize_t idx = 0;
    for (py::handle threshold : sample_prob) {
        if (rich_compare(freq, threshold, Py_GT)) return py::int_(len - idx - 1);
        ++idx;
    }
    return py::int_(0);
}

// A one-column '<U' array of `n` rows, `width` characters a cell.
py::array text_column(std::size_t n, std::size_t width) {
    // The cells are uninitialised, so the caller has to write every character of every row.
    py::object np = mattr("np");
    return np.attr("empty")(py::make_tuple(n, 1), py::str("<U" + std::to_string(width)));
}

py::object prepare_sampling_probs(py::object sampling_probs) {
    py::list items = fresh_list(sampling_probs);
    const std::size_t n = items.size();
    std::vector<int> digits(n);
    std::vector<std::string> codes(n);
    std::size_t width = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // A fresh draw per element, in order, each after the element's text.
        append_text(codes[i], items[i]);
        // Level 3 with the draw 4821 becomes "3.4821". Drawing inside the loop ties the sequence
        // of random numbers to the order of the elements.
        draw_code_digits(&digits[i], 1);
        codes[i] += '.';
        codes[i] += std::to_string(digits[i]);
        width = std::max(width, codes[i].size());
    }
    // Without this case NumPy would build a float array from the empty list; here the result keeps
    // a text dtype and its single column.
    if (n == 0) return mattr("np").attr("empty")(py::make_tuple(0, 1), py::str("<U1"));
    py::list texts;
    for (auto &c : codes) texts.append(py::str(c));
    return mattr("np").attr("array")(texts).attr("reshape")(-1, 1);
}

py::object arrange_probs(py::object data, py::object separator) {
    std::string sep;
    append_text(sep, separator);
    // Numeric arrays accepted by `numeric_road` are hashed as they are; other input is first put
    // in a list, so that counting the rows and hashing them see the same items.
    py::object rows = data;
    if (!py::isinstance<py::array>(data) || !numeric_road(py::reinterpret_borrow<py::array>(data)))
        rows = fresh_list(data);
    const std::size_t n = py::len(rows);
    // An MD5 hex digest has 32 characters, so each one fills its cell exactly.
    py::array out = text_column(n, 32);
    if (n) {
        // NumPy stores '<U' text as four bytes a character, hence the 32-bit pointer and a stride
        // of 32 units from one row to the next. The sink writes straight into the array's memory.
        auto *cells = static_cast<std::uint32_t *>(out.mutable_data());
        HexSink sink;
        sink.cells = cells;
        sink.stride = 32;
        hash_rows(rows, nullptr, sep, CellRules{}, sink);
    }
    return out;
}

// The text of a percent as the table's column names use it.
std::string percent_name(double p) {
    char buf[40];
    std::string s(buf, ak::float_text(p, buf));
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point ends the zero stripping, so zeros of the whole part survive: "10.0" becomes "10."
    // and then "10", while "2.50" becomes "2.5".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

py::object prepare_probability_data(py::object method_number) {
    py::object table = mattr("SAMPLING_METHODS");
    // A null result means either a missing key or a failed lookup, such as an unhashable key; only
    // the second leaves a Python error set. There is no fallback method here, unlike in
    // `get_sampling_prob`.
    PyObject *e = PyDict_GetItemWithError(table.ptr(), method_number.ptr());
    if (!e) {
        if (PyErr_Occurred()) rethrow();
        raise(PyExc_ValueError, "Invalid method number.");
    }
    // The lookup returns a borrowed reference, so the table entry is given its own reference while
    // it is in use.
    py::object data = py::reinterpret_borrow<py::object>(e);
    auto divide = [](double v, double r) {
        // A C++ division by zero would quietly yield infinity or NaN, so Python's error is raised
        // instead.
        if (r == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
        return v / r;
    };
    py::dict prepared;
    // The first entry supplies the percents that become columns. Each percent also fills the top
    // row with itself: 2.5 with a draw of 0.5 is stored as 0.5 and 5.0, whose product is 2.5
    // again.
    py::object first = data[py::iter(data).attr("__next__")()];
    for (py::handle percent : first) {
        const std::string p = percent_name(py::cast<double>(percent));
        const double v = py::cast<double>(py::float_(py::str(p)));
        const double r = draw_unit();
        py::list rand, prep;
        rand.append(py::float_(r));
        prep.append(py::float_(divide(v, r)));
        prepared[py::str(p + "_rand")] = rand;
        prepared[py::str(p + "_prepared")] = prep;
    }
    // Listing the table gives its thresholds, and sorting them makes the rows below the first
    // ascend whatever the table's order.
    py::list thresholds = py::reinterpret_steal<py::list>(PySequence_List(data.ptr()));
    if (!thresholds) rethrow();
    if (PyList_Sort(thresholds.ptr()) < 0) rethrow();
    for (py::handle t : thresholds) {
        py::object row = data[t];
        for (py::handle item : row.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            const std::string p = percent_name(py::cast<double>(pair[0]));
            const double r = draw_unit();
            const double v = py::cast<double>(pair[1]);
            // The lists exist only for percents of the first entry, so another percent raises
            // KeyError here. Every entry must hold the same percents, or the columns differ in
            // length and pandas refuses them.
            prepared[py::str(p + "_rand")].attr("append")(py::float_(r));
            prepared[py::str(p + "_prepared")].attr("append")(py::float_(divide(v, r)));
        }
    }
    py::object df = mattr("pd").attr("DataFrame")(prepared);
    py::list labels;
    // pandas requires exactly one label per column, so the count comes from the dictionary.
    // Columns run in pairs, the random factor before the divided value, in the first entry's
    // percent order.
    for (std::size_t i = 0; i < py::len(prepared); ++i) labels.append(py::str(""));
    df.attr("columns") = labels;
    return df;
}

TESSARYN_FUNCTIONS {
    m.def("get_sampling_prob(freq, method=1)",
          "The sampling level (0 to 5) of the frequency `freq` under the thresholds of\n"
          "sampling method `method` (method 1's when the table has no such method).",
          get_sampling_prob);
    m.def("prepare_sampling_probs(sampling_probs)",
          "Level codes: each level's text, a point and four random digits (1000 to\n"
          "9999), as a one-column array of texts.",
          prepare_sampling_probs);
    m.def("arrange_probs(data, separator='|')",
          "Row hashes: the MD5 hex digest of each row's values, as texts joined by\n"
          "`separator`, as a one-column array of texts.",
          arrange_probs);
    m.def("prepare_probability_data(method_number)",
          "The probability table of a sampling method, every value split into a\n"
          "random factor and the value divided by it; 7 rows, all column labels \"\".",
          prepare_probability_data);
}

}  // namespace

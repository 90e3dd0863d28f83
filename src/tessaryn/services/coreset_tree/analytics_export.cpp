// The estimator export of CoresetTreeServiceAnalytics: `get_estimator` and
// `save_estimator`.
//
// An export takes the service's coreset, divides every weight by the number
// of time units it stands for, keeps the rows whose frequency is above the
// method's threshold (the heaviest MAX_SAMPLES when more pass) and gives per
// kept row its row hash and level code.  Missing values are replaced and
// every column that converts to integers as a whole is truncated first.
// Numeric matrices go through all of it without the GIL (levels, hashes and
// codes written straight into the result's cells); rows of Python values get
// their texts under the GIL.
//
// Files are written to a temporary file in the target folder and renamed
// into place, so a link planted at the path is replaced, not followed, and a
// failed write leaves no partial file.  Compression runs in-process (zlib,
// gzip format).
#include "analytics_internal.hpp"

#include "tessaryn/analytics.hpp"
#include "tessaryn/arrays.hpp"
#include "tessaryn/parallel.hpp"

#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tessaryn;
using namespace tessaryn::analytics_module;
namespace ak = tessaryn::analytics;

bool is_real_number(const py::handle &v) {
    if (PyBool_Check(v.ptr())) return false;
    return py::isinstance(v, mattr("numbers").attr("Real"));
}

// The number of time units the coreset stands for.
py::object time_units(const py::object &self, py::object seq_from, py::object seq_to,
                      const py::object &num_seq) {
    if (!truthy(seq_from) && !truthy(seq_to)) return num_seq;
    py::list ends = unpack(self.attr("tree").attr("_transform_seq_params")(seq_from, seq_to), 2);
    seq_from = ends[0];
    seq_to = ends[1];
    // Every-build numbering: the builds from seq_from to seq_to, both counted.
    if (is_real_number(seq_from) && is_real_number(seq_to)) return seq_to - seq_from + py::int_(1);
    py::object granularity =
        self.attr("data_manager").attr("data_params_internal").attr("seq_granularity_");
    py::object units = mattr("pd").attr("date_range")(
        py::arg("start") = seq_from, py::arg("end") = seq_to, py::arg("freq") = granularity);
    return py::int_(py::len(units));
}

// Column-wise integer conversion of a numeric matrix, decided over every
// row as int() would meet the values in row order: a column whose first
// NaN (after the replacement) comes before any infinite value stays as it
// is; an infinite value met first ends the call, as int() does.  Rows are
// scanned in parallel blocks, each noting per column its first NaN and its
// first infinite value.
std::vector<char> numeric_truncation(const py::array &a, const CellRules &rules) {
    const std::size_t d = std::size_t(a.shape(1));
    std::vector<char> trunc(d, 0);
    if (a.dtype().kind() != 'f') return trunc;
    const std::size_t n = std::size_t(a.shape(0));
    const auto s0 = a.strides(0), s1 = a.strides(1);
    const char *base = static_cast<const char *>(a.data());
    constexpr std::size_t kRows = 65536;
    const std::size_t nblocks = (n + kRows - 1) / kRows;
    constexpr std::size_t kNone = std::size_t(-1);
    std::vector<std::size_t> first_nan(nblocks * d, kNone), first_inf(nblocks * d, kNone);
    dispatch_dtype(a.dtype(), DT_FLOAT, [&](auto tag) {
        using T = decltype(tag);
        py::gil_scoped_release nogil;
        parallel_blocks(nblocks, [&](std::size_t b) {
            std::size_t *fn = &first_nan[b * d], *fi = &first_inf[b * d];
            const std::size_t hi = std::min(n, (b + 1) * kRows);
            for (std::size_t i = b * kRows; i < hi; ++i) {
                const char *row = base + std::ptrdiff_t(i) * s0;
                for (std::size_t j = 0; j < d; ++j) {
                    T v;
                    std::memcpy(&v, row + std::ptrdiff_t(j) * s1, sizeof(T));
                    if (std::isfinite(v)) continue;
                    if (rules.replace && std::isnan(v)) v = static_cast<T>(rules.replacement);
                    if (std::isnan(v)) {
                        if (fn[j] == kNone) fn[j] = i;
                    } else if (std::isinf(v)) {
                        if (fi[j] == kNone) fi[j] = i;
                    }
                }
            }
        });
        return 0;
    });
    for (std::size_t j = 0; j < d; ++j) {
        std::size_t nan_at = kNone, inf_at = kNone;
        for (std::size_t b = 0; b < nblocks; ++b) {
            nan_at = std::min(nan_at, first_nan[b * d + j]);
            inf_at = std::min(inf_at, first_inf[b * d + j]);
        }
        if (inf_at < nan_at) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        trunc[j] = nan_at == kNone;
    }
    return trunc;
}

// The general road: an object matrix whose columns that convert to integers
// as a whole hold those integers.
py::object general_matrix(py::object X, const py::object &missing_replacement) {
    py::object np = mattr("np");
    py::object mask = mattr("pd").attr("isna")(X);
    if (truthy(mask.attr("any")())) X = np.attr("where")(mask, missing_replacement, X);
    const char kind = py::reinterpret_borrow<py::array>(X).dtype().kind();
    py::array Xo;
    if (kind == 'O') {
        Xo = X.attr("copy")();
    } else if (kind == 'U') {
        Xo = X.attr("astype")(np.attr("object_"));
    } else {
        // Each cell as the array's own scalar, so its text is the scalar's.
        Xo = np.attr("empty")(X.attr("shape"), py::arg("dtype") = np.attr("object_"));
        const py::ssize_t d = py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
        for (py::ssize_t j = 0; j < d; ++j) {
            py::object all =
                py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
            py::tuple key = py::make_tuple(all, py::int_(j));
            Xo.attr("__setitem__")(key, py::list(X[key]));
        }
    }
    // Date-times stay themselves: their integers would be written back as
    // the same date-times.  Other typed arrays keep their element type: a
    // converted column holds the integers as the array's own scalars.
    if (kind == 'M' || kind == 'm') return Xo;
    py::object scalar_type = kind == 'O' ? py::object() : py::object(X.attr("dtype").attr("type"));
    const py::ssize_t n = Xo.shape(0), d = Xo.shape(1);
    auto **cells = static_cast<PyObject **>(Xo.mutable_data());
    const auto s0 = Xo.strides(0) / py::ssize_t(sizeof(PyObject *));
    const auto s1 = Xo.strides(1) / py::ssize_t(sizeof(PyObject *));
    std::vector<PyObject *> converted(std::size_t(n), nullptr);
    for (py::ssize_t j = 0; j < d; ++j) {
        bool ok = true;
        py::ssize_t i = 0;
        for (; i < n; ++i) {
            PyObject *v = cells[i * s0 + j * s1];
            PyObject *iv = PyNumber_Long(v ? v : Py_None);
            if (iv && scalar_type) {
                PyObject *typed = PyObject_CallOneArg(scalar_type.ptr(), iv);
                Py_DECREF(iv);
                iv = typed;
            }
            if (!iv) {
                ok = false;
                break;
            }
            converted[std::size_t(i)] = iv;
        }
        if (!ok) {
            for (py::ssize_t k = 0; k < i; ++k) Py_CLEAR(converted[std::size_t(k)]);
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) rethrow();
            PyErr_Clear();
            continue;
        }
        for (py::ssize_t k = 0; k < n; ++k) {
            PyObject *&slot = cells[k * s0 + j * s1];
            Py_XDECREF(slot);
            slot = converted[std::size_t(k)];
            converted[std::size_t(k)] = nullptr;
        }
    }
    return Xo;
}

// True while the module's level, hash and code functions are its own, so
// that an export may compute them in place.
bool own_row_functions() {
    return is_original("get_sampling_prob") && is_original("arrange_probs") &&
           is_original("prepare_sampling_probs");
}

// An export, either straight in the cells of the (k, 2) '<U32' result
// array (`as_array`), or in compact form: per kept row its hash (32
// characters) and its level code (`code_len` characters of a 16-character
// slot).
struct Estimate {
    bool as_array = false;
    py::object array;
    std::size_t k = 0;
    std::vector<char> hex;
    std::vector<char> code;
    std::vector<unsigned char> code_len;
};

// The matrix the rows are hashed from: on the numeric road X itself (in
// the element type that replacing would give) with the replacement and the
// integer columns noted in `rules`; otherwise the general matrix with the
// replacement already made.
py::object cell_source(py::array &X, const py::object &missing_replacement, CellRules &rules) {
    py::object np = mattr("np");
    const bool numeric_replacement = PyLong_CheckExact(missing_replacement.ptr()) ||
                                     PyFloat_CheckExact(missing_replacement.ptr());
    if (numeric_road(X) && numeric_replacement) {
        // The element type that replacing would give (a boolean matrix with
        // -1 holds integers, an integer one with -1.5 floats), as NumPy
        // promotes the matrix and the replacement.
        py::object promoted =
            np.attr("where")(false, missing_replacement, X[py::slice(0, 0, 1)]).attr("dtype");
        if (!rich_compare(promoted, X.attr("dtype"), Py_EQ)) X = X.attr("astype")(promoted);
    }
    if (numeric_road(X) && numeric_replacement) {
        if (X.dtype().kind() == 'f') {
            rules.replace = true;
            rules.replacement = py::cast<double>(py::float_(missing_replacement));
        }
        rules.trunc = numeric_truncation(X, rules);
        return X;
    }
    return general_matrix(X, missing_replacement);
}

// The estimator rows through the module's level, hash and code functions
// (some replaced), on the kept rows as replaced and truncated.
py::object estimate_by_module_functions(const py::object &source, const CellRules &rules,
                                        const std::vector<std::int64_t> &keep,
                                        const std::vector<double> &adjusted,
                                        const py::object &method) {
    py::object np = mattr("np");
    const std::size_t k = keep.size();
    py::array_t<std::int64_t> at{static_cast<py::ssize_t>(k)};
    if (k) std::memcpy(at.mutable_data(), keep.data(), k * sizeof(std::int64_t));
    py::object rows = source.attr("take")(at, py::arg("axis") = 0);
    if (rules.replace || !rules.trunc.empty()) {
        if (rules.replace)
            rows.attr("__setitem__")(np.attr("isnan")(rows), py::float_(rules.replacement));
        const py::object all =
            py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        for (std::size_t j = 0; j < rules.trunc.size(); ++j)
            if (rules.trunc[j]) {
                py::tuple col = py::make_tuple(all, py::int_(j));
                rows.attr("__setitem__")(col, np.attr("trunc")(rows[col]));
            }
    }
    py::list levels;
    py::object level_of = mattr("get_sampling_prob");
    for (std::size_t i = 0; i < k; ++i)
        levels.append(
            level_of(py::float_(adjusted[std::size_t(keep[i])]), py::arg("method") = method));
    py::object sampling_probs = np.attr("array")(levels, py::arg("dtype") = np.attr("int64"));
    py::object hashes = mattr("arrange_probs")(rows);
    py::object codes = mattr("prepare_sampling_probs")(sampling_probs);
    return np.attr("hstack")(py::make_tuple(hashes, codes));
}

// The kept rows' hashes and level codes, written by our own road: into a
// text array (`est.as_array`) or into the estimate's byte buffers.
void encode_rows(Estimate &est, const py::object &source, const CellRules &rules,
                 const std::vector<std::int64_t> &keep, const std::vector<double> &adjusted,
                 const std::vector<double> &thresholds) {
    py::object np = mattr("np");
    const std::size_t k = keep.size();
    std::uint32_t *cells = nullptr;
    HexSink sink;
    if (est.as_array) {
        est.array = np.attr("empty")(py::make_tuple(k, 2), py::str("<U32"));
        if (k == 0) return;
        cells = static_cast<std::uint32_t *>(
            py::reinterpret_borrow<py::array>(est.array).mutable_data());
        sink.cells = cells;
        sink.stride = 64;
    } else {
        if (k == 0) return;
        est.hex.resize(k * 32);
        est.code.resize(k * 16);
        est.code_len.resize(k);
        sink.bytes = est.hex.data();
    }
    hash_rows(source, &keep, "|", rules, sink);
    // Level codes: the level, a point and four drawn digits, in row order.
    std::vector<int> digits(k);
    draw_code_digits(digits.data(), k);
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < k; ++i) {
            const int lv = ak::sampling_level(adjusted[std::size_t(keep[i])], thresholds);
            char buf[16];
            char *code = cells ? buf : &est.code[i * 16];
            char *e = std::to_chars(code, code + 8, lv).ptr;
            *e++ = '.';
            e = std::to_chars(e, code + 16, digits[i]).ptr;
            if (cells)
                ak::put_cell(cells + i * 64 + 32, 32, code, std::size_t(e - code));
            else
                est.code_len[i] = static_cast<unsigned char>(e - code);
        }
    }
}

Estimate estimate(const py::object &self, const py::object &level, py::object seq_from,
                  py::object seq_to, const py::object &method,
                  const py::object &missing_replacement, const py::object &num_seq, bool as_array) {
    py::object np = mattr("np");
    py::object prob_data = method_entry(mattr("SAMPLING_METHODS"), method);
    std::vector<double> thresholds;
    for (py::handle t : prob_data)
        thresholds.push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(t))));
    if (thresholds.size() < 2)
        raise(PyExc_ValueError, "a sampling method needs at least two thresholds");
    std::vector<double> ascending = thresholds;
    std::sort(ascending.begin(), ascending.end());
    const double frequency_threshold = ascending[1];

    const bool has_range = truthy(seq_from) || truthy(seq_to);
    if (!has_range && rich_compare(num_seq, py::int_(0), Py_LE))
        raise_fmt(PyExc_ValueError, "num_seq must be a positive number of time units, got %R",
                  num_seq.ptr());

    py::object result = self.attr("get_coreset")(
        py::arg("level") = level, py::arg("seq_from") = seq_from, py::arg("seq_to") = seq_to);
    py::object units = time_units(self, seq_from, seq_to, num_seq);
    const double freq_adjustment = py::cast<double>(py::float_(units));
    if (!(freq_adjustment > 0))
        raise_fmt(PyExc_ValueError,
                  "the sequence range covers %R time units; it must cover at least one",
                  units.ptr());

    py::array X = np.attr("asarray")(result[py::str("X")]);
    py::array_t<double, py::array::c_style | py::array::forcecast> weights(
        np.attr("asarray")(result[py::str("w")], py::arg("dtype") = np.attr("float64"))
            .attr("reshape")(-1));
    if (X.ndim() != 2)
        raise(PyExc_ValueError, "the coreset's \"X\" must be a two-dimensional array");
    const std::size_t n = std::size_t(weights.shape(0));
    if (std::size_t(X.shape(0)) != n)
        raise(PyExc_ValueError, "the coreset's \"X\" and \"w\" must have the same number of rows");

    // Missing values and the integer conversion, decided over every row.
    CellRules rules;
    py::object source = cell_source(X, missing_replacement, rules);

    // Frequencies, the threshold and the cap.
    std::vector<double> adjusted(n);
    const double *w = weights.data();
    const std::size_t cap = py::cast<std::size_t>(mattr("MAX_SAMPLES"));
    std::vector<std::int64_t> keep;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) adjusted[i] = w[i] / freq_adjustment;
        keep = ak::select_rows(adjusted.data(), n, frequency_threshold, cap);
    }
    Estimate est;
    est.as_array = as_array;
    est.k = keep.size();
    if (!own_row_functions()) {
        // A replaced level, hash or code function is the one that runs.
        est.array = estimate_by_module_functions(source, rules, keep, adjusted, method);
        est.as_array = true;
        return est;
    }
    encode_rows(est, source, rules, keep, adjusted, thresholds);
    return est;
}

py::object get_estimator(py::object self, py::object level, py::object seq_from, py::object seq_to,
                         py::object method, py::object missing_replacement, py::object num_seq) {
    return estimate(self, level, seq_from, seq_to, method, missing_replacement, num_seq, true)
        .array;
}

// ------------------------------------------------------------ files

unsigned current_umask() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Umask:", 0) == 0)
            return unsigned(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

void unlink_quietly(const py::object &path) {
    py::error_scope keep;  // the error being raised stays the one raised
    try {
        mattr("os").attr("unlink")(path);
    } catch (py::error_already_set &) {
    }
}

// Write a file through `write(fd, tmpname)` into a temporary file of the
// target's folder and return that file's name, with the usual permissions.
// A failure removes the temporary file.
template <typename F>
py::object write_temporary(const py::object &target, F &&write) {
    py::object os = mattr("os");
    py::object path = mattr("pathlib").attr("Path")(target);
    py::str folder(path.attr("parent"));
    py::list made = unpack(
        mattr("tempfile")
            .attr("mkstemp")(py::arg("dir") = folder,
                             py::arg("prefix") = py::str(".") + path.attr("name") + py::str("."),
                             py::arg("suffix") = py::str(".tmp")),
        2);
    py::object fd = made[0], tmp = made[1];
    bool closed = false;
    try {
        write(fd, tmp, closed);
        if (!closed) os.attr("close")(fd);
        closed = true;
        os.attr("chmod")(tmp, py::int_(0666 & ~current_umask()));
    } catch (...) {
        py::error_scope keep;  // the original error stays the one raised
        if (!closed) {
            try {
                os.attr("close")(fd);
            } catch (py::error_already_set &) {
            }
        }
        unlink_quietly(tmp);
        throw;
    }
    return tmp;
}

// Write a file as above, then rename it over `target`.  A failure removes
// the temporary file and leaves `target` as it was.
template <typename F>
void write_replacing(const py::object &target, F &&write) {
    py::object tmp = write_temporary(target, std::forward<F>(write));
    try {
        mattr("os").attr("replace")(tmp, target);
    } catch (...) {
        unlink_quietly(tmp);
        throw;
    }
}

void write_all(int fd, const std::string &s) {
    const char *p = s.data();
    std::size_t left = s.size();
    while (left) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            rethrow();
        }
        p += w;
        left -= std::size_t(w);
    }
}

// The estimator array as comma-separated lines, when it is a 2-D text array
// whose cells need no quoting; false (nothing written) otherwise.
bool write_text_array_csv(const py::object &data, int fd, const std::string &eol) {
    if (!py::isinstance<py::array>(data)) return false;
    py::array a = py::reinterpret_borrow<py::array>(data);
    if (a.ndim() != 2 || a.dtype().kind() != 'U') return false;
    a = mattr("np").attr("ascontiguousarray")(a);
    const std::size_t n = std::size_t(a.shape(0)), d = std::size_t(a.shape(1));
    const std::size_t width = std::size_t(a.dtype().itemsize()) / 4;
    const auto *cells = static_cast<const std::uint32_t *>(a.data());
    // Rows are formatted in parallel blocks and written in order.
    constexpr std::size_t kRows = 32768, kBatch = 64;
    bool plain = true;
    {
        py::gil_scoped_release nogil;
        std::vector<std::string> parts(kBatch);
        for (std::size_t start = 0; start < n && plain; start += kRows * kBatch) {
            const std::size_t nb = std::min(kBatch, (n - start + kRows - 1) / kRows);
            std::vector<char> bad(nb, 0);
            parallel_blocks(nb, [&](std::size_t b) {
                std::string &s = parts[b];
                s.clear();
                const std::size_t lo = start + b * kRows, hi = std::min(n, lo + kRows);
                for (std::size_t i = lo; i < hi; ++i) {
                    for (std::size_t j = 0; j < d; ++j) {
                        if (j) s.push_back(',');
                        const std::size_t at = s.size();
                        if (!ak::append_utf8(s, cells + (i * d + j) * width, width)) {
                            bad[b] = 1;
                            return;
                        }
                        if (s.find_first_of(",\"\r\n", at) != std::string::npos) {
                            bad[b] = 1;
                            return;
                        }
                    }
                    s.append(eol);
                }
            });
            for (std::size_t b = 0; b < nb; ++b)
                if (bad[b]) plain = false;
            if (!plain) break;
            for (std::size_t b = 0; b < nb; ++b) {
                py::gil_scoped_acquire gil;  // write_all raises through Python
                write_all(fd, parts[b]);
            }
        }
    }
    return plain;
}

// The compact export as comma-separated lines, formatted in parallel blocks
// and written in order without the GIL.
void write_estimate_csv(const Estimate &e, int fd, const std::string &eol) {
    constexpr std::size_t kRows = 32768, kBatch = 64;
    int error = 0;
    {
        py::gil_scoped_release nogil;
        std::vector<std::string> parts(kBatch);
        for (std::size_t start = 0; start < e.k && !error; start += kRows * kBatch) {
            const std::size_t nb = std::min(kBatch, (e.k - start + kRows - 1) / kRows);
            parallel_blocks(nb, [&](std::size_t b) {
                std::string &s = parts[b];
                s.clear();
                const std::size_t lo = start + b * kRows, hi = std::min(e.k, lo + kRows);
                s.reserve((hi - lo) * (32 + 1 + 16 + eol.size()));
                for (std::size_t i = lo; i < hi; ++i) {
                    s.append(&e.hex[i * 32], 32);
                    s.push_back(',');
                    s.append(&e.code[i * 16], e.code_len[i]);
                    s.append(eol);
                }
            });
            for (std::size_t b = 0; b < nb && !error; ++b) {
                const char *p = parts[b].data();
                std::size_t left = parts[b].size();
                while (left) {
                    const ssize_t w = ::write(fd, p, left);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        error = errno;
                        break;
                    }
                    p += w;
                    left -= std::size_t(w);
                }
            }
        }
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        rethrow();
    }
}

// True when `get_estimator` of `self` is this class's own, so that saving
// may take the export in its compact form.
bool own_get_estimator(const py::object &self) {
    py::object bound = py::getattr(self, "get_estimator");
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == kept("own_get_estimator").ptr();
}

void write_frame_csv(const py::object &frame, const py::object &fd, bool truncate_first) {
    py::object os = mattr("os");
    if (truncate_first) {
        os.attr("ftruncate")(fd, 0);
        os.attr("lseek")(fd, 0, os.attr("SEEK_SET"));
    }
    py::object f = os.attr("fdopen")(fd, py::str("w"), py::arg("newline") = py::str(""),
                                     py::arg("encoding") = py::str("utf-8"));
    try {
        frame.attr("to_csv")(f, py::arg("header") = false, py::arg("index") = false,
                             py::arg("lineterminator") = os.attr("linesep"));
    } catch (...) {
        py::error_scope keep;
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    f.attr("close")();
}

py::object csv_path(const py::object &given, const char *prefix) {
    py::object pathlib = mattr("pathlib");
    const bool empty =
        given.is_none() || (PyUnicode_Check(given.ptr()) && PyUnicode_GetLength(given.ptr()) == 0);
    if (!empty) return pathlib.attr("Path")(given).attr("with_suffix")(py::str(".csv"));
    py::object stamp = mattr("datetime").attr("now")().attr("strftime")(py::str("%Y%m%d%H%M%S"));
    return pathlib.attr("Path")(py::str(prefix) + stamp + py::str(".csv"));
}

// Compress `path` into path + ".gz" (gzip format) and remove `path`.
py::object compress(const py::object &path) {
    py::object os = mattr("os");
    py::object gz = mattr("pathlib").attr("Path")(py::str(path) + py::str(".gz"));
    py::object zlib = mattr("zlib");
    write_replacing(gz, [&](py::object fd, py::object, bool &closed) {
        py::object out = os.attr("fdopen")(fd, py::str("wb"));
        closed = true;  // the file object owns the descriptor now
        py::object c = zlib.attr("compressobj")(6, zlib.attr("DEFLATED"), 31);
        py::object src = py::module_::import("builtins").attr("open")(path, py::str("rb"));
        try {
            for (;;) {
                py::bytes chunk = src.attr("read")(1 << 22);
                if (py::len(chunk) == 0) break;
                out.attr("write")(c.attr("compress")(chunk));
            }
            out.attr("write")(c.attr("flush")());
        } catch (...) {
            py::error_scope keep;
            try {
                src.attr("close")();
            } catch (py::error_already_set &) {
            }
            try {
                out.attr("close")();
            } catch (py::error_already_set &) {
            }
            throw;
        }
        src.attr("close")();
        out.attr("close")();
    });
    os.attr("unlink")(path);
    return gz;
}

void save_estimator(py::object self, py::object level, py::object seq_from, py::object seq_to,
                    py::object num_seq, py::object method, py::object estimator_path,
                    py::object preprocessing_data_path, py::object gzip) {
    // The service's own export is taken in compact form and written straight
    // from it: the same lines, without the array of texts.
    Estimate compact;
    py::object prepared;
    const bool own = own_get_estimator(self) && own_row_functions();
    if (own)
        compact = estimate(self, level, seq_from, seq_to, method, py::int_(-1), num_seq, false);
    else
        prepared = self.attr("get_estimator")(
            py::arg("level") = level, py::arg("seq_from") = seq_from, py::arg("seq_to") = seq_to,
            py::arg("method") = method, py::arg("num_seq") = num_seq);
    py::object table = mattr("prepare_probability_data")(method);
    py::object est = csv_path(estimator_path, "estimator_");
    py::object pre = csv_path(preprocessing_data_path, "preprocessing_");
    py::object ospath = mattr("os").attr("path");
    if (rich_compare(ospath.attr("abspath")(est), ospath.attr("abspath")(pre), Py_EQ))
        raise_fmt(PyExc_ValueError,
                  "estimator_path and preprocessing_data_path both name the file %S; give two "
                  "different files",
                  est.ptr());
    for (const py::object &p : {est, pre})
        p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    const std::string eol = py::cast<std::string>(mattr("os").attr("linesep"));
    // Both files are written in full before either takes its place, so a
    // failure of the second (a full disk, a folder that refuses it) leaves
    // neither behind.
    py::object est_tmp = write_temporary(est, [&](py::object fd, py::object, bool &closed) {
        if (own) {
            write_estimate_csv(compact, py::cast<int>(fd), eol);
            return;
        }
        if (write_text_array_csv(prepared, py::cast<int>(fd), eol)) return;
        closed = true;
        write_frame_csv(mattr("pd").attr("DataFrame")(prepared), fd, true);
    });
    py::object pre_tmp;
    try {
        pre_tmp = write_temporary(pre, [&](py::object fd, py::object, bool &closed) {
            closed = true;
            write_frame_csv(table, fd, false);
        });
    } catch (...) {
        unlink_quietly(est_tmp);
        throw;
    }
    try {
        mattr("os").attr("replace")(est_tmp, est);
    } catch (...) {
        unlink_quietly(est_tmp);
        unlink_quietly(pre_tmp);
        throw;
    }
    try {
        mattr("os").attr("replace")(pre_tmp, pre);
    } catch (...) {
        unlink_quietly(pre_tmp);
        unlink_quietly(est);
        throw;
    }
    py::object est_text = py::str(est), pre_text = py::str(pre);
    if (truthy(gzip)) {
        est_text = py::str(compress(est));
        pre_text = py::str(compress(pre));
    }
    py::object print = py::module_::import("builtins").attr("print");
    py::object out = mattr("sys").attr("stdout");
    print(py::str("Estimator saved to: ") + est_text, py::arg("file") = out);
    print(py::str("Preprocessing data saved to: ") + pre_text, py::arg("file") = out);
}

TESSARYN_MEMBERS(CoresetTreeServiceAnalytics) {
    c.method(
        "get_estimator(self, level: int = 0, seq_from=None, seq_to=None, method: int = 1, "
        "missing_replacement=-1, num_seq: int = 1)",
        "The estimator array: for each coreset row whose weight per time unit is\n"
        "above the method's threshold, its row hash and its level code.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "level : int, default 0\n"
        "    The tree level whose coreset is exported (0: the head).\n"
        "seq_from, seq_to : str or datetime, optional\n"
        "    A sequence (time) range: None, date-times or texts in the data's\n"
        "    datetime format; give both ends or none.\n"
        "method : int, default 1\n"
        "    The number of the sampling method.\n"
        "missing_replacement : default -1\n"
        "    The value that replaces missing feature values.\n"
        "num_seq : int, default 1\n"
        "    The number of time units the coreset stands for when no range is given.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    The (row hash, level code) pairs.\n"
        "\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    When `level`, `method` or `num_seq` is not an int.\n"
        "ValueError\n"
        "    When only one end of the range is given.",
        get_estimator);
    c.method(
        "save_estimator(self, level: int = 0, seq_from=None, seq_to=None, num_seq: int = 1, "
        "method: int = 1, estimator_path=None, preprocessing_data_path=None, gzip=True)",
        "Write the estimator array and the method's probability table as two CSV\n"
        "files without header and print where they went.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "level : int, default 0\n"
        "    The tree level whose coreset is exported (0: the head).\n"
        "seq_from, seq_to : str or datetime, optional\n"
        "    A sequence (time) range: None, date-times or texts in the data's\n"
        "    datetime format; give both ends or none.\n"
        "num_seq : int, default 1\n"
        "    The number of time units the coreset stands for when no range is given.\n"
        "method : int, default 1\n"
        "    The number of the sampling method.\n"
        "estimator_path : str or path, optional\n"
        "    The estimator file (its suffix becomes \".csv\"); by default a file of\n"
        "    the default name in the current folder.  Missing folders are created.\n"
        "preprocessing_data_path : str or path, optional\n"
        "    The probability-table file, as `estimator_path`.\n"
        "gzip : bool, default True\n"
        "    Compress both files with gzip.\n"
        "\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    When `level`, `method` or `num_seq` is not an int.\n"
        "ValueError\n"
        "    When only one end of the range is given, or a path ends in an empty\n"
        "    component.",
        save_estimator);
}

}  // namespace

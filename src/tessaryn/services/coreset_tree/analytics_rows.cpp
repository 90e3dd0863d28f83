// Text forms of values and row hashes of tessaryn.services.coreset_tree.analytics.
//
// A row's text is the standard text forms of its values joined by the
// separator; its hash is the MD5 digest of the text's UTF-8 bytes, as 32
// lowercase hexadecimal characters, written straight into the cells of a
// NumPy '<U' array.  Numeric matrices are read and hashed in parallel blocks
// with the GIL released; rows of Python values get their texts block by
// block under the GIL and are hashed in parallel without it.
#include "analytics_internal.hpp"

#include "tessaryn/analytics.hpp"
#include "tessaryn/arrays.hpp"
#include "tessaryn/parallel.hpp"

#include <cmath>
#include <cstring>

namespace tessaryn::analytics_module {

namespace ak = tessaryn::analytics;

void append_text(std::string &out, const py::handle &v) {
    PyObject *o = v.ptr();
    char buf[40];
    if (PyFloat_CheckExact(o)) {
        out.append(buf, ak::float_text(PyFloat_AS_DOUBLE(o), buf));
        return;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (x == -1 && PyErr_Occurred()) rethrow();
            out.append(buf, ak::int_text(x, buf));
            return;
        }
    }
    py::object s;
    if (PyUnicode_CheckExact(o)) {
        s = py::reinterpret_borrow<py::object>(v);
    } else {
        s = py::reinterpret_steal<py::object>(PyObject_Str(o));
        if (!s) rethrow();
    }
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) rethrow();
    out.append(u, std::size_t(n));
}

bool numeric_road(const py::array &a) {
    const char k = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    if (a.ndim() != 2) return false;
    if (k == 'f') return size == 4 || size == 8;
    return k == 'i' || k == 'u' || k == 'b';
}

namespace {

constexpr std::size_t kBlock = 8192;

template <typename T>
void numeric_cell(std::string &s, T v, const CellRules &r, std::size_t j) {
    char buf[40];
    if constexpr (std::is_same_v<T, bool>) {
        if (v)
            s.append("True");
        else
            s.append("False");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (r.replace && std::isnan(v)) v = static_cast<T>(r.replacement);
        if (!r.trunc.empty() && r.trunc[j]) v = std::trunc(v);
        s.append(buf, ak::float_text(v, buf));
    } else {
        s.append(buf, ak::int_text(v, buf));
    }
}

void hash_numeric(const py::array &a, const std::vector<std::int64_t> *rows, const std::string &sep,
                  const CellRules &rules, const HexSink &out) {
    const std::size_t n = rows ? rows->size() : std::size_t(a.shape(0));
    const std::size_t d = std::size_t(a.shape(1));
    const auto s0 = a.strides(0), s1 = a.strides(1);
    const char *base = static_cast<const char *>(a.data());
    dispatch_dtype(a.dtype(), DT_ALL, [&](auto tag) {
        using T = decltype(tag);
        py::gil_scoped_release nogil;
        const std::size_t nblocks = (n + kBlock - 1) / kBlock;
        parallel_blocks(nblocks, [&](std::size_t b) {
            // The block's row texts side by side, then their hashes.
            std::string s;
            std::vector<std::size_t> off;
            const std::size_t lo = b * kBlock, end = std::min(n, (b + 1) * kBlock);
            off.reserve(end - lo + 1);
            off.push_back(0);
            for (std::size_t i = lo; i < end; ++i) {
                const std::int64_t r = rows ? (*rows)[i] : std::int64_t(i);
                const char *row = base + r * s0;
                for (std::size_t j = 0; j < d; ++j) {
                    if (j) s.append(sep);
                    T v;
                    std::memcpy(&v, row + std::ptrdiff_t(j) * s1, sizeof(T));
                    numeric_cell<T>(s, v, rules, j);
                }
                off.push_back(s.size());
            }
            auto put = [&out](std::size_t i, const char *hex) { out.put(i, hex); };
            ak::Md5Batch<decltype(put)> md5(put);
            for (std::size_t i = lo; i < end; ++i)
                md5.add(i, s.data() + off[i - lo], off[i - lo + 1] - off[i - lo]);
            md5.flush();
        });
        return 0;
    });
}

// Hash the texts texts[off[k]:off[k+1]] into rows first..first+count of out.
void hash_texts(const std::string &texts, const std::vector<std::size_t> &off, std::size_t first,
                const HexSink &out) {
    const std::size_t count = off.size() - 1;
    py::gil_scoped_release nogil;
    const std::size_t sub = 4096;
    parallel_blocks((count + sub - 1) / sub, [&](std::size_t b) {
        auto put = [&out, first](std::size_t k, const char *hex) { out.put(first + k, hex); };
        ak::Md5Batch<decltype(put)> md5(put);
        const std::size_t end = std::min(count, (b + 1) * sub);
        for (std::size_t k = b * sub; k < end; ++k)
            md5.add(k, texts.data() + off[k], off[k + 1] - off[k]);
        md5.flush();
    });
}

}  // namespace

void hash_rows(const py::handle &data, const std::vector<std::int64_t> *rows,
               const std::string &sep, const CellRules &rules, const HexSink &out) {
    if (py::isinstance<py::array>(data)) {
        py::array a = py::reinterpret_borrow<py::array>(data);
        if (numeric_road(a)) {
            hash_numeric(a, rows, sep, rules, out);
            return;
        }
    }
    // General road: rows of Python values.  Texts are made under the GIL a
    // block at a time, then hashed without it.
    constexpr std::size_t kTextBlock = 65536;
    std::string texts;
    std::vector<std::size_t> off{0};
    std::size_t first = 0, done = 0;
    auto flush = [&]() {
        if (off.size() > 1) hash_texts(texts, off, first, out);
        first = done;
        texts.clear();
        off.assign(1, 0);
    };
    auto add_row = [&](const py::handle &row) {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(row.ptr()));
        if (!it) rethrow();
        bool firstcell = true;
        while (PyObject *item = PyIter_Next(it.ptr())) {
            py::object v = py::reinterpret_steal<py::object>(item);
            if (!firstcell) texts.append(sep);
            firstcell = false;
            append_text(texts, v);
        }
        if (PyErr_Occurred()) rethrow();
        off.push_back(texts.size());
        if (++done - first >= kTextBlock) flush();
    };
    if (rows) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(data);
        for (std::int64_t r : *rows) {
            py::object row = py::reinterpret_steal<py::object>(PySequence_GetItem(data.ptr(), r));
            if (!row) rethrow();
            add_row(row);
        }
    } else {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(data.ptr()));
        if (!it) rethrow();
        while (PyObject *item = PyIter_Next(it.ptr()))
            add_row(py::reinterpret_steal<py::object>(item));
        if (PyErr_Occurred()) rethrow();
    }
    flush();
}

}  // namespace tessaryn::analytics_module

// tessaryn.data.helpers: input iteration, files and chunking.
#include "helpers_internal.hpp"

#include <memory>
#include <string>

namespace tessaryn::helpers {
namespace {

// Pulling the first item advances the iterator, so the item is put back in front with chain: for
// [a, b, c] the result is (a, iterator over a, b, c). An empty iterable lets StopIteration out to
// the caller, which file_path_to_iterable relies on.
py::tuple iter_first(py::object it) {
    py::object iterator = py::iter(it);
    py::object first = builtin("next")(iterator);
    py::list head;
    head.append(first);
    return py::make_tuple(first, mattr("itertools").attr("chain")(head, iterator));
}
TESSARYN_FUNCTIONS {
    m.def("iter_first(it)", "The first item of an iterable and an iterator over all of it.",
          iter_first);
}

py::object file_path_to_iterable(py::object file_path) {
    py::object iterator;
    try {
        PyObject *p = file_path.ptr();
        // bytes is a path too, never an iterable of path characters.
        if (PyUnicode_Check(p) || PyBytes_Check(p) ||
            is_instance(file_path, mattr("os").attr("PathLike"))) {
            py::list one;
            one.append(file_path);
            iterator = py::iter(one);
        } else {
            iterator = py::iter(file_path);
        }
    } catch (py::error_already_set &e) {
        // Interrupts and system exits pass through unchanged; ordinary errors become a TypeError
        // that keeps the original as its cause.
        if (!is_ordinary(e)) throw;
        std::string msg =
            "Invalid file path type: '" +
            py::str(py::getattr(file_path, "__class__").attr("__name__")).cast<std::string>() +
            "'. Expected os.PathLike, str or an iterable of os.PathLike, str";
        py::raise_from(e, PyExc_TypeError, msg.c_str());
        throw py::error_already_set();
    }
    // Peeking at one item tells an empty argument from a filled one without reading the rest. The
    // second element of the pair is returned because it still starts with the peeked item.
    try {
        py::tuple r = mattr("iter_first")(iterator);
        return r[1];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_StopIteration)) throw;
        raise(PyExc_ValueError, "Empty list provided for the `file_path` argument");
    }
}
TESSARYN_FUNCTIONS {
    m.def("file_path_to_iterable(file_path)", "An iterator over one or several paths.",
          file_path_to_iterable);
}

struct FileChain {
    py::object paths;    // iterator over path arguments
    // Null means that the next path must be fetched; the lambda resets it each time a path's
    // entries run out.
    py::object entries;  // iterator over the current path's entries, or null
    bool include_dirs;
};

// The lambda flattens paths into entries one pull at a time, looking one level deep into
// directories. State sits behind a shared_ptr because the iterator outlives this call.
py::object file_path_to_files(py::object file_path, py::object include_dirs,
                              py::object sort_by_name) {
    // The path source is a module attribute a caller may replace: take an
    // iterator of whatever it returns, so the chain only ever pulls from one.
    py::object paths = py::iter(mattr("file_path_to_iterable")(file_path));
    auto st = std::make_shared<FileChain>();
    st->paths = paths;
    st->include_dirs = truthy(include_dirs);
    py::object chain = make_lazy_iterator([st]() -> py::object {
        py::object Path = mattr("pathlib").attr("Path");
        for (;;) {
            if (!st->entries) {
                py::object p = next_or_null(st->paths);
                if (!p) return p;
                // pathlib.Path does not accept bytes, so they are decoded with the file system
                // encoding first.
                if (PyBytes_Check(p.ptr())) p = mattr("os").attr("fsdecode")(p);
                py::object path = Path(p);
                if (truthy(path.attr("is_dir")())) {
                    st->entries = py::iter(path.attr("iterdir")());
                } else {
                    // A path that is no directory becomes a one-entry source, so both cases share
                    // the filter below.
                    py::list one;
                    one.append(path);
                    st->entries = py::iter(one);
                }
            }
            py::object e = next_or_null(st->entries);
            if (!e) {
                st->entries = py::object();
                continue;
            }
            if (st->include_dirs || truthy(e.attr("is_file")())) return e;
        }
    });
    py::object seq = chain;
    // Sorting drains the whole chain here and orders complete Path objects across all arguments,
    // so a/z comes before b/a. Without it, entries are found only as they are pulled.
    if (truthy(sort_by_name)) seq = py::iter(builtin("sorted")(chain));
    // One tee branch is used up by the emptiness test and the other still holds the first entry.
    // The fresh sentinel is compared by identity, so no real entry can be mistaken for it.
    py::tuple two = mattr("itertools").attr("tee")(seq, 2);
    py::object sentinel = builtin("object")();
    py::object first = builtin("next")(two[0], sentinel);
    if (first.is(sentinel))
        raise(PyExc_ValueError,
              "A nonexistent file or an empty folder were provided for the `file_path` argument.");
    return two[1];
}
TESSARYN_FUNCTIONS {
    m.def("file_path_to_files(file_path, *, include_dirs=False, sort_by_name=True)",
          "The files named by one or several paths.", file_path_to_files);
}

py::object resolve_reader_chunk_size_param_name(py::object reader_f) {
    py::object pd = mattr("pd");
    // These two pandas readers are answered without inspecting their signatures; any other
    // callable is searched by parameter name.
    if (rich_eq(reader_f, pd.attr("read_csv")) || rich_eq(reader_f, pd.attr("read_hdf")))
        return py::str("chunksize");
    py::object params = mattr("inspect").attr("signature")(reader_f).attr("parameters");
    py::list names;
    for (py::handle n : params) names.append(n);
    for (const char *cand : {"chunksize"}) {
        py::str c(cand);
        if (names.contains(c)) return c;
    }
    return py::none();
}
TESSARYN_FUNCTIONS {
    m.def("resolve_reader_chunk_size_param_name(reader_f)",
          "The keyword under which a reader takes a chunk size, or None.",
          resolve_reader_chunk_size_param_name);
}

// Index minus value stays constant within a run of consecutive values. For [1, 2, 3, 7, 8] the
// keys are -1, -1, -1, -4, -4, giving (1, 3) and (7, 8). Repeated values change the key, so they
// start a new range. The list macros do not check types, so numbers must be a real list.
py::list to_ranges(py::object numbers) {
    py::list out;
    PyObject *lst = numbers.ptr();
    py::object group_key, first, last;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lst, i));
        py::object key = py::int_(i) - v;
        if (group_key) {
            if (rich_eq(group_key, key)) {
                last = v;
                continue;
            }
            out.append(py::make_tuple(first, last));
        }
        group_key = key;
        first = last = v;
    }
    // The loop closes a run only when the next one starts, so the last run is added here; an empty
    // list never sets group_key and gives no ranges.
    if (group_key) out.append(py::make_tuple(first, last));
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("to_ranges(numbers: list)", "Runs of consecutive values as (first, last) tuples.",
          to_ranges);
}

py::object df_to_iterable(py::object df) {
    if (truthy(mattr("is_dataset")(df))) {
        py::list one;
        one.append(df);
        return one;
    }
    return df;
}

// The result is copied into a list so that any iterable can be counted. A list holding one table
// gives the same (table, None) as the bare table.
py::object to_df_target(py::object df) {
    PyObject *l = PySequence_List(mattr("df_to_iterable")(df).ptr());
    if (!l) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(l);
    if (items.size() == 1) return py::make_tuple(items[0], py::none());
    return items;
}
TESSARYN_FUNCTIONS {
    m.def("to_df_target(df)", "(table, None) for one table, else the list of tables.",
          to_df_target);
    m.def("df_to_iterable(df)", "A one-item list for one table, else the argument.",
          df_to_iterable);
}

struct ChunkSource {
    py::object iterable, size, source;
};

py::object to_chunks(py::object iterable, py::object size) {
    auto st = std::make_shared<ChunkSource>();
    st->iterable = iterable;
    st->size = size;
    return make_lazy_iterator([st]() -> py::object {
        // The iterable is first touched on the first pull, and its reference is then dropped
        // because source takes over.
        if (!st->source) {
            st->source = py::iter(st->iterable);
            st->iterable = py::none();
        }
        py::object itertools = mattr("itertools");
        // All batches draw from the one source. Use up a batch before asking for the next, or its
        // remaining items move into later batches.
        py::object slice = py::iter(itertools.attr("islice")(st->source, st->size));
        // An islice cannot say whether it is empty, so one item is pulled: null ends the batches,
        // otherwise it is chained back in front. With size 2, a, b, c gives (a, b) and then (c).
        py::object first = next_or_null(slice);
        if (!first) return first;
        py::list head;
        head.append(first);
        return itertools.attr("chain")(head, slice);
    });
}
TESSARYN_FUNCTIONS {
    m.def("to_chunks(iterable, size)", "Lazy batches of at most `size` items.", to_chunks);
}

py::object arr_to_chunks(py::object arr, py::object max_size) {
    Py_ssize_t n = PyObject_Length(arr.ptr());
    if (n < 0) throw py::error_already_set();
    // No rows means no chunks, rather than one empty chunk.
    if (n == 0) return py::list();
    py::object len = py::int_(n);
    py::object parts;
    if (rich_compare(len, max_size, Py_LE)) {
        parts = py::int_(1);
    } else {
        PyObject *q = PyNumber_FloorDivide(len.ptr(), max_size.ptr());
        if (!q) throw py::error_already_set();
        // The extra part keeps every chunk within the limit: 10 rows with max_size 3 give 10 // 3
        // + 1 = 4 parts of 3, 3, 2 and 2 rows. An exact multiple also gets it, so 9 rows become 3,
        // 2, 2 and 2.
        parts = py::reinterpret_steal<py::object>(q) + py::int_(1);
    }
    return mattr("np").attr("array_split")(arr, parts);
}
TESSARYN_FUNCTIONS {
    m.def("arr_to_chunks(arr, max_size)", "Split an array into parts of at most max_size rows.",
          arr_to_chunks);
}

}  // namespace
}  // namespace tessaryn::helpers

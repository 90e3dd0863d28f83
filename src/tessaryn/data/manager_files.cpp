// DataManagerBase: data brought in from files and read back from the store.
//
//   read_file           files, directories or an iterable of them as one lazy
//                       sequence of frames, read by a caller-chosen reader;
//   read_data           the store's rows in chunks (the _read_data hook);
//   get_file_n_columns  the column count of an input file, from its first
//                       rows.
//
// read_file holds one file's reader at a time: a path is expanded when the
// consumer first needs a frame from it, a file is opened when its first
// frame is needed, and a reader that hands out frames one by one (a chunked
// pandas reader, a generator) is closed when it is used up, when the
// sequence fails, and when the sequence is dropped before its end.
#include "manager_internal.hpp"

#include <memory>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

struct FileFrames {
    py::object paths;   // iterator over the given paths
    py::object reader;  // the reader function with its arguments bound
    py::object sort_by_name;
    py::object files;   // iterator over the current path's files, or null
    py::object source;  // what the reader returned for the current file, or null
    py::object frames;  // iterator over the current file's frames, or null
    bool hdf5 = false;  // the reader is pandas' read_hdf: pulls run under the HDF5 lock

    // Close the current reader when it is one that holds its file open
    // (anything with close() that is not a table itself).
    void close_source() noexcept {
        if (!source) return;
        py::object src = std::move(source);
        frames = py::object();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *p = src.ptr();
        const bool table = PyObject_HasAttrString(p, "ndim") && PyObject_HasAttrString(p, "shape");
        if (!table && PyObject_HasAttrString(p, "close")) {
            PyObject *r = PyObject_CallMethod(p, "close", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
    }

    ~FileFrames() {
        if (Py_IsInitialized()) close_source();
    }
};

py::object next_frame(FileFrames &st) {
    py::object helpers = mattr("helpers");
    for (;;) {
        if (st.frames) {
            py::object frame = next_or_null(st.frames);
            if (frame) return frame;
            st.close_source();
        }
        if (!st.files) {
            py::object path = next_or_null(st.paths);
            if (!path) return py::object();
            st.files = py::iter(helpers.attr("file_path_to_files")(
                path, py::arg("sort_by_name") = st.sort_by_name));
        }
        py::object file = next_or_null(st.files);
        if (!file) {
            st.files = py::object();
            continue;
        }
        st.source = st.reader(file);
        st.frames = py::iter(helpers.attr("df_to_iterable")(st.source));
    }
}

py::object dm_read_file(py::object file_path, py::object reader_f, py::object reader_kwargs,
                        py::object sort_by_name) {
    // The helpers are module attributes a caller may replace: pull only from
    // iterators of what they return.
    py::object paths = py::iter(mattr("helpers").attr("file_path_to_iterable")(file_path));
    if (reader_f.is_none()) reader_f = mattr("pd").attr("read_csv");
    py::object partial = mattr("functools").attr("partial");
    py::dict kw;
    // Bound now: later changes to the caller's dictionary do not reach the reads.
    if (truthy(reader_kwargs)) merge_star_star(partial, kw, reader_kwargs);
    auto st = std::make_shared<FileFrames>();
    st->paths = paths;
    st->reader = partial(reader_f, **kw);
    st->sort_by_name = sort_by_name;
    st->hdf5 = rich_compare(reader_f, mattr("pd").attr("read_hdf"), Py_EQ);
    return make_lazy_iterator([st]() -> py::object {
        // The HDF5 stack is entered by one thread at a time in the process
        // (tessaryn.common.hdf5_lock).
        py::object lock =
            st->hdf5 ? py::module_::import("tessaryn.common").attr("hdf5_lock")() : py::object();
        py::object out;
        auto pull = [&]() {
            try {
                out = next_frame(*st);
            } catch (...) {
                st->close_source();
                throw;
            }
        };
        if (lock)
            with_block(lock, pull);
        else
            pull();
        return out;
    });
}

py::object dm_read_data(py::object self, py::object chunk_size) {
    return self.attr("_read_data")(chunk_size);
}

py::object dm_get_file_n_columns(py::object self, py::object file_path, py::object reader_f,
                                 py::object reader_kwargs, py::object reader_chunk_size_kw) {
    py::object kwargs = reader_kwargs.attr("copy")();
    py::object keyword =
        truthy(reader_chunk_size_kw)
            ? reader_chunk_size_kw
            : mattr("helpers").attr("resolve_reader_chunk_size_param_name")(reader_f);
    if (truthy(keyword)) kwargs[keyword] = py::int_(10);

    py::object frames = self.attr("read_file")(file_path, py::arg("reader_f") = reader_f,
                                               py::arg("reader_kwargs") = kwargs);
    py::object iterator = py::iter(frames);
    py::object frame;
    try {
        frame = next_or_null(iterator);
    } catch (...) {
        if (py::hasattr(iterator, "close")) iterator.attr("close")();
        throw;
    }
    // The rest is not read: a generator is closed here, and our own sequence
    // closes its open reader when it is dropped below.
    if (py::hasattr(iterator, "close")) iterator.attr("close")();
    iterator = py::object();
    frames = py::object();
    if (!frame) throw py::stop_iteration();
    return py::list(frame.attr("shape"))[1];
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.static_method(
        "read_file(file_path, *, reader_f=None, reader_kwargs=None, sort_by_name=False)",
        "Read data frames from files, lazily.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "file_path : str or path-like or iterable of them\n"
        "    A file, a folder (its files directly inside it), or several of them.\n"
        "reader_f : callable, default None\n"
        "    The function that reads one file into a frame (or chunks of frames);\n"
        "    None uses `pandas.read_csv`.\n"
        "reader_kwargs : dict, default None\n"
        "    Keyword arguments for `reader_f`.\n"
        "sort_by_name : bool, default False\n"
        "    Take the files of a folder sorted by path, instead of in the file\n"
        "    system's order.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "iterator of pandas.DataFrame\n"
        "    The frames read, one file after the other.",
        dm_read_file);
    c.method("read_data(self, chunk_size)",
             "Read every stored row, in chunks.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "chunk_size : int\n"
             "    Number of rows per chunk.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "iterator of Dataset\n"
             "    The stored rows, chunk after chunk.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_read_data);
    c.method("get_file_n_columns(self, file_path, reader_f, reader_kwargs, reader_chunk_size_kw)",
             "Count the columns of an input file by reading only its start.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "file_path : str or path-like or iterable of them\n"
             "    A file, a folder or several of them; the first file is read.\n"
             "reader_f : callable or None\n"
             "    The function that reads a file (None: `pandas.read_csv`).\n"
             "reader_kwargs : dict\n"
             "    Keyword arguments for `reader_f` (an empty dictionary for none).\n"
             "reader_chunk_size_kw : str or None\n"
             "    Name of the reader's chunk-size keyword, used to read 10 rows only;\n"
             "    None lets it be found from the reader.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    The number of columns.",
             dm_get_file_n_columns);
}

}  // namespace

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
        "A lazy sequence of the frames read from `file_path` (a file, a directory\n"
        "or an iterable of them) by `reader_f` (pandas.read_csv when None) with\n"
        "`reader_kwargs`.  A directory gives the files directly inside it, sorted\n"
        "by path when `sort_by_name` is true, else in the file system's order.",
        dm_read_file);
    c.method("read_data(self, chunk_size)", "The stored rows, in chunks of `chunk_size`.",
             dm_read_data);
    c.method("get_file_n_columns(self, file_path, reader_f, reader_kwargs, reader_chunk_size_kw)",
             "Number of columns of the first file of `file_path`, read from its first\n"
             "10 rows when the reader takes a chunk size.",
             dm_get_file_n_columns);
}

}  // namespace

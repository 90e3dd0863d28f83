// DataManagerSqlite: construction, the background writer, commit, close and
// the kept failure of a background write.
//
// Appends go through one writer: a DMThreadPoolExecutor with one worker and
// a bounded queue.  A job is _add bound to its table, frame and index flag;
// the frame is held by reference.  A failing job's exception is kept in
// _async_error (a later failure is raised with the earlier ones chained to
// it as __context__) and raised once, by the next writing call, commit or
// close.  commit (and close, every time it is called) stops the writer
// after its queued jobs, starts a new one, then raises a kept failure; the
// renewal holds tran_lock, so a writing call on another thread never meets
// a stopped writer.  A failure still kept when the manager is dropped is
// reported with user_warning.
#include "sql_internal.hpp"

#include <cxxabi.h>
#include <unistd.h>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

void lite_init(py::object self, py::object schema, py::dict kwargs) {
    super_of("DataManagerSqlite", self).attr("__init__")(schema, **kwargs);
    self.attr("_db_file_bk") = py::none();
    self.attr("_async_executor") = py::none();
    py::object threading = mattr("threading");
    self.attr("tran_lock") = threading.attr("RLock")();
    // Serialises the use of the kept (in-memory) connection per operation.
    self.attr("_conn_lock") = threading.attr("RLock")();
    self.attr("_async_error") = py::none();
    self.attr("_init_async_executor")();
    if (truthy(self.attr("in_memory"))) self.attr("_connector") = self.attr("_connect")();
}

// ------------------------------------------------------------ the kept failure

// Take the kept failure and empty the slot (one step under the GIL: no
// Python code runs between the read and the store).
py::object take_error(const py::object &self) {
    py::dict d = self.attr("__dict__");
    py::object err = d.attr("get")("_async_error");
    if (err.is_none()) return err;
    if (PyDict_SetItemString(d.ptr(), "_async_error", Py_None) < 0) throw py::error_already_set();
    return err;
}

// Chain `earlier` to the end of the __context__ chain of `exc`, unless it is
// in that chain already.
void chain_to(PyObject *exc, PyObject *earlier) {
    PyObject *tail = exc;
    for (int guard = 0; guard < 10000; ++guard) {
        if (tail == earlier) return;
        PyObject *ctx = PyException_GetContext(tail);  // new reference or NULL
        if (!ctx) break;
        Py_DECREF(ctx);  // kept alive by `tail`
        tail = ctx;
    }
    if (tail == earlier) return;
    // Refuse a loop: `earlier` must not lead back to `exc`.
    PyObject *probe = earlier;
    for (int guard = 0; guard < 10000 && probe; ++guard) {
        if (probe == exc) return;
        PyObject *ctx = PyException_GetContext(probe);
        if (!ctx) break;
        Py_DECREF(ctx);
        probe = ctx;
    }
    PyException_SetContext(tail, Py_NewRef(earlier));
}

void lite_handle_async_error(py::object self, py::object r) {
    if (r.is_none()) return;
    if (truthy(r.attr("cancelled")())) return;
    py::object exc = r.attr("exception")();
    if (exc.is_none() || !PyExceptionInstance_Check(exc.ptr())) return;
    py::dict d = self.attr("__dict__");
    py::object earlier = d.attr("get")("_async_error");
    if (!earlier.is_none() && PyExceptionInstance_Check(earlier.ptr()))
        chain_to(exc.ptr(), earlier.ptr());
    if (PyDict_SetItemString(d.ptr(), "_async_error", exc.ptr()) < 0) throw py::error_already_set();
}

void lite_check_transaction_errors(py::object self) {
    py::object err = take_error(self);
    if (err.is_none()) return;
    if (!PyExceptionInstance_Check(err.ptr())) raise_obj(PyExc_RuntimeError, err);
    // Raised as it is: its own chain of earlier failures stays.
    PyObject *type = Py_NewRef((PyObject *)Py_TYPE(err.ptr()));
    PyObject *tb = PyException_GetTraceback(err.ptr());
    PyObject *value = err.release().ptr();
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

// ------------------------------------------------------------ the writer

}  // namespace

namespace tessaryn::sql {

// Stop the writer after every queued job (callbacks included) and start a
// new one; true when there was a writer to stop.  Holding tran_lock while
// renewing keeps writing calls of other threads away from the stopped
// writer.
bool renew_writer(const py::object &self) {
    bool had_writer = false;
    auto renew = [&] {
        py::object old = self.attr("_async_executor");
        if (!old.is_none()) {
            had_writer = true;
            // Waits for every queued write.
            py::object shutdown = old.attr("shutdown");
            call_parked(shutdown.ptr(), {});
        }
        self.attr("_async_executor") = mattr("DMThreadPoolExecutor")(
            py::arg("max_workers") = 1,
            py::arg("queue_maxsize") = cls_attr(self, "async_save_queue_maxsize"));
    };
    py::object lock = py::getattr(self, "tran_lock", py::none());
    if (lock.is_none()) {
        renew();
    } else {
        holding(lock, renew);
    }
    return had_writer;
}

void drain_writer(const py::object &self) {
    if (truthy(cls_attr(self, "async_save"))) renew_writer(self);
}

}  // namespace tessaryn::sql

namespace {

// Stop the writer after every queued job, start a new one, then raise a
// kept failure.
void lite_init_async_executor(py::object self) {
    if (!truthy(cls_attr(self, "async_save"))) return;
    if (renew_writer(self)) self.attr("_check_transaction_errors")();
}

// ------------------------------------------------------------ add

// `add` is entered as a plain C function holding only plain references:
// its submission may wait long (a full queue), and when the interpreter
// ends a daemon thread waiting there it unwinds the thread's stack without
// the GIL, where a C++ object letting go of the last reference to a Python
// object would free it and crash the process.
const Signature *g_add_sig = nullptr;

// The append itself, on new references of its five arguments.
PyObject *add_raw(PyObject *self, PyObject *table_name, PyObject *data, PyObject *index,
                  PyObject *async_mode) {
    PyObject *flag = PyObject_GetAttrString((PyObject *)Py_TYPE(self), "async_save");
    const int async_save = flag ? PyObject_IsTrue(flag) : -1;
    Py_XDECREF(flag);
    if (async_save < 0) return nullptr;
    PyObject *functools = PyImport_ImportModule("functools");
    PyObject *partial = functools ? PyObject_GetAttrString(functools, "partial") : nullptr;
    Py_XDECREF(functools);
    PyObject *write = partial ? PyObject_GetAttrString(self, "_add") : nullptr;
    PyObject *job =
        write ? PyObject_CallFunctionObjArgs(partial, write, table_name, data, index, nullptr)
              : nullptr;
    Py_XDECREF(write);
    Py_XDECREF(partial);
    if (!job) return nullptr;
    if (!async_save) {
        PyObject *r = PyObject_CallNoArgs(job);
        Py_DECREF(job);
        if (!r) return nullptr;
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    PyObject *executor = PyObject_GetAttrString(self, "_async_executor");
    if (executor == Py_None) {
        Py_DECREF(executor);
        PyObject *r = PyObject_CallMethod(self, "_init_async_executor", nullptr);
        executor = r ? PyObject_GetAttrString(self, "_async_executor") : nullptr;
        Py_XDECREF(r);
    }
    if (!executor) {
        Py_DECREF(job);
        return nullptr;
    }
    PyObject *future = nullptr;
    try {
        future = PyObject_CallMethod(executor, "submit", "O", job);
    } catch (abi::__forced_unwind &) {
        // The interpreter ends this thread while it waits: it stays here
        // (callers' C++ frames must not unwind without the GIL).
        for (;;) pause();
    }
    Py_DECREF(executor);
    Py_DECREF(job);
    if (!future) return nullptr;
    PyObject *callback = PyObject_GetAttrString(self, "_handle_async_error");
    PyObject *r =
        callback ? PyObject_CallMethod(future, "add_done_callback", "O", callback) : nullptr;
    Py_XDECREF(callback);
    Py_DECREF(future);
    if (!r) return nullptr;
    Py_DECREF(r);
    const int queued = PyObject_IsTrue(async_mode);
    if (queued < 0) return nullptr;
    if (!queued) {
        try {
            r = PyObject_CallMethod(self, "commit", nullptr);
        } catch (abi::__forced_unwind &) {
            for (;;) pause();
        }
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    Py_RETURN_NONE;
}

PyObject *lite_add_entry(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    try {
        // Bound by the parameter list (its messages for a wrong call); the
        // objects made for it are gone before anything waits.
        py::tuple given(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            given[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict kw;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                throw py::error_already_set();
        std::vector<py::object> bound =
            g_add_sig->bind(given, py::reinterpret_borrow<py::kwargs>(kw));
        for (std::size_t i = 0; i < 5; ++i) a[i] = bound[i].release().ptr();
    } catch (py::error_already_set &e) {
        for (PyObject *o : a) Py_XDECREF(o);
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        for (PyObject *o : a) Py_XDECREF(o);
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    PyObject *r = add_raw(a[0], a[1], a[2], a[3], a[4]);
    for (PyObject *o : a) Py_DECREF(o);
    return r;
}
PyMethodDef lite_add_def = {"add", (PyCFunction)(void (*)(void))lite_add_entry,
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

void lite_commit(py::object self) { self.attr("_init_async_executor")(); }

void lite_close(py::object self) { self.attr("_commit")(); }

// Every close() waits for the writes made so far and raises a kept failure.
void lite_close_public(py::object self) { self.attr("_close")(); }

// ------------------------------------------------------------ finaliser

bool on_writer_thread(const py::object &executor) {
    py::object threads = py::getattr(executor, "_threads", py::none());
    if (threads.is_none()) return false;
    py::object current = mattr("threading").attr("current_thread")();
    const int r = PySequence_Contains(threads.ptr(), current.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void warn_lost(const py::object &err) {
    py::str text(py::str("A background write of the SQLite store failed and was never reported: "
                         "{}: {}")
                     .format(py::type::of(err).attr("__name__"), err));
    mattr("user_warning")(text);
}

// Drop: wait for the queued writes and report a failure nobody was told of.
// Never raises.  When the last reference goes on the writer's own thread
// (after its last job) there is nothing left to wait for.
void lite_del(py::object self) {
    try {
        py::dict d = self.attr("__dict__");
        py::object executor = d.attr("get")("_async_executor");
        // While the interpreter ends, its threads are joined already and no new
        // writer can start: only the kept failure is left to report.
#if PY_VERSION_HEX >= 0x030D0000
        const bool ending = Py_IsFinalizing() != 0;
#else
        const bool ending = _Py_IsFinalizing() != 0;
#endif
        if (!executor.is_none() && (ending || on_writer_thread(executor))) {
            executor.attr("shutdown")(py::arg("wait") = false);
            py::object err = take_error(self);
            if (!err.is_none()) warn_lost(err);
            return;
        }
        try {
            self.attr("_close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn_lost(e.value());
        }
        // Also a failure kept since (a subclass's _close that did not raise).
        py::object err = take_error(self);
        if (!err.is_none()) warn_lost(err);
    } catch (py::error_already_set &e) {
        e.restore();
        PyErr_Clear();
    } catch (...) {
        PyErr_Clear();
    }
}

TESSARYN_MEMBERS(DataManagerSqlite) {
    c.doc(
        "Data manager that keeps the rows in an SQLite database file (the schema's\n"
        "db_file) or in memory (in_memory).  Appends go through one background\n"
        "writer; commit() waits for them and raises a failed one.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "schema : DMSchemaSqlite or dict, default None\n"
        "    The store's schema; its `db_file` names the database file (None: a\n"
        "    file in the working directory) and `in_memory` keeps the database in\n"
        "    memory.\n"
        "**kwargs\n"
        "    Passed to the data manager (`working_directory`, ...).");
    c.method("__init__(self, schema=None, **kwargs)", nullptr, lite_init);
    g_add_sig = new Signature("add(self, table_name, data, index=True, *, async_mode=False)",
                              c.name() + ".");
    lite_add_def.ml_doc =
        (new std::string(g_add_sig->docstring(
             "Append the rows of a data frame to a table through the writer.\n"
             "\n"
             "Rows whose key is stored already are skipped.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the table; a missing table is created from the frame.\n"
             "data : pandas.DataFrame\n"
             "    The rows to append.\n"
             "index : bool, default True\n"
             "    Also write the frame's row index as columns.\n"
             "async_mode : bool, default False\n"
             "    Return before the rows are written (`commit()` waits for them);\n"
             "    otherwise wait for them.")))
            ->c_str();
    PyObject *fn = PyCFunction_NewEx(&lite_add_def, nullptr, this_module().attr("__name__").ptr());
    if (!fn) throw py::error_already_set();
    PyObject *method = PyInstanceMethod_New(fn);
    Py_DECREF(fn);
    if (!method) throw py::error_already_set();
    c.attr("add", py::reinterpret_steal<py::object>(method));
    c.method("_commit(self)",
             "Wait until every queued write has finished, start a new writer and raise\n"
             "a kept failure of a background write.",
             lite_commit);
    c.method("_init_async_executor(self)",
             "Stop the writer after its queued writes, start a new one, then raise a\n"
             "kept failure (nothing when async_save is false).",
             lite_init_async_executor);
    c.method("_handle_async_error(self, r)",
             "Done-callback of a queued write: keep the failure of the future `r`.",
             lite_handle_async_error);
    c.method("_check_transaction_errors(self)", "Raise the kept failure once, emptying the slot.",
             lite_check_transaction_errors);
    c.method("_close(self)", "Commit: wait for the writer and raise a kept failure.", lite_close);
    c.method("close(self)",
             "Wait for every write so far and raise a kept failure; the manager stays\n"
             "usable, and every call does the same.",
             lite_close_public);
    c.method("__del__(self)", nullptr, lite_del);
}

}  // namespace

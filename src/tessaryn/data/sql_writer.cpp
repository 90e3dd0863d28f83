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

// Stop the writer after every queued job (callbacks included), start a new
// one, then raise a kept failure.  Holding tran_lock while renewing keeps
// writing calls of other threads away from the stopped writer.
void lite_init_async_executor(py::object self) {
    if (!truthy(cls_attr(self, "async_save"))) return;
    bool had_writer = false;
    auto renew = [&] {
        py::object old = self.attr("_async_executor");
        if (!old.is_none()) {
            had_writer = true;
            old.attr("shutdown")();
        }
        self.attr("_async_executor") = mattr("DMThreadPoolExecutor")(
            py::arg("max_workers") = 1,
            py::arg("queue_maxsize") = cls_attr(self, "async_save_queue_maxsize"));
    };
    py::object lock = py::getattr(self, "tran_lock", py::none());
    if (lock.is_none()) {
        renew();
    } else {
        with_block(lock, renew);
    }
    if (had_writer) self.attr("_check_transaction_errors")();
}

void lite_add(py::object self, py::object table_name, py::object data, py::object index,
              py::object async_mode) {
    py::object job = mattr("functools").attr("partial")(self.attr("_add"), table_name, data, index);
    if (!truthy(cls_attr(self, "async_save"))) {
        job();
        return;
    }
    py::object executor = self.attr("_async_executor");
    if (executor.is_none()) {
        self.attr("_init_async_executor")();
        executor = self.attr("_async_executor");
    }
    py::object future = executor.attr("submit")(job);
    job = py::object();
    future.attr("add_done_callback")(self.attr("_handle_async_error"));
    future = py::object();
    if (!truthy(async_mode)) self.attr("commit")();
}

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
    c.doc("Data manager that keeps the rows in an SQLite database file (the schema's\n"
          "db_file) or in memory (in_memory).  Appends go through one background\n"
          "writer; commit() waits for them and raises a failed one.");
    c.method("__init__(self, schema=None, **kwargs)", nullptr, lite_init);
    c.method("add(self, table_name, data, index=True, *, async_mode=False)",
             "Append the rows of the frame `data` to `table_name` through the writer;\n"
             "with `async_mode` the call returns before they are written, otherwise it\n"
             "waits for them (commit).  Rows whose key is stored already are skipped.",
             lite_add);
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

// tessaryn.data.helpers: the bounded thread-pool executor and the
// transaction decorator of storage objects that write in the background.
//
// submit and the transaction wrapper may block for long (a full executor, a
// busy lock, a write that waits on the executor).  When the interpreter ends
// a daemon thread that waits there, it unwinds the thread's stack without
// the GIL, and any C++ object that releases a Python reference on the way
// out crashes the process.  So these two are entered as plain C functions
// that hold only plain references while they wait; their parameter lists
// still give their text signatures and the messages of a wrong call.
#include "helpers_internal.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tessaryn::helpers {
namespace {

// Parameter lists of the two blocking entries, parsed at import and kept
// for the life of the process.
const Signature *g_submit_sig = nullptr;
const Signature *g_execute_sig = nullptr;

// The interpreter's message for a wrong call of `sig` (binding fails), as a
// pending error; returns the bound objects otherwise.
bool bind_fastcall(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   std::vector<py::object> &out) {
    try {
        py::tuple a(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict kw;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                throw py::error_already_set();
        out = sig.bind(a, py::reinterpret_borrow<py::kwargs>(kw));
        return true;
    } catch (py::error_already_set &e) {
        e.restore();
        return false;
    }
}

// A C function as a method: bound to the instance it is read from.
py::object as_method(PyObject *cfunc) {
    if (!cfunc) throw py::error_already_set();
    PyObject *m = PyInstanceMethod_New(cfunc);
    Py_DECREF(cfunc);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// A docstring kept for the life of the process (PyMethodDef keeps a pointer).
const char *kept_doc(const std::string &text) { return (new std::string(text))->c_str(); }

// ============================================================ executor

void executor_init(py::object self, py::tuple args, py::object maxsize, py::dict kwargs) {
    super_of("DMThreadPoolExecutor", self).attr("__init__")(*args, **kwargs);
    // The work still goes through the base's own queue; a semaphore taken
    // before the base submit and given back when the task is done bounds
    // the waiting work.  Blocking on it holds no lock that other executors
    // of the process need (the base submit holds one while it puts).
    py::object slots = py::none();
    if (rich_compare(maxsize, py::int_(0), Py_GT)) {
        // Waiting items plus the ones the workers are running.
        py::object bound = maxsize + self.attr("_max_workers");
        slots = py::module_::import("threading").attr("Semaphore")(bound);
    }
    self.attr("_queue_maxsize") = maxsize;
    self.attr("_submit_slots") = slots;
}

// The done callback of a bounded submit: gives its slot back.
void release_slot(py::object release, py::object /*future*/) { release(); }

// functools.partial(<release_slot>, release): the done callback of one task.
PyObject *release_callback(PyObject *release) {
    try {
        py::object &fn = kept("tessaryn.data.helpers.release_slot");
        if (!fn)
            fn = bound_function(std::make_shared<const Signature>("_release_slot(release, future)"),
                                release_slot, nullptr, false, this_module());
        py::object partial = py::module_::import("functools").attr("partial");
        return partial(fn, py::reinterpret_borrow<py::object>(release)).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

// 1 once the interpreter has begun to end (the base submit refuses all new
// work from then on), 0 before, -1 on error.
int interpreter_ending() {
    PyObject *mod = PyImport_ImportModule("concurrent.futures.thread");
    if (!mod) return -1;
    PyObject *v = PyObject_GetAttrString(mod, "_shutdown");
    Py_DECREF(mod);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int t = PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

// 1 when the base submit refuses new work at once (shut down, broken, or
// the interpreter is exiting), 0 otherwise, -1 on error.
int executor_refuses_work(PyObject *self) {
    for (const char *flag : {"_broken", "_shutdown"}) {
        PyObject *v = PyObject_GetAttrString(self, flag);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            continue;
        }
        int t = PyObject_IsTrue(v);
        Py_DECREF(v);
        if (t != 0) return t;
    }
    return interpreter_ending();
}

// While the interpreter ends, the exit handler of the executors waits for
// every worker to run its queued work.  A thread that keeps submitting then
// (refused at once, in a loop that never lets go of the GIL) would make each
// GIL hand-back of the workers wait a full switch interval, so draining the
// queue took minutes.  The refused submitter waits here for this executor's
// workers to end first, with the GIL released, for a second at most: a
// worker that cannot end while the submitter holds something it needs still
// gets the refusal (and with it the lock back) after that.
constexpr double kExitWaitSeconds = 1.0;

int wait_for_workers(PyObject *self) {
    PyObject *threads = PyObject_GetAttrString(self, "_threads");
    if (!threads) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject *list = PySequence_List(threads);
    Py_DECREF(threads);
    if (!list) return -1;
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *current =
        threading ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
    Py_XDECREF(threading);
    if (!current) {
        Py_DECREF(list);
        return -1;
    }
    int rc = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWaitSeconds);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && rc == 0; ++i) {
        PyObject *t = PyList_GET_ITEM(list, i);
        if (t == current) continue;
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        PyObject *r = PyObject_CallMethod(t, "join", "d", left);
        if (!r) rc = -1;
        Py_XDECREF(r);
    }
    Py_DECREF(current);
    Py_DECREF(list);
    return rc;
}

PyObject *executor_submit(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 2) {
        // self and fn are positional-only: this call is wrong.
        std::vector<py::object> unused;
        if (bind_fastcall(*g_submit_sig, args, nargs, kwnames, unused))
            PyErr_SetString(PyExc_SystemError, "submit() bound without fn");
        return nullptr;
    }
    PyObject *self = args[0];
    PyObject *cls;  // borrowed: the module keeps its classes
    try {
        cls = built_class("DMThreadPoolExecutor").ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    PyObject *sup = PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, cls, self, nullptr);
    if (!sup) return nullptr;
    PyObject *base_submit = PyObject_GetAttrString(sup, "submit");
    Py_DECREF(sup);
    if (!base_submit) return nullptr;

    const int ending = interpreter_ending();
    if (ending != 0) {
        // The base refuses it: after the workers are done, when it is only
        // the interpreter's end that refuses it.
        PyObject *future = nullptr;
        if (ending > 0 && wait_for_workers(self) == 0)
            future = PyObject_Vectorcall(base_submit, args + 1, nargs - 1, kwnames);
        Py_DECREF(base_submit);
        return future;
    }

    PyObject *slots = PyObject_GetAttrString(self, "_submit_slots");
    if (!slots) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(base_submit);
            return nullptr;
        }
        PyErr_Clear();
        slots = Py_NewRef(Py_None);
    }
    bool take_slot = slots != Py_None;
    if (take_slot) {
        PyObject *got = PyObject_CallMethod(slots, "acquire", "O", Py_False);
        int free_slot = got ? PyObject_IsTrue(got) : -1;
        Py_XDECREF(got);
        int refuses = free_slot == 0 ? executor_refuses_work(self) : 0;
        if (free_slot < 0 || refuses < 0) {
            Py_DECREF(slots);
            Py_DECREF(base_submit);
            return nullptr;
        }
        if (refuses) {
            // The base refuses it at once, without waiting for room.
            take_slot = false;
        } else if (!free_slot) {
            got = PyObject_CallMethod(slots, "acquire", nullptr);
            if (!got) {
                Py_DECREF(slots);
                Py_DECREF(base_submit);
                return nullptr;
            }
            Py_DECREF(got);
        }
    }
    PyObject *future = PyObject_Vectorcall(base_submit, args + 1, nargs - 1, kwnames);
    Py_DECREF(base_submit);
    if (!take_slot) {
        Py_DECREF(slots);
        return future;
    }
    PyObject *release = PyObject_GetAttrString(slots, "release");
    Py_DECREF(slots);
    if (!future || !release) {
        // Give the slot back; the submit's own error is the one reported.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (release) {
            PyObject *r = PyObject_CallNoArgs(release);
            if (!r) PyErr_Clear();
            Py_XDECREF(r);
            Py_DECREF(release);
        }
        PyErr_Restore(t, v, tb);
        Py_XDECREF(future);
        return nullptr;
    }
    PyObject *callback = release_callback(release);
    Py_DECREF(release);
    if (!callback) {
        Py_DECREF(future);
        return nullptr;
    }
    PyObject *r = PyObject_CallMethod(future, "add_done_callback", "O", callback);
    Py_DECREF(callback);
    if (!r) {
        Py_DECREF(future);
        return nullptr;
    }
    Py_DECREF(r);
    return future;
}
PyMethodDef executor_submit_def = {"submit", (PyCFunction)(void (*)(void))executor_submit,
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

TESSARYN_MEMBERS(DMThreadPoolExecutor) {
    c.doc("A ThreadPoolExecutor whose submit waits while queue_maxsize work items wait.");
    c.method("__init__(self, *args, queue_maxsize: int = 0, **kwargs)", nullptr, executor_init);
    g_submit_sig = new Signature("submit(self, fn, /, *args, **kwargs)", c.name() + ".");
    executor_submit_def.ml_doc = kept_doc(
        g_submit_sig->docstring("Submit fn, waiting first while the bounded work is full."));
    c.attr("submit", as_method(PyCFunction_NewEx(&executor_submit_def, nullptr,
                                                 this_module().attr("__name__").ptr())));
}

// ============================================================ transaction

// `type(mgr).<name>`, refused as the with statement refuses it.
PyObject *context_method(PyObject *mgr, const char *name, const char *suffix) {
    PyObject *m = PyObject_GetAttrString((PyObject *)Py_TYPE(mgr), name);
    if (!m && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(mgr)->tp_name, suffix);
    }
    return m;
}

PyObject *transaction_execute(PyObject *func, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

// `self` given by keyword (or not at all): bind by the parameter list, then
// run with self first.
PyObject *execute_by_keyword(PyObject *func, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    PyObject *self = nullptr, *rest = nullptr;
    {
        std::vector<py::object> bound;
        if (!bind_fastcall(*g_execute_sig, args, nargs, kwnames, bound)) return nullptr;
        self = bound[0].release().ptr();
        rest = bound[2].release().ptr();
    }
    PyObject *one = PyTuple_Pack(1, self);
    Py_DECREF(self);
    PyObject *r = nullptr;
    if (one) {
        // As a call with the bound keywords: func(self, **rest).
        PyObject *stack[1] = {PyTuple_GET_ITEM(one, 0)};
        PyObject *names = PyTuple_New(PyDict_GET_SIZE(rest));
        PyObject *full = names ? PyTuple_New(1 + PyDict_GET_SIZE(rest)) : nullptr;
        if (full) {
            Py_INCREF(stack[0]);
            PyTuple_SET_ITEM(full, 0, stack[0]);
            PyObject *key, *value;
            Py_ssize_t pos = 0, i = 0;
            while (PyDict_Next(rest, &pos, &key, &value)) {
                PyTuple_SET_ITEM(names, i, Py_NewRef(key));
                PyTuple_SET_ITEM(full, 1 + i, Py_NewRef(value));
                ++i;
            }
            r = transaction_execute(func, &PyTuple_GET_ITEM(full, 0), 1,
                                    PyTuple_GET_SIZE(names) ? names : nullptr);
            Py_DECREF(full);
        }
        Py_XDECREF(names);
        Py_DECREF(one);
    }
    Py_DECREF(rest);
    return r;
}

// The wrapper: m_self is the wrapped function, args[0] the storage object.
PyObject *transaction_execute(PyObject *func, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) return execute_by_keyword(func, args, nargs, kwnames);
    PyObject *self = args[0];
    PyObject *r = PyObject_CallMethod(self, "_check_transaction_errors", nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
    PyObject *lock = PyObject_GetAttrString(self, "tran_lock");
    if (!lock) return nullptr;
    PyObject *enter = context_method(lock, "__enter__", "");
    if (!enter) {
        Py_DECREF(lock);
        return nullptr;
    }
    PyObject *exit = context_method(lock, "__exit__", " (missed __exit__ method)");
    if (!exit) {
        Py_DECREF(enter);
        Py_DECREF(lock);
        return nullptr;
    }
    r = PyObject_CallOneArg(enter, lock);
    Py_DECREF(enter);
    if (!r) {
        Py_DECREF(exit);
        Py_DECREF(lock);
        return nullptr;
    }
    Py_DECREF(r);

    PyObject *result = PyObject_Vectorcall(func, args, nargs, kwnames);
    if (result) {
        r = PyObject_CallFunctionObjArgs(exit, lock, Py_None, Py_None, Py_None, nullptr);
        Py_DECREF(exit);
        Py_DECREF(lock);
        if (!r) {
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(r);
        return result;
    }
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    r = PyObject_CallFunctionObjArgs(exit, lock, t, v, tb ? tb : Py_None, nullptr);
    Py_DECREF(exit);
    Py_DECREF(lock);
    if (!r) {
        // An error of __exit__ replaces the method's, which becomes its context.
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v2 != v) PyException_SetContext(v2, Py_NewRef(v));
        PyErr_Restore(t2, v2, tb2);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return nullptr;
    }
    int swallow = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (swallow < 0) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return nullptr;
    }
    if (swallow) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        Py_RETURN_NONE;
    }
    PyErr_Restore(t, v, tb);
    return nullptr;
}
PyMethodDef transaction_execute_def = {"_execute", (PyCFunction)(void (*)(void))transaction_execute,
                                       METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object transaction(py::object func) {
    return as_method(PyCFunction_NewEx(&transaction_execute_def, func.ptr(),
                                       this_module().attr("__name__").ptr()));
}
TESSARYN_FUNCTIONS {
    g_execute_sig = new Signature("_execute(self, *args, **kwargs)");
    transaction_execute_def.ml_doc = kept_doc(
        g_execute_sig->docstring("Run the wrapped method under the object's transaction lock."));
    m.def("transaction(func)",
          "Wrap a storage method: check earlier background failures, then run it under tran_lock.",
          transaction);
}

}  // namespace
}  // namespace tessaryn::helpers

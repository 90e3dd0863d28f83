// tessaryn.data.helpers: data conversion, input chunking, missing-value
// detection, a bounded thread-pool executor and the transaction decorator.
//
// Everything here works on Python objects, so it is written against the
// Python C API through pybind11; there is no numeric hot loop worth a kernel.
// Names the module imports (np, pd, itertools, ...) are module attributes
// and are looked up at call time.
#include "tessaryn/common.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The module object, kept alive for the life of the process.
PyObject *g_module = nullptr;
// The DMThreadPoolExecutor class (for super()).
PyObject *g_executor_cls = nullptr;

py::object G(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

bool is_instance(const py::handle &o, const py::handle &cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool rich_eq(const py::handle &a, const py::handle &b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// Next item of a Python iterator, or a null object at its end.
py::object next_or_null(const py::handle &it) {
    PyObject *r = PyIter_Next(it.ptr());
    if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(r);
}

// True when the pending error is an ordinary one (an Exception subclass);
// interrupts and system exits are never swallowed.
bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// The lowest stack address this thread may reach before a nested
// conversion gives up, found once per thread; null when unknown.
const char *stack_floor() {
    thread_local bool known = false;
    thread_local const char *floor = nullptr;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
                // Keep a quarter of the stack (at most 256 KiB) for what runs
                // below the last level: Python callbacks, copies, allocations.
                const std::size_t reserve = std::min<std::size_t>(size / 4, 256 * 1024);
                floor = static_cast<const char *>(addr) + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}

// One level of a nested conversion: counted against the interpreter's
// recursion limit, and refused with RecursionError when the thread's C stack
// runs low (a level costs far more C stack than a Python frame, so a small
// thread stack would otherwise overflow before the limit is reached).
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
        const char *floor = stack_floor();
        if (floor && static_cast<const char *>(__builtin_frame_address(0)) < floor) {
            Py_LeaveRecursiveCall();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

std::string type_name(const py::handle &o) {
    return py::str(py::type::of(o).attr("__name__")).cast<std::string>();
}

// cls(**mapping), with the interpreter's errors for a non-mapping and for
// keys that are not texts.
py::object call_with_mapping(const py::handle &cls, const py::handle &mapping) {
    py::dict kw;
    merge_star_star(cls, kw, mapping);
    PyObject *r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a, b = o`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(const py::handle &o) {
    py::list l = unpack(o, 2);
    return {l[0], l[1]};
}

// ============================================================ dataclasses

py::object dataclass_to_dict(const py::object &obj, const py::object &dict_factory) {
    RecursionGuard guard(" in dataclass_to_dict");
    py::object dataclasses = G("dataclasses");
    if (truthy(dataclasses.attr("is_dataclass")(obj))) {
        py::list pairs;
        for (py::handle f : dataclasses.attr("fields")(obj)) {
            py::object name = f.attr("name");
            py::object value = obj.attr(name);
            pairs.append(py::make_tuple(name, dataclass_to_dict(value, dict_factory)));
        }
        PyObject *hook = PyObject_GetAttrString(obj.ptr(), "dict_factory");
        if (!hook) {
            // A failed lookup of an ordinary kind means "no hook".
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return dict_factory(pairs);
        }
        return py::reinterpret_steal<py::object>(hook)(pairs);
    }
    PyObject *o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object cls = py::type::of(obj);
        if (PyTuple_Check(o) && py::hasattr(cls, "_fields")) {
            // A named tuple takes its fields positionally.
            py::list items;
            for (py::handle v : obj) items.append(dataclass_to_dict(py::reinterpret_borrow<py::object>(v), dict_factory));
            return cls(*items);
        }
        py::object src = py::iter(obj);
        py::object factory = dict_factory;
        return cls(make_lazy_iterator([src, factory]() -> py::object {
            py::object v = next_or_null(src);
            if (!v) return v;
            return dataclass_to_dict(v, factory);
        }));
    }
    if (PyDict_Check(o)) {
        py::object cls = py::type::of(obj);
        py::object src = py::iter(obj.attr("items")());
        py::object factory = dict_factory;
        py::object pairs = make_lazy_iterator([src, factory]() -> py::object {
            py::object kv = next_or_null(src);
            if (!kv) return kv;
            auto key_value = unpack2(kv);
            py::object key = dataclass_to_dict(key_value.first, factory);
            return py::make_tuple(key, dataclass_to_dict(key_value.second, factory));
        });
        // A defaultdict takes its default factory first.
        if (is_instance(obj, py::module_::import("collections").attr("defaultdict")))
            return cls(obj.attr("default_factory"), pairs);
        return cls(pairs);
    }
    return G("copy").attr("deepcopy")(obj);
}

// The X of a field declared Optional[X] (or X | None); a null object for
// any other declared type.
py::object optional_inner(const py::object &declared, const py::object &typing) {
    py::object origin = typing.attr("get_origin")(declared);
    if (origin.is_none()) return py::object();
    bool is_union = origin.is(typing.attr("Union"));
    if (!is_union) {
        py::object types = py::module_::import("types");
        if (py::hasattr(types, "UnionType")) is_union = origin.is(types.attr("UnionType"));
    }
    if (!is_union) return py::object();
    py::object none_type = py::type::of(py::none());
    py::object only;
    int count = 0;
    for (py::handle a : typing.attr("get_args")(declared)) {
        if (a.is(none_type)) continue;
        only = py::reinterpret_borrow<py::object>(a);
        ++count;
    }
    if (count == 1) return only;
    return py::object();
}

py::object dicts_to_dataclasses(const py::object &instance) {
    RecursionGuard guard(" in dicts_to_dataclasses");
    py::object dataclasses = G("dataclasses");
    py::object typing = G("typing");
    py::object is_dataclass = dataclasses.attr("is_dataclass");
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type);
    for (py::handle f : dataclasses.attr("fields")(instance)) {
        py::object name = f.attr("name");
        py::object value = instance.attr(name);
        py::object ftype = f.attr("type");
        if (truthy(is_dataclass(ftype)) && is_instance(value, dict_type)) {
            py::setattr(instance, name, call_with_mapping(ftype, value));
            continue;
        }
        // Optional[X] of a data class X: a dict is built as an X, like for a
        // plain X field, and an X object stays; the record-list rule below
        // would index either with 0.
        py::object inner = optional_inner(ftype, typing);
        if (inner && truthy(is_dataclass(inner))) {
            if (is_instance(value, dict_type)) {
                py::setattr(instance, name, call_with_mapping(inner, value));
                continue;
            }
            if (truthy(is_dataclass(value))) continue;
        }
        if (!truthy(value)) continue;
        py::tuple args = typing.attr("get_args")(ftype);
        if (args.size() == 0) continue;
        py::object item_type = args[0];
        if (!truthy(is_dataclass(item_type))) continue;
        if (truthy(is_dataclass(value[py::int_(0)]))) continue;
        py::list converted;
        for (py::handle el : value)
            converted.append(dicts_to_dataclasses(call_with_mapping(item_type, el)));
        py::setattr(instance, name, converted);
    }
    return instance;
}

// ============================================================ executor

void executor_init(py::object self, py::args args, py::kwargs kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    py::object maxsize = py::int_(0);
    if (kw.contains("queue_maxsize")) {
        maxsize = kw["queue_maxsize"];
        PyDict_DelItemString(kw.ptr(), "queue_maxsize");
    }
    check_int(maxsize, "queue_maxsize");
    py::object cls = py::reinterpret_borrow<py::object>(g_executor_cls);
    builtin("super")(cls, self).attr("__init__")(*args, **kw);
    // The work still goes through the base's own queue; a semaphore taken
    // before the base submit and given back when the task is done bounds
    // the waiting work.  Blocking on it holds no lock that other executors
    // of the process need (the base submit holds one while it puts).
    py::object slots = py::none();
    if (PyObject_RichCompareBool(maxsize.ptr(), py::int_(0).ptr(), Py_GT) == 1) {
        // Waiting items plus the ones the workers are running.
        py::object bound = maxsize + self.attr("_max_workers");
        slots = py::module_::import("threading").attr("Semaphore")(bound);
    }
    self.attr("_queue_maxsize") = maxsize;
    self.attr("_submit_slots") = slots;
}

// submit and the transaction wrapper may block for long (a full executor, a
// busy lock, a write that waits on the executor).  When the interpreter ends
// a daemon thread that waits there, it unwinds the thread's stack without
// the GIL; so these two are written against the C API with plain
// references and no C++ object with a destructor in their frames, and such
// a thread goes as quietly as one waiting in Python code.

// Semaphore.release of `slots`, called as a done callback with the future.
PyObject *release_slot(PyObject *release, PyObject * /*future*/) {
    return PyObject_CallNoArgs(release);
}
PyMethodDef release_slot_def = {"_release_slot", (PyCFunction)release_slot, METH_O, nullptr};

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

PyObject *executor_submit(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "submit() missing 1 required positional argument: 'self'");
        return nullptr;
    }
    PyObject *self = args[0];
    PyObject *sup = PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, g_executor_cls, self, nullptr);
    if (!sup) return nullptr;
    PyObject *base_submit = PyObject_GetAttrString(sup, "submit");
    Py_DECREF(sup);
    if (!base_submit) return nullptr;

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
    PyObject *callback = PyCFunction_New(&release_slot_def, release);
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
PyMethodDef executor_submit_def = {
    "submit", (PyCFunction)(void (*)(void))executor_submit, METH_FASTCALL | METH_KEYWORDS,
    "submit(self, fn, /, *args, **kwargs)\n--\n\n"
    "Submit fn, waiting first while the bounded work is full."};

// ============================================================ transaction

// `type(mgr).<name>`, refused as the with statement refuses it.
PyObject *context_method(PyObject *mgr, const char *name, const char *suffix) {
    PyObject *m = PyObject_GetAttrString((PyObject *)Py_TYPE(mgr), name);
    if (!m && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(mgr)->tp_name, suffix);
    }
    return m;
}

// The wrapper: m_self is the wrapped function, args[0] the storage object.
PyObject *transaction_execute(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "_execute() missing 1 required positional argument: 'self'");
        return nullptr;
    }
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
PyMethodDef transaction_execute_def = {
    "_execute", (PyCFunction)(void (*)(void))transaction_execute, METH_FASTCALL | METH_KEYWORDS,
    "Run the wrapped method under the object's transaction lock."};

// As a method: bound to the instance it is read from, like a function.
py::object as_method(PyObject *cfunc) {
    if (!cfunc) throw py::error_already_set();
    PyObject *m = PyInstanceMethod_New(cfunc);
    Py_DECREF(cfunc);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object module_name() { return py::reinterpret_borrow<py::object>(g_module).attr("__name__"); }

py::object transaction(py::object func) {
    return as_method(PyCFunction_NewEx(&transaction_execute_def, func.ptr(), module_name().ptr()));
}

// ============================================================ iteration and files

py::tuple iter_first(py::object it) {
    py::object iterator = py::iter(it);
    py::object first = builtin("next")(iterator);
    py::list head;
    head.append(first);
    return py::make_tuple(first, G("itertools").attr("chain")(head, iterator));
}

const char *kEmptyPaths = "Empty list provided for the `file_path` argument";

py::object file_path_to_iterable(py::object file_path) {
    py::object iterator;
    try {
        PyObject *p = file_path.ptr();
        // bytes is a path too, never an iterable of path characters.
        if (PyUnicode_Check(p) || PyBytes_Check(p) || is_instance(file_path, G("os").attr("PathLike"))) {
            py::list one;
            one.append(file_path);
            iterator = py::iter(one);
        } else {
            iterator = py::iter(file_path);
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        std::string msg = "Invalid file path type: '" +
                          py::str(py::getattr(file_path, "__class__").attr("__name__")).cast<std::string>() +
                          "'. Expected os.PathLike, str or an iterable of os.PathLike, str";
        py::raise_from(e, PyExc_TypeError, msg.c_str());
        throw py::error_already_set();
    }
    try {
        py::tuple r = G("iter_first")(iterator);
        return r[1];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_StopIteration)) throw;
        raise(PyExc_ValueError, kEmptyPaths);
    }
}

struct FileChain {
    py::object paths;    // iterator over path arguments
    py::object entries;  // iterator over the current path's entries, or null
    bool include_dirs;
};

py::object file_path_to_files(py::object file_path, py::object include_dirs, py::object sort_by_name) {
    py::object paths = G("file_path_to_iterable")(file_path);
    auto st = std::make_shared<FileChain>();
    st->paths = paths;
    st->include_dirs = truthy(include_dirs);
    py::object chain = make_lazy_iterator([st]() -> py::object {
        py::object Path = G("pathlib").attr("Path");
        for (;;) {
            if (!st->entries) {
                py::object p = next_or_null(st->paths);
                if (!p) return p;
                if (PyBytes_Check(p.ptr())) p = G("os").attr("fsdecode")(p);
                py::object path = Path(p);
                if (truthy(path.attr("is_dir")())) {
                    st->entries = py::iter(path.attr("iterdir")());
                } else {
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
    if (truthy(sort_by_name)) seq = py::iter(builtin("sorted")(chain));
    py::tuple two = G("itertools").attr("tee")(seq, 2);
    py::object sentinel = builtin("object")();
    py::object first = builtin("next")(two[0], sentinel);
    if (first.is(sentinel))
        raise(PyExc_ValueError,
              "A nonexistent file or an empty folder were provided for the `file_path` argument.");
    return two[1];
}

py::object resolve_reader_chunk_size_param_name(py::object reader_f) {
    py::object pd = G("pd");
    if (rich_eq(reader_f, pd.attr("read_csv")) || rich_eq(reader_f, pd.attr("read_hdf")))
        return py::str("chunksize");
    py::object params = G("inspect").attr("signature")(reader_f).attr("parameters");
    py::list names;
    for (py::handle n : params) names.append(n);
    for (const char *cand : {"chunksize"}) {
        py::str c(cand);
        if (names.contains(c)) return std::move(c);
    }
    return py::none();
}

py::list to_ranges(py::object numbers) {
    check_list(numbers, "numbers");
    py::list out;
    PyObject *lst = numbers.ptr();
    py::object group_key, first, last;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lst, i));
        py::object key = py::int_(i) - v;
        if (group_key) {
            int same = PyObject_RichCompareBool(group_key.ptr(), key.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) {
                last = v;
                continue;
            }
            out.append(py::make_tuple(first, last));
        }
        group_key = key;
        first = last = v;
    }
    if (group_key) out.append(py::make_tuple(first, last));
    return out;
}

py::object df_to_iterable(py::object df) {
    if (truthy(G("is_dataset")(df))) {
        py::list one;
        one.append(df);
        return std::move(one);
    }
    return df;
}

py::object to_df_target(py::object df) {
    PyObject *l = PySequence_List(G("df_to_iterable")(df).ptr());
    if (!l) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(l);
    if (items.size() == 1) return py::make_tuple(items[0], py::none());
    return std::move(items);
}

struct ChunkSource {
    py::object iterable, size, source;
};

py::object to_chunks(py::object iterable, py::object size) {
    auto st = std::make_shared<ChunkSource>();
    st->iterable = iterable;
    st->size = size;
    return make_lazy_iterator([st]() -> py::object {
        if (!st->source) {
            st->source = py::iter(st->iterable);
            st->iterable = py::none();
        }
        py::object itertools = G("itertools");
        py::object slice = itertools.attr("islice")(st->source, st->size);
        py::object first = next_or_null(slice);
        if (!first) return first;
        py::list head;
        head.append(first);
        return itertools.attr("chain")(head, slice);
    });
}

py::object arr_to_chunks(py::object arr, py::object max_size) {
    Py_ssize_t n = PyObject_Length(arr.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::list();
    py::object len = py::int_(n);
    py::object parts;
    int small = PyObject_RichCompareBool(len.ptr(), max_size.ptr(), Py_LE);
    if (small < 0) throw py::error_already_set();
    if (small) {
        parts = py::int_(1);
    } else {
        PyObject *q = PyNumber_FloorDivide(len.ptr(), max_size.ptr());
        if (!q) throw py::error_already_set();
        parts = py::reinterpret_steal<py::object>(q) + py::int_(1);
    }
    return G("np").attr("array_split")(arr, parts);
}

// ============================================================ type tests

py::object issubdtype(const py::object &v, const char *what) {
    py::object np = G("np");
    return np.attr("issubdtype")(v, np.attr(what));
}

py::object to_dtype(py::object v) {
    py::object np = G("np");
    py::object dtype = np.attr("dtype");
    try {
        return dtype(dtype(v).attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        return dtype(v.attr("numpy_dtype").attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        return dtype(v.attr("type"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return dtype(py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type));
}

bool has_attr_quiet(const py::handle &v, const char *name) {
    PyObject *r = PyObject_GetAttrString(v.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool is_dataset(py::object v) { return has_attr_quiet(v, "ndim") && has_attr_quiet(v, "shape"); }

bool is_pd_array(py::object arr) {
    py::object pd = G("pd");
    py::object cls = arr.attr("__class__");
    int r = PyObject_IsSubclass(cls.ptr(), py::make_tuple(pd.attr("DataFrame"), pd.attr("Series")).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object to_df(py::object arr) {
    py::object frame = G("pd").attr("DataFrame");
    if (is_instance(arr, frame)) return arr;
    return frame(arr);
}

bool is_ndarray(py::object arr) { return is_instance(arr, G("np").attr("ndarray")); }

py::object to_ndarray(py::object arr) {
    if (truthy(G("is_ndarray")(arr))) return arr;
    py::object out = G("np").attr("array")(arr);
    // Some containers (pandas frames under NumPy 2) hand np.array a view of
    // their own memory and ignore its copy request; the caller must get an
    // array of its own, not one that writes through to its frame.
    if (!out.attr("base").is_none()) out = out.attr("copy")();
    return out;
}

py::object y_to1d(py::object y) {
    if (rich_eq(y.attr("ndim"), py::int_(2))) return y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return y;
}

// ============================================================ missing values

// Cached per call: the markers an object element is tested against.
struct MissingMarkers {
    py::object np, na, nat, np_inexact, np_time, texts[3];
};

bool np_true(const py::object &fn, const py::handle &el) { return truthy(fn(el)); }

bool object_is_missing(const py::handle &el, const MissingMarkers &mk) {
    PyObject *o = el.ptr();
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        return std::isnan(d) || std::isinf(d);
    }
    if (PyUnicode_Check(o)) {
        for (const auto &t : mk.texts) {
            int eq = PyObject_RichCompareBool(o, t.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return true;
        }
        return false;
    }
    if (o == Py_None) return true;
    if (PyLong_Check(o)) return false;
    if (PyComplex_Check(o)) {
        Py_complex c = PyComplex_AsCComplex(o);
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::isnan(c.real) || std::isnan(c.imag) || std::isinf(c.real) || std::isinf(c.imag);
    }
    if (el.is(mk.na) || el.is(mk.nat)) return true;
    // Other NumPy floating scalars (float16, float32, longdouble, complex).
    if (is_instance(el, mk.np_inexact))
        return np_true(mk.np.attr("isnan"), el) || np_true(mk.np.attr("isinf"), el);
    if (is_instance(el, mk.np_time)) return np_true(mk.np.attr("isnat"), el);
    return false;
}

py::list get_inf_nan_indexes(py::object arr) {
    py::object dt = arr.attr("dtype");
    py::object np = G("np");
    py::list out;
    py::object object_type = py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);
    bool numpy_dtype = is_instance(dt, np.attr("dtype"));
    py::object walk;
    if (!numpy_dtype) {
        // A pandas extension array: look at its values one by one, with
        // pandas' missing markers standing in for its missing values.
        walk = np.attr("asarray")(arr, py::arg("dtype") = object_type);
    } else if (rich_eq(dt, object_type)) {
        walk = arr;
    }
    if (walk) {
        py::object pd = G("pd");
        MissingMarkers mk;
        mk.np = np;
        mk.na = pd.attr("NA");
        mk.nat = pd.attr("NaT");
        mk.np_inexact = np.attr("inexact");
        mk.np_time = py::make_tuple(np.attr("datetime64"), np.attr("timedelta64"));
        mk.texts[0] = py::str("np.nan");
        mk.texts[1] = py::str("np.inf");
        mk.texts[2] = py::str("-np.inf");
        Py_ssize_t i = 0;
        for (py::handle el : walk) {
            if (object_is_missing(el, mk)) out.append(py::int_(i));
            ++i;
        }
        return out;
    }
    std::string kind = py::str(dt.attr("kind")).cast<std::string>();
    py::object mask;
    if (kind == "f" || kind == "c")
        mask = np.attr("logical_or")(np.attr("isnan")(arr), np.attr("isinf")(arr));
    else if (kind == "M" || kind == "m")
        mask = np.attr("isnat")(arr);
    else
        return out;  // integers, booleans, texts: no missing values possible
    py::tuple where = np.attr("where")(mask);
    out.attr("extend")(where[0]);
    return out;
}

bool is_unsupported_hdf5_array(py::object arr) {
    if (!rich_eq(arr.attr("dtype").attr("kind"), py::str("O"))) return false;
    py::object np = G("np");
    // Texts are labels, even when they spell numbers: "01" and "1" must not
    // both become 1.0.
    py::object flat = np.attr("asarray")(arr).attr("ravel")();
    for (py::handle el : flat)
        if (PyUnicode_Check(el.ptr()) || PyBytes_Check(el.ptr())) return true;
    try {
        np.attr("array")(arr, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return true;
        throw;
    }
    return false;
}

py::object update_n_represents(py::object original, py::object new_, py::object is_classification) {
    if (original.is_none()) return new_;
    if (truthy(is_classification)) {
        for (py::handle kv : new_.attr("items")()) {
            auto class_count = unpack2(kv);
            py::object cls = class_count.first, count = class_count.second;
            int has = PySequence_Contains(original.ptr(), cls.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) {
                py::object stored = original[cls];
                PyObject *r = PyNumber_InPlaceSubtract(stored.ptr(), count.ptr());
                if (!r) throw py::error_already_set();
                original[cls] = py::reinterpret_steal<py::object>(r);
            } else {
                original[cls] = count;
            }
        }
        py::dict kept;
        py::object zero = py::int_(0);
        for (py::handle kv : original.attr("items")()) {
            auto class_count = unpack2(kv);
            PyObject *ne = PyObject_RichCompare(class_count.second.ptr(), zero.ptr(), Py_NE);
            if (!ne) throw py::error_already_set();
            if (truthy(py::reinterpret_steal<py::object>(ne))) kept[class_count.first] = class_count.second;
        }
        return std::move(kept);
    }
    PyObject *r = PyNumber_InPlaceSubtract(original.ptr(), new_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_feature_slice(py::object dset, py::object cat_feature_idx) {
    py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), cat_feature_idx);
    if (is_instance(dset, G("pd").attr("DataFrame"))) return dset.attr("iloc")[key];
    return dset[key];
}

}  // namespace

PYBIND11_MODULE(helpers, m) {
    g_module = m.inc_ref().ptr();
    m.doc() = "Data conversion, input chunking and background-write helpers.";

    for (const char *name : {"copy", "dataclasses", "inspect", "itertools", "os", "pathlib", "queue", "typing"})
        m.attr(name) = py::module_::import(name);
    py::object thread_pool = py::module_::import("concurrent.futures.thread").attr("ThreadPoolExecutor");
    m.attr("ThreadPoolExecutor") = thread_pool;
    py::object typing = m.attr("typing");
    for (const char *name : {"Callable", "Union", "Iterator", "Optional", "List", "Tuple"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    py::options opts;
    opts.disable_function_signatures();

    // --- dataclasses
    def(m, "dicts_to_dataclasses", &dicts_to_dataclasses,
        "Replace, in place, dictionaries held by data-class fields with data-class objects.",
        py::arg("instance"));
    m.def("dataclass_to_dict", &dataclass_to_dict,
          // No CPython text signature: its defaults must be literals.
          "dataclass_to_dict(obj, dict_factory=dict)\n\n"
          "Convert a data-class object and everything nested in it to plain containers.",
          py::arg("obj"),
          py::arg("dict_factory") = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type));

    // --- executor and transaction
    {
        py::dict ns;
        ns["__doc__"] = "A ThreadPoolExecutor whose submit waits while queue_maxsize work items wait.";
        ns["__init__"] = py::cpp_function(
            &executor_init, py::name("DMThreadPoolExecutor"), py::is_method(m),
            py::doc("DMThreadPoolExecutor(self, *args, queue_maxsize=0, **kwargs)\n--\n\n"));
        ns["submit"] = as_method(PyCFunction_NewEx(&executor_submit_def, nullptr, module_name().ptr()));
        py::object cls = make_class(m, "DMThreadPoolExecutor", py::make_tuple(thread_pool), ns);
        g_executor_cls = cls.inc_ref().ptr();
        m.attr("DMThreadPoolExecutor") = cls;
    }
    def(m, "transaction", &transaction,
        "Wrap a storage method: check earlier background failures, then run it under tran_lock.",
        py::arg("func"));

    // --- iteration, files and chunking
    def(m, "iter_first", &iter_first, "The first item of an iterable and an iterator over all of it.",
        py::arg("it"));
    def(m, "file_path_to_iterable", &file_path_to_iterable, "An iterator over one or several paths.",
        py::arg("file_path"));
    def(m, "file_path_to_files", &file_path_to_files, "The files named by one or several paths.",
        py::arg("file_path"), py::kw_only(), py::arg("include_dirs") = false,
        py::arg("sort_by_name") = true);
    def(m, "resolve_reader_chunk_size_param_name", &resolve_reader_chunk_size_param_name,
        "The keyword under which a reader takes a chunk size, or None.", py::arg("reader_f"));
    def(m, "to_ranges", &to_ranges, "Runs of consecutive values as (first, last) tuples.",
        py::arg("numbers"));
    def(m, "to_df_target", &to_df_target, "(table, None) for one table, else the list of tables.",
        py::arg("df"));
    def(m, "df_to_iterable", &df_to_iterable, "A one-item list for one table, else the argument.",
        py::arg("df"));
    def(m, "to_chunks", &to_chunks, "Lazy batches of at most `size` items.", py::arg("iterable"),
        py::arg("size"));
    def(m, "arr_to_chunks", &arr_to_chunks, "Split an array into parts of at most max_size rows.",
        py::arg("arr"), py::arg("max_size"));

    // --- type tests and conversions
    def(m, "is_object_dtype", [](py::object v) { return issubdtype(v, "object_"); },
        "Whether v is the object dtype.", py::arg("v"));
    def(m, "is_dtype_numeric", [](py::object v) { return issubdtype(v, "number"); },
        "Whether v is a numeric dtype.", py::arg("v"));
    def(m, "is_dtype_floating", [](py::object v) { return issubdtype(v, "floating"); },
        "Whether v is a floating dtype.", py::arg("v"));
    def(m, "to_dtype", &to_dtype, "A NumPy dtype for v; the object dtype when none fits.", py::arg("v"));
    def(m, "is_dataset", &is_dataset, "Whether v has ndim and shape.", py::arg("v"));
    def(m, "is_pd_array", &is_pd_array, "Whether arr is a pandas frame or series.", py::arg("arr"));
    def(m, "to_df", &to_df, "arr as a pandas frame (itself when it is one).", py::arg("arr"));
    def(m, "is_ndarray", &is_ndarray, "Whether arr is a NumPy array.", py::arg("arr"));
    def(m, "to_ndarray", &to_ndarray, "arr as a NumPy array (itself when it is one).", py::arg("arr"));
    def(m, "y_to1d", &y_to1d, "The first column of a two-dimensional y, else y.", py::arg("y"));

    // --- missing values, HDF5 test, represented counts, feature slices
    def(m, "_get_inf_nan_indexes", &get_inf_nan_indexes,
        "Ascending positions of the missing and infinite values of arr.", py::arg("arr"));
    def(m, "is_unsupported_hdf5_array", &is_unsupported_hdf5_array,
        "Whether an object array holds values that cannot be stored as float64.", py::arg("arr"));
    def(m, "_update_n_represents", &update_n_represents, "Represented counts original minus new.",
        py::arg("original"), py::arg("new"), py::arg("is_classification"));
    def(m, "get_feature_slice", &get_feature_slice, "Columns of dset by position.", py::arg("dset"),
        py::arg("cat_feature_idx"));
}

// CoresetServiceBase: the service object itself.  Properties, constructor,
// default data-manager choice, save name, cache directory, clean-up and
// finaliser, and the two abstract hooks the service bases implement.
//
// Cache directories: a service removes at clean-up only a cache directory
// it owns, one it made itself (generated in the working directory's
// ".tessaryn_cache" folder or in the configured "cache_dir" folder) or one
// that _make_cache_dir made and that was handed to it as `cache_dir` (the
// loader does that).  A directory a caller names is never removed, whatever
// its name; a configured "cache_dir" is a folder in which every service
// makes a directory of its own, so services never share a store.  A
// directory a caller names is refused while another live service uses it,
// and, unless a data manager is given, when it already holds a store file
// left by an earlier service: its rows would mix into this service's builds.
// Sharing a store is asked for by name, by handing over the data manager.
#include "_vostrel_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

// ------------------------------------------------------------ ownership

// Texts of the directories _make_cache_dir made that no service took yet.
py::object &made_dirs() {
    py::object &s = kept("vostrel.made_cache_dirs");
    if (!s) s = py::set();
    return s;
}

// Cache directory text -> id() of the service that owns it.
py::object &owners() {
    py::object &d = kept("vostrel.cache_dir_owners");
    if (!d) d = py::dict();
    return d;
}

py::object id_of(const py::handle &self) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.ptr()));
}

// Cache directory text -> weak reference to the live service that owns it,
// so the directories of services still alive when the process ends are
// removed then too.
py::object &live() {
    py::object &d = kept("vostrel.live_cache_dirs");
    if (!d) d = py::dict();
    return d;
}

void own(const py::handle &self, const py::object &path) {
    py::str key(path);
    made_dirs().attr("discard")(key);
    owners()[key] = id_of(self);
    live()[key] = mattr("weakref").attr("ref")(self);
}

void warn_quietly(const py::object &text) {
    // At the very end of the process even a warning may fail: then there is
    // no one left to tell.
    try {
        mattr("user_warning")(text);
    } catch (py::error_already_set &) {
    }
}

// At the end of the process: every service still alive releases its cache
// directory (a reference cycle, or a figure that keeps the tree, may hold it
// past the last collection, and the finaliser would then not run).
void clean_at_exit() {
    py::list entries = py::list(live().attr("items")());
    for (py::handle entry : entries) {
        py::object path = entry[py::int_(0)];
        py::object service = entry[py::int_(1)]();
        if (service.is_none()) continue;
        try {
            service.attr("_cleanup")();
        } catch (py::error_already_set &e) {
            warn_quietly(py::str("Failed to remove cache ") + py::str(path) + py::str(" (") +
                         py::str(e.value()) + py::str(")"));
        }
    }
    live().attr("clear")();
}

bool owns(const py::handle &self, const py::object &path) {
    py::object owner = owners().attr("get")(py::str(path));
    return !owner.is_none() && rich_compare(owner, id_of(self), Py_EQ);
}

// Cache directory (normalised text) -> id() of the live service using it.
py::object &users() {
    py::object &d = kept("vostrel.cache_dir_users");
    if (!d) d = py::dict();
    return d;
}

py::object user_key(const py::object &path) {
    return mattr("os").attr("path").attr("realpath")(py::str(path));
}

// Records `self` as the user of `path`; a directory another live service
// uses is refused before this service takes anything.
void use(const py::handle &self, const py::object &path) {
    py::object key = user_key(path);
    py::object user = users().attr("get")(key);
    if (!user.is_none() && !rich_compare(user, id_of(self), Py_EQ))
        raise_fmt(PyExc_ValueError,
                  "cache_dir %R is the cache directory of another live service: two services "
                  "never share a store; give each service its own cache_dir, or hand the same "
                  "data_manager to both to share one store",
                  py::str(path).ptr());
    users()[key] = id_of(self);
}

void disown(const py::handle &self) {
    // Only a service whose construction got as far as its cache directory
    // can own one; read the attribute without raising.
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return;
    }
    py::object d = py::reinterpret_steal<py::object>(dict);
    if (!PyDict_Check(d.ptr())) return;
    PyObject *path = PyDict_GetItemString(d.ptr(), "_cache_dir");  // borrowed
    if (!path) return;
    py::object p = py::reinterpret_borrow<py::object>(path);
    if (owns(self, p)) {
        owners().attr("pop")(py::str(p), py::none());
        live().attr("pop")(py::str(p), py::none());
    }
    py::object key = user_key(p);
    py::object user = users().attr("get")(key);
    if (!user.is_none() && rich_compare(user, id_of(self), Py_EQ)) users().attr("pop")(key);
}

// The store file a new default data manager would take over from an earlier
// service in the caller's directory, or None.
py::object leftover_store(const py::object &dm) {
    py::object schema = py::getattr(dm, "schema", py::none());
    py::object file = py::getattr(schema, "db_file", py::none());
    if (!truthy(file) || truthy(py::getattr(schema, "in_memory", py::bool_(false))))
        return py::none();
    if (!truthy(mattr("os").attr("path").attr("exists")(file))) return py::none();
    return file;
}

// ------------------------------------------------------------ properties

py::object get_is_supervised(py::object self) { return self.attr("_is_supervised"); }
py::object get_is_classification(py::object self) { return self.attr("_is_classification"); }
py::object get_coreset_cls(py::object self) { return self.attr("_coreset_cls"); }
py::object get_coreset_params_cls(py::object self) { return self.attr("_coreset_params_cls"); }
py::object get_working_directory(py::object self) {
    return self.attr("params")[py::str("working_directory")];
}
py::object get_sample_all(py::object self) { return self.attr("params").attr("get")("sample_all"); }

// ------------------------------------------------------------ class operations

py::object get_default_manager(py::object cls) {
    py::object value = config_value("default_data_manager");
    if (rich_compare(value, py::str("sqlite"), Py_EQ)) {
        // Bound when the SQLite store is installed; otherwise its import
        // error is raised here, where the choice is made.
        if (!py::hasattr(this_module(), "DataManagerSqlite"))
            return py::module_::import("tessaryn.data").attr("DataManagerSqlite");
        return mattr("DataManagerSqlite");
    }
    if (rich_compare(value, py::str("hdf5"), Py_EQ)) return mattr("DataManagerHDF5");
    return cls.attr("data_manager_cls");
}

py::object get_save_name(py::object cls) { return cls.attr("__name__").attr("lower")(); }

py::object make_cache_dir(py::object cls, py::object root, py::object create) {
    if (!truthy(root)) root = mattr("get_working_directory")();
    py::object uuid = py::str(mattr("uuid").attr("uuid4")());
    py::object name = cls.attr("_get_save_name")() + py::str("_") +
                      uuid[py::slice(py::none(), py::int_(8), py::none())];
    py::object path = mattr("Path")(root) / py::str(".tessaryn_cache") / name;
    if (truthy(create)) path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    made_dirs().attr("add")(py::str(path));
    return path;
}

// ------------------------------------------------------------ constructor

// **mapping as keyword arguments of `f`, with the interpreter's errors.
py::object call_with_entries(const py::object &f, const py::handle &mapping) {
    py::dict kw;
    merge_star_star(f, kw, mapping);
    return f(**kw);
}

void service_init(py::object self, py::object data_manager, py::object data_params,
                  py::object data_tuning_params, py::object coreset_params,
                  py::object working_directory, py::object cache_dir, py::object chunk_by) {
    // The working directory: the one given, else the default.
    py::object wd = truthy(working_directory) ? working_directory
                                              : py::object(mattr("get_working_directory")());
    // The configured cache folder, read on every construction.
    py::object configured = config_value("cache_dir");
    // The cache folder: the one given, else one this service makes and owns.
    py::object path_cls = mattr("Path");
    bool named = false;
    if (truthy(cache_dir)) {
        py::object path = path_cls(cache_dir);
        use(self, path);
        self.attr("_cache_dir") = path;
        // Handed over by the loader: made by _make_cache_dir, taken by no one.
        if (made_dirs().contains(py::str(path)))
            own(self, path);
        else
            named = true;
    } else if (truthy(configured)) {
        // A folder in which this service makes its own directory.
        py::object uuid = py::str(mattr("uuid").attr("uuid4")());
        py::object name = self.attr("_get_save_name")() + py::str("_") +
                          uuid[py::slice(py::none(), py::int_(8), py::none())];
        py::object path = path_cls(configured) / name;
        if (truthy(self.attr("create_cache_dir")))
            path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        self.attr("_cache_dir") = path;
        own(self, path);
        use(self, path);
    } else {
        py::object path =
            self.attr("_make_cache_dir")(wd, py::arg("create") = self.attr("create_cache_dir"));
        self.attr("_cache_dir") = path;
        own(self, path);
        use(self, path);
    }
    py::object cache = self.attr("_cache_dir");
    // The data manager: the one given, else a new one of the service's class.
    py::object dm;
    if (truthy(data_manager)) {
        dm = data_manager;
        dm.attr("set_working_directory")(cache);
    } else {
        dm = self.attr("_get_default_manager")()(py::arg("working_directory") = cache);
        py::object left = named ? leftover_store(dm) : py::none();
        if (!left.is_none()) {
            try {
                dm.attr("close")();
            } catch (py::error_already_set &) {
            }
            raise_fmt(PyExc_ValueError,
                      "cache_dir %R already holds the store file %R of an earlier service: two "
                      "services never share a store; give a new cache_dir, or load the saved "
                      "service with load()",
                      py::str(cache).ptr(), py::str(left).ptr());
        }
    }
    // The data parameters, a dictionary made into their record.
    if (truthy(data_params)) {
        py::object value = PyDict_Check(data_params.ptr())
                               ? call_with_entries(mattr("DataParams"), data_params)
                               : data_params;
        dm.attr("data_params") = value;
    }
    // The manager keeps the original rows when the data parameters ask for it.
    self.attr("data_manager") = dm;
    dm.attr("schema").attr("save_orig") = dm.attr("data_params").attr("save_orig");
    // The coreset parameters, a dictionary made into the service's record.
    if (PyDict_Check(coreset_params.ptr()))
        coreset_params = call_with_entries(self.attr("coreset_params_cls"), coreset_params);
    // The constructor record, saved with the service.
    py::dict params;
    params["data_tuning_params"] = data_tuning_params;
    params["coreset_params"] = coreset_params;
    params["working_directory"] = py::str(wd);
    self.attr("params") = params;
    // Without coreset parameters the record's defaults; nothing built or
    // trained yet.
    self.attr("coreset_params") =
        truthy(coreset_params) ? coreset_params : py::object(self.attr("coreset_params_cls")());
    self.attr("service_params") = py::none();
    self.attr("model") = py::none();
    self.attr("chunk_by") = chunk_by;
}

// ------------------------------------------------------------ clean-up

void cleanup(py::object self, py::object remove_cache) {
    // Close the data manager; nothing that happens here is reported.
    try {
        py::object dm = self.attr("data_manager");
        if (truthy(dm)) dm.attr("close")();
    } catch (py::error_already_set &) {
    } catch (const std::exception &) {
    }
    // Only a folder of this class's generated form that this service owns is removed.
    if (!truthy(remove_cache)) return;
    py::object cache = self.attr("_cache_dir");
    if (!truthy(cache)) return;
    py::object last = mattr("Path")(cache).attr("name");
    py::object pattern =
        py::str("%s_.{8}$").attr("__mod__")(type_of(self).attr("_get_save_name")());
    if (mattr("re").attr("match")(pattern, last).is_none()) return;
    if (!owns(self, cache)) return;
    // Remove it, and the ".tessaryn_cache" folder it leaves empty.
    try {
        py::object path = mattr("Path")(cache);
        if (truthy(path.attr("exists")())) mattr("shutil").attr("rmtree")(path);
        py::object parent = path.attr("parent");
        if (rich_compare(parent.attr("name"), py::str(".tessaryn_cache"), Py_EQ)) {
            try {
                parent.attr("rmdir")();
            } catch (py::error_already_set &e) {
                // Another service's directory is in it, or it is gone already.
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    } catch (py::error_already_set &e) {
        py::object text = py::str(e.value());
        mattr("user_warning")(py::str("Failed to remove cache ") + py::str(cache) + py::str(" (") +
                              text + py::str(")"));
    } catch (const std::exception &e) {
        mattr("user_warning")(py::str("Failed to remove cache ") + py::str(cache) + py::str(" (") +
                              py::str(e.what()) + py::str(")"));
    }
}

void finalise(py::object self) {
    // Release never raises, but a failed clean-up is told, not hidden.
    try {
        self.attr("_cleanup")();
    } catch (py::error_already_set &e) {
        // A service whose constructor failed before it had a cache
        // directory has nothing to tell about.
        try {
            if (py::hasattr(self, "_cache_dir"))
                warn_quietly(py::str("Failed to clean up the service's cache: ") +
                             py::str(e.value()));
        } catch (py::error_already_set &) {
        }
    } catch (const std::exception &e) {
        try {
            warn_quietly(py::str("Failed to clean up the service's cache: ") + py::str(e.what()));
        } catch (py::error_already_set &) {
        }
    }
    // The object goes: its id may be reused by another one.
    try {
        disown(self);
    } catch (py::error_already_set &) {
    } catch (const std::exception &) {
    }
}

py::object abstract_hook(py::object, py::object) { return py::none(); }
py::object abstract_build(py::object, py::object, py::object) { return py::none(); }

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    mattr("atexit").attr("register")(py::cpp_function(clean_at_exit));
    c.doc(
        "Abstract class for coreset Services\n\n"
        "data_manager: the data manager to keep the service's data in (None: a new one\n"
        "    of the default class).\n"
        "data_params: DataParams or a dictionary of its fields (None: the data manager's).\n"
        "data_tuning_params: DataTuningParams or a dictionary; stored as given.\n"
        "coreset_params: CoresetParams or a dictionary (None: the default parameters).\n"
        "working_directory: text or path (None: the package's working directory).\n"
        "cache_dir: For internal use when loading a saved service.\n"
        "chunk_by: the key (function, column label or list of labels) by which builds\n"
        "    split the data into chunks.");
    py::dict annotations;
    py::object bool_type = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    annotations["_is_classification"] = bool_type;
    annotations["_is_supervised"] = bool_type;
    c.attr("__annotations__", annotations);
    c.attr("data_manager_cls", mattr("DefaultDataManager"));
    c.attr("_coreset_params_cls", mattr("CoresetParams"));
    c.attr("_data_tuning_params_cls", mattr("DataTuningParams"));
    c.attr("_coreset_cls", py::none());
    c.attr("model_cls", py::none());
    c.attr("create_cache_dir", py::bool_(true));
    c.attr("_is_classification", py::bool_(false));
    c.property("is_supervised", nullptr, get_is_supervised);
    c.property("is_classification", nullptr, get_is_classification);
    c.property("coreset_cls", nullptr, get_coreset_cls);
    c.property("coreset_params_cls", nullptr, get_coreset_params_cls);
    c.method(
        "__init__(self, *, data_manager=None, data_params=None, data_tuning_params, "
        "coreset_params=None, working_directory=None, cache_dir=None, chunk_by=None)",
        nullptr, service_init);
    c.property("working_directory", nullptr, get_working_directory);
    c.property("sample_all", nullptr, get_sample_all);
    c.method("__del__(self)", nullptr, finalise);
    c.class_method("_get_default_manager(cls)",
                   "The data-manager class of a new service: the configured "
                   "\"default_data_manager\"\n(\"sqlite\" or \"hdf5\"), else data_manager_cls.",
                   get_default_manager);
    c.abstract_method("_get_coreset_internal(self, **params)",
                      "A coreset of the service for the given parameters.", abstract_hook);
    c.abstract_method("_build_internal(self, datasets, **build_params)",
                      "subclass hook performing the build", abstract_build);
    c.class_method("_get_save_name(cls)", "The class's name in lower case.", get_save_name);
    c.class_method("_make_cache_dir(cls, root, create=True)",
                   "A new cache directory in root's \".tessaryn_cache\" folder (root: the\n"
                   "working directory when not set), created when `create` is set.",
                   make_cache_dir);
    c.method("_cleanup(self, remove_cache=True)",
             "Close the data manager and remove the cache directory this service made.", cleanup);
}

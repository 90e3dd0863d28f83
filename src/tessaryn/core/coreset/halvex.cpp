// tessaryn.core.coreset.halvex: the PCA coreset.
//
// `sensitivity_pca` widens the data by one constant column (1 + the largest
// row norm) and hands it to one of the SVD sensitivity routines of
// tessaryn.core.coreset.coreset_svd.  `CoresetPCA` is a real Python class
// deriving from the Python CoresetBase; sampling and state live there.
//
// Every name imported from another module is a module attribute, read when
// a call needs it, so that it can be replaced at run time.
#include "tessaryn/common.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The module and the class, kept alive for the interpreter's lifetime.
PyObject *g_module = nullptr;
PyObject *g_coreset_pca = nullptr;

py::object mod_attr(const char *name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

// The functions of this module bind their arguments with `bind_args`, so a
// wrong call gets the interpreter's own messages.

const char *const kSvdNames[] = {"svd", "super", "group", "woodruff"};
const char *const kSvdRoutines[] = {"sensitivity_svd", "sensitivity_svd_super",
                                    "sensitivity_svd_groups", "sensitivity_woodruff"};

py::object sensitivity_pca(py::args args, py::kwargs kwargs) {
    auto a = bind_args("sensitivity_pca",
                       {{"X", py::object()},
                        {"w", py::none()},
                        {"svd_function", py::str("svd")},
                        {"n_components", py::none()},
                        {"dtype", py::str("float32")}},
                       2, args, kwargs);
    py::object X = a[0], w = a[1], svd_function = a[2], n_components = a[3], dtype = a[4];
    check_int(n_components, "n_components", true);
    check_str(dtype, "dtype");

    py::object routine;
    for (int i = 0; i < 4; ++i) {
        if (compare(svd_function, py::str(kSvdNames[i]), Py_EQ)) {
            routine = mod_attr(kSvdRoutines[i]);
            break;
        }
    }
    if (!routine) raise(PyExc_ValueError, "Unknown svd_function");

    py::object np = mod_attr("np");
    // Cast, copying only when the dtype actually changes.
    bool copy = compare(X.attr("dtype").attr("name"), dtype, Py_NE);
    X = X.attr("astype")(dtype, py::arg("copy") = copy);

    // The constant column sits just beyond the longest row.
    py::object r = py::int_(1) + np.attr("max")(mod_attr("safe_norm")(X, py::arg("axis") = 1));

    py::list shape = unpack(X.attr("shape"), 2);
    py::object n_samples = shape[0], n_dim = shape[1];
    n_dim = n_dim + py::int_(1);

    py::object column = r * np.attr("ones")(py::make_tuple(n_samples, 1), py::arg("dtype") = dtype);
    if (truthy(mod_attr("issparse")(X))) {
        X = mod_attr("sparse").attr("hstack")(py::list(py::make_tuple(X, column)),
                                              py::arg("dtype") = dtype);
    } else {
        X = np.attr("hstack")(py::list(py::make_tuple(X, column)));
    }

    py::object nc = n_components.is_none() ? n_dim : n_components + py::int_(1);
    return routine(X, py::arg("w") = w, py::arg("n_components") = nc);
}

void coreset_pca_init(py::object self, py::args args, py::kwargs kwargs) {
    py::dict extra;
    auto a = bind_args("CoresetPCA.__init__",
                       {{"n_components", py::none()},
                        {"algorithm", py::str("svd")},
                        {"random_state", py::none()}},
                       1, args, kwargs, &extra, 1);
    py::object n_components = a[0], algorithm = a[1], random_state = a[2];
    check_int(n_components, "n_components", true);
    check_str(algorithm, "algorithm");

    py::object super_ = py::module_::import("builtins").attr("super");
    super_(py::handle(g_coreset_pca), self).attr("__init__")(py::arg("random_state") = random_state);

    py::object possible = self.attr("_possible_sensitivities");
    int has = PySequence_Contains(possible.ptr(), algorithm.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) raise(PyExc_ValueError, "Sensitivity must be in " + py::str(possible).cast<std::string>());

    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = extra;
    // Kept so that it reaches the sensitivity routine (see `sensitivity`).
    self.attr("n_components") = n_components;
}

py::object coreset_pca_sensitivity(py::object self, py::object X, py::object y, py::object w) {
    (void)y;
    py::object f = mod_attr("sensitivity_pca");
    py::dict kw;
    kw["svd_function"] = self.attr("algorithm");
    merge_star_star(f, kw, self.attr("sensitivity_kwargs"));
    // The constructor's component count applies unless the keyword
    // arguments name one of their own.
    py::object nc = py::getattr(self, "n_components", py::none());
    if (!nc.is_none() && !kw.contains("n_components")) kw["n_components"] = nc;
    return f(X, w, **kw);
}

}  // namespace

PYBIND11_MODULE(halvex, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);

    m.attr("np") = py::module_::import("numpy");
    m.attr("CoresetBase") = py::module_::import("tessaryn.core.coreset._base").attr("CoresetBase");
    py::module_ svd = py::module_::import("tessaryn.core.coreset.coreset_svd");
    for (const char *name : kSvdRoutines) m.attr(name) = svd.attr(name);
    m.attr("safe_norm") = py::module_::import("tessaryn.core.coreset.common").attr("safe_norm");
    py::module_ scipy_sparse = py::module_::import("scipy.sparse");
    m.attr("issparse") = scipy_sparse.attr("issparse");
    m.attr("sparse") = scipy_sparse;
    py::module_ typing = py::module_::import("typing");
    m.attr("Union") = typing.attr("Union");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Generator") = py::module_::import("numpy.random").attr("Generator");

    py::options opts;
    opts.disable_function_signatures();
    m.def("sensitivity_pca", &sensitivity_pca,
          py::doc("sensitivity_pca(X, w=None, *, svd_function='svd', n_components=None, "
                  "dtype='float32')\n--\n\n"
                  "Per-row PCA sensitivities of X, computed by the SVD routine `svd_function`\n"
                  "on X widened by one constant column."));
    py::dict ns;
    ns["__doc__"] =
        "Coreset for principal-component analysis.\n\n"
        "n_components: number of components for PCA (None: all of them).\n"
        "algorithm: sensitivity algorithm, one of 'svd', 'super', 'group', 'woodruff'.\n"
        "Further keyword arguments are passed to `sensitivity_pca`.";
    ns["_coreset_type"] = "unsupervised";
    py::list possible;
    for (const char *name : kSvdNames) possible.append(name);
    ns["_possible_sensitivities"] = possible;
    ns["__init__"] = py::cpp_function(
        &coreset_pca_init, py::name("CoresetPCA"), py::is_method(m),
        py::doc("CoresetPCA(self, n_components=None, *, algorithm='svd', random_state=None, "
                "**sensitivity_kwargs)\n--\n\n"));
    ns["sensitivity"] = method(m, "sensitivity", &coreset_pca_sensitivity,
                               "Per-row sensitivities of X under the object's algorithm.",
                               py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none());

    py::object cls = make_class(m, "CoresetPCA", py::make_tuple(m.attr("CoresetBase")), ns);
    g_coreset_pca = cls.ptr();
    Py_INCREF(g_coreset_pca);
    m.attr("CoresetPCA") = cls;
}

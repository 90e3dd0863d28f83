// CoresetTree.__init__: settings, goal adjustments, initial state and the
// restoring of exported tree data.
//
// Everything is checked and computed before the first attribute is set, and
// the caller's sample record and coreset parameters are copied, never
// changed: a refused construction leaves nothing behind.
#include "tree_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// Builds a CoresetTree object and registers its constructor and class documentation. The
// constructor resolves settings in local variables first: the coreset class decides which sampling
// settings apply, the cleaning goal adjusts them, and the result decides whether the coreset size
// is mutable. These values then go into one parameters object made by the class's
// `tree_params_cls`. Only after that is `self` written, starting with the settings and an empty
// tree. Exported tree data is loaded in the middle of that phase, because it needs the attributes
// set before it, and the ones assigned after it take their initial values whatever was loaded.
void tree_init(py::object self, py::object coreset_cls, py::object sample_params,
               py::object chunk_size, py::object coreset_params, py::object data_manager,
               py::object leaf_factor, py::object tree_data, py::object num_cores,
               py::object model_train_function, py::object model_train_function_params,
               py::object optimized_for, py::object max_memory_gb,
               py::object is_mutable_coreset_size, py::object save_all, py::object is_multitree,
               py::object build_w_estimation, py::object ts_debug_mode) {
    // A leaf factor below 2 never completes a group of siblings.
    if (rich_compare(leaf_factor, py::int_(2), Py_LT))
        raise(PyExc_ValueError,
              "leaf_factor must be at least 2, got " + py::str(leaf_factor).cast<std::string>());

    // A negative chunk size would cut no chunk at all: every row would end
    // in the buffer node.  0 (the whole input as one chunk) and none (a
    // size computed from the data) are kept.
    if (!chunk_size.is_none() && rich_compare(chunk_size, py::int_(0), Py_LT))
        raise(PyExc_ValueError, "chunk_size must be 0, a positive number of rows or None, got " +
                                    py::str(chunk_size).cast<std::string>());

    // num_cores is a recorded setting only: a user who gives another value
    // expecting more threads is told where they come from.
    if (!num_cores.is_none() && rich_compare(num_cores, py::int_(1), Py_NE))
        mattr("user_warning")(
            "num_cores=" + py::str(num_cores).cast<std::string>() +
            " is recorded in the tree's parameters only and starts no thread: a parallel build "
            "is asked for with the data manager's n_jobs, and its threads are those of "
            "tessaryn.common.ThreadPoolManager (max_workers)");

    // The task type is read from the coreset class, since no coreset object exists yet. It picks
    // the default sampling settings and decides whether sizes per class are accepted.
    const bool is_classification =
        tree::equals_text(coreset_cls.attr("_coreset_type"), "classification");
    // Looked up once and used twice: as the constructor of the defaults, and as the type that may
    // carry `class_size`.
    py::object classification_params = mattr("CoresetSampleParamsClassification");
    py::object params;
    if (sample_params.is_none())
        params = is_classification ? classification_params() : mattr("CoresetSampleParams")();
    else if (!py::isinstance(sample_params, mattr("CoresetSampleParams")))
        // Anything else fails later, deep inside a build, on a missing attribute.
        raise(PyExc_TypeError,
              std::string("sample_params must be a CoresetSampleParams (tessaryn.core.types), "
                          "got ") +
                  Py_TYPE(sample_params.ptr())->tp_name);
    else
        params = mattr("copy").attr("deepcopy")(sample_params);

    // `class_size` is read only after the type test succeeded, so plain CoresetSampleParams
    // settings need no such attribute. Classification settings without a `class_size` leave this
    // false.
    const bool multi_size =
        py::isinstance(params, classification_params) && !params.attr("class_size").is_none();
    // Only a given `class_size` is refused here. Classification settings without one pass this
    // check even when the coreset class is for another task.
    if (multi_size && !is_classification)
        raise(PyExc_ValueError, "Multi coreset size is allowed for classification tasks only");

    // None stays None and does not become an empty dictionary. A given dictionary is copied
    // because the cleaning branch below may write a `solver` key into it.
    py::object cparams = coreset_params.is_none() ? py::object(py::none())
                                                  : py::object(tree::dict_copy(coreset_params));
    // The cleaning goal changes the settings before they are stored, so the nodes built later see
    // the adjusted values and need no special case for them.
    if (tree::equals_text(optimized_for, "cleaning")) {
        // Replaces whatever value the settings held. `params` is a deep copy or a new object at
        // this point, so the caller's settings keep their own `deterministic_size`.
        params.attr("deterministic_size") = py::float_(1.0);
        // An identity test, not a subclass test: a class derived from CoresetLG or CoresetRIVEX
        // does not enter this branch and keeps its parameters as given.
        if (coreset_cls.is(mattr("CoresetLG")) || coreset_cls.is(mattr("CoresetRIVEX"))) {
            // No coreset parameters read as none given.
            py::object algorithm =
                cparams.is_none() ? py::object(py::str("")) : cparams.attr("get")("algorithm", "");
            // A `solver` that was given together with the unified algorithm is replaced. Under
            // another algorithm it stays as it is.
            if (tree::equals_text(algorithm, "unified")) cparams["solver"] = "cleaning";
        }
    }

    // Read from the resolved settings, so when no sample parameters were given, the default
    // object's own size decides about mutability below.
    py::object coreset_size = params.attr("coreset_size");
    // From here on save_all is a real boolean. The assignment rebinds the local handle only, so
    // the caller's value is not affected.
    if (save_all.is_none()) save_all = py::bool_(false);
    // An explicit value wins. Otherwise the size is mutable exactly when none is set: a
    // `coreset_size` of None or 0 gives True, one of 100 gives False.
    if (is_mutable_coreset_size.is_none())
        is_mutable_coreset_size = py::bool_(!truthy(coreset_size));
    // The class is looked up on the type of `self`, so a subclass can supply its own parameters
    // class. It is called before `self` is written, so an exception raised in it leaves the object
    // without attributes.
    py::object tree_params = py::type::of(self).attr("tree_params_cls")(
        py::arg("chunk_size") = chunk_size, py::arg("num_cores") = num_cores,
        py::arg("leaf_factor") = leaf_factor,
        py::arg("model_train_function") = model_train_function,
        py::arg("model_train_function_params") = model_train_function_params,
        py::arg("optimized_for") = optimized_for, py::arg("max_memory_gb") = max_memory_gb,
        py::arg("is_mutable_coreset_size") = is_mutable_coreset_size,
        py::arg("save_all") = save_all);

    self.attr("coreset_cls") = coreset_cls;
    self.attr("tree_params") = tree_params;
    self.attr("sample_params") = params;
    self.attr("coreset_params") = cparams;
    // The data manager is stored as the same object, not a copy: the tree and the caller share one
    // store.
    self.attr("data_manager") = data_manager;
    self.attr("_calculated_coreset_size") = py::none();
    // The tree is a list of levels with the leaves first, and it starts with one empty level. In
    // the documented example, 2500 rows in chunks of 1000 with a leaf factor of 2 give two leaves
    // and one father, hence level lengths [2, 1], and the other 500 rows go to the buffer node.
    py::list levels;
    levels.append(py::list());
    self.attr("tree") = levels;
    // None means that there is no buffer node yet.
    self.attr("buffer_node") = py::none();
    // Maps node ids to the samples of freshly built nodes. Each tree gets its own dictionary,
    // which the per-node step fills.
    self.attr("_nodes_cache") = py::dict();
    self.attr("seen_cleaning_samples") = mattr("np").attr("array")(py::list());
    // Must come after the empty tree, buffer node and cache above: placed earlier, the restored
    // values would be overwritten by them. Empty data is treated like None and loads nothing.
    if (!tree_data.is_none() && truthy(tree_data)) self.attr("_load_tree_data")(tree_data);
    // Assigned after the loading, so a tree that starts from exported data gets a fresh id and
    // does not share one with the tree it came from.
    self.attr("tree_id") = tree::new_hex_id();
    self.attr("is_multitree") = is_multitree;
    self.attr("plimset") = py::none();
    // Maps node ids to the features that preprocessing removed. `_coreset_it` adds an entry for
    // each node that ends up with samples.
    self.attr("_removed_features") = py::dict();
    self.attr("size") = py::int_(0);
    self.attr("build_w_estimation") = build_w_estimation;
    self.attr("_TS_DEBUG_MODE") = ts_debug_mode;
    // Kept as its own flag, so later code need not repeat the test on the type and `class_size` of
    // the settings.
    self.attr("_is_multi_coreset_size") = py::bool_(multi_size);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.doc(
        "A tree of coresets: every chunk of rows becomes a leaf with its own coreset, and\n"
        "every complete group of `leaf_factor` siblings gets a father whose coreset is\n"
        "computed from the union of its children's samples.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "coreset_cls : type\n"
        "    The coreset class of every node (`CoresetKMeans`, `CoresetPCA`, `CoresetLG`, ...).\n"
        "sample_params : CoresetSampleParams, default None\n"
        "    The sampling settings of the node coresets (coreset size, ...); None: the\n"
        "    defaults of `CoresetSampleParams` (of `CoresetSampleParamsClassification`\n"
        "    for a classification coreset class).  Another type is refused.\n"
        "chunk_size : int, default None\n"
        "    Rows per leaf; None: computed from the data, 0: the whole input as one chunk.\n"
        "coreset_params : dict, default None\n"
        "    Keyword arguments of the coreset class (``{\"random_state\": 0}``, ...).\n"
        "data_manager : DataManagerHDF5 or another data manager, default None\n"
        "    The store of the rows; a build needs one that keeps rows.\n"
        "leaf_factor : int, default 2\n"
        "    Children per father (at least 2).\n"
        "tree_data : dict, default None\n"
        "    A whole tree as `get_tree_data()` exported it, to start from.\n"
        "num_cores : int, default 1\n"
        "    Recorded in the tree's parameters only: the parallel build is switched on\n"
        "    by the data manager's `n_jobs` and its threads are those of\n"
        "    `tessaryn.common.ThreadPoolManager`.\n"
        "model_train_function, model_train_function_params : default None\n"
        "    A function that trains a model on each node's coreset, and its keyword arguments.\n"
        "optimized_for : str, default 'training'\n"
        "    'training' or 'cleaning' (the search for suspicious rows).\n"
        "max_memory_gb : int, default None\n"
        "    Memory the build may use, for the chunk size it computes.\n"
        "is_mutable_coreset_size : bool, default None\n"
        "    Whether the coreset size follows the data (None: when no size is given).\n"
        "save_all : bool, default None\n"
        "    Store every row of every chunk, not only the sampled ones.\n"
        "is_multitree, build_w_estimation : bool, default False\n"
        "    Set by the services that build several trees over one store.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> import os, tempfile\n"
        ">>> import numpy as np\n"
        ">>> from tessaryn import (CoresetKMeans, CoresetSampleParams, CoresetTree, "
        "DataManagerHDF5,\n"
        "...                       Dataset, DMSchemaHDF5)\n"
        ">>> X = np.random.default_rng(0).normal(size=(3000, 4))\n"
        ">>> dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(tempfile.mkdtemp(), "
        "\"store.h5\")))\n"
        ">>> dm = dm.init_from_dataset(np.arange(10), X[:10])  # the data's shape, from a sample\n"
        ">>> dm.set_cat_encoding_method(False)  # numeric features: no categorical encoding\n"
        ">>> dm.verbose = 0  # no progress lines\n"
        ">>> tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=1000,\n"
        "...                    sample_params=CoresetSampleParams(coreset_size=100),\n"
        "...                    coreset_params={\"random_state\": 0})\n"
        ">>> tree.build([Dataset(np.arange(2500), X[:2500])])\n"
        ">>> [len(level) for level in tree.tree], tree.buffer_node.n_represents\n"
        "([2, 1], 500)");
    // A class attribute, so that the constructor finds it through the type of `self` and a
    // subclass can override it by defining its own.
    c.attr("tree_params_cls", this_module().attr("TreeParams"));
    // The bare star makes all arguments keyword-only, and `coreset_cls` is the one without a
    // default. The names stand in the same order as the parameters of tree_init, so a new argument
    // has to be added at the same place in both.
    c.method(
        "__init__(self, *, coreset_cls, sample_params=None, chunk_size: int | None = None, "
        "coreset_params: dict | None = None, data_manager=None, leaf_factor: int = 2, "
        "tree_data=None, num_cores: int = 1, model_train_function=None, "
        "model_train_function_params: dict | None = None, optimized_for: str = 'training', "
        "max_memory_gb: int | None = None, is_mutable_coreset_size=None, save_all=None, "
        "is_multitree=False, build_w_estimation=False, _TS_DEBUG_MODE=False)",
        nullptr, tree_init);
}

}  // namespace

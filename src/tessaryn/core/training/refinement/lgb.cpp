// tessaryn.core.training.refinement.lgb: leaf refinement of LightGBM boosters.
//
// After the trees of a boosting iteration are grown, every leaf of those
// trees is re-set from a separate refinement sample: for regression the
// shrunk, regularised mean of the residuals scaled by the learning rate, for
// classification one Newton step of the logistic (one tree per iteration) or
// per-class loss.  The values are written into the booster in place.
//
// The rows are read in one pass (GIL released) that accumulates the sums of
// every leaf of every tree of the iteration; LightGBM's own predict,
// dump_model and leaf writes do the rest.  Every predict passes the
// booster's own thread count: a predict without one resets LightGBM's
// process-wide thread count to all cores for the rest of the training.
//
// RefinementCallbackLGB keeps, between the calls of one fit, the raw scores
// of the iterations already refined on the refinement rows, so iteration i
// does not predict iterations 0 .. i-1 again.  Those scores live in a table
// of this module keyed by the callback object (dropped when the object
// dies), not on the object, and give the same values as predicting afresh.
#include "tessaryn/common.hpp"
#include "tessaryn/lgb_refine.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
namespace kr = tessaryn::lgb_refine;

namespace {

// ------------------------------------------------------------ parameters

// LightGBM's names of a parameter: the main name first, then its aliases.
const std::vector<const char *> kLearningRate = {"learning_rate", "shrinkage_rate", "eta"};
const std::vector<const char *> kLambdaL2 = {"lambda_l2", "reg_lambda", "lambda",
                                             "l2_regularization"};
const std::vector<const char *> kLambdaL1 = {"lambda_l1", "reg_alpha", "l1_regularization"};
const std::vector<const char *> kNumThreads = {"num_threads", "num_thread", "nthread", "nthreads",
                                               "n_jobs"};
const std::vector<const char *> kBoosting = {"boosting", "boosting_type", "boost"};
const std::vector<const char *> kLinearTree = {"linear_tree", "linear_trees"};

// The value LightGBM takes for a parameter from `params`: the main name
// when given, else the shortest alias given (alphabetically first among
// equals), as LightGBM resolves them.  None counts as not given.  Null when
// none is given.
py::object param_value(const py::handle &params, const std::vector<const char *> &names) {
    std::string best_name;
    py::object best;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::str key(names[i]);
        int has = PySequence_Contains(params.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object v = py::reinterpret_borrow<py::object>(params)[key];
        if (v.is_none()) continue;
        if (i == 0) return v;
        const std::string name = names[i];
        if (!best || name.size() < best_name.size() ||
            (name.size() == best_name.size() && name < best_name)) {
            best_name = name;
            best = v;
        }
    }
    return best;
}

double param_float(const py::handle &params, const std::vector<const char *> &names, double dflt) {
    py::object v = param_value(params, names);
    if (!v) return dflt;
    return py::float_(v).cast<double>();
}

struct TrainParams {
    double lr = 0.1, reg_lambda = 0.0, reg_alpha = 0.0;
    py::object threads;  // null: the booster names none
};

TrainParams read_params(const py::object &booster) {
    py::object params = booster.attr("params");
    TrainParams p;
    p.lr = param_float(params, kLearningRate, 0.1);
    p.reg_lambda = param_float(params, kLambdaL2, 0.0);
    p.reg_alpha = param_float(params, kLambdaL1, 0.0);
    p.threads = param_value(params, kNumThreads);
    return p;
}

// booster.predict(X, **kw) with the booster's own thread count.
py::object predict(const py::object &booster, const py::object &X, const TrainParams &tp,
                   py::dict kw) {
    if (tp.threads) kw["num_threads"] = tp.threads;
    return booster.attr("predict")(X, **kw);
}

// ------------------------------------------------------------ leaf writes

// The release numbers of a version text ("4.1.0" -> 4, 1, 0; "4.0.0rc1" ->
// 4, 0, 0), compared as numbers.
bool version_below_4(const py::handle &version) {
    const std::string text = py::str(version).cast<std::string>();
    std::vector<long long> parts;
    std::size_t i = 0;
    while (parts.size() < 3 && i < text.size()) {
        if (text[i] < '0' || text[i] > '9') break;
        long long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (n < 1000000000LL) n = n * 10 + (text[i] - '0');
            ++i;
        }
        parts.push_back(n);
        if (i < text.size() && text[i] == '.')
            ++i;
        else
            break;
    }
    if (parts.empty())
        raise_fmt(PyExc_ValueError, "cannot read LightGBM's version number from %R", version.ptr());
    while (parts.size() < 3) parts.push_back(0);
    return parts[0] < 4;
}

// Write one leaf value, through the C interface before LightGBM 4.0.0 and
// through Booster.set_leaf_output from then on; the version is read at
// every write.
void write_leaf(const py::object &booster, std::int64_t tree_id, std::int64_t leaf_id, double v) {
    py::object version = mattr("lightgbm").attr("__version__");
    if (version_below_4(version)) {
        mattr("lgb_set_leaf_output")(booster, py::arg("tree_id") = tree_id,
                                     py::arg("leaf_id") = leaf_id, py::arg("value") = v);
    } else {
        booster.attr("set_leaf_output")(py::arg("tree_id") = tree_id, py::arg("leaf_id") = leaf_id,
                                        py::arg("value") = v);
    }
}

void check_int32(const py::handle &v, const char *name) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || x < INT32_MIN || x > INT32_MAX)
        raise_fmt(PyExc_OverflowError, "%s %R does not fit a 32-bit signed integer", name, v.ptr());
}

py::object lgb_set_leaf_output(py::object self, py::object tree_id, py::object leaf_id,
                               py::object value) {
    check_int32(tree_id, "tree_id");
    check_int32(leaf_id, "leaf_id");
    py::float_ v(value);
    py::object handle = py::hasattr(self, "handle") ? self.attr("handle") : self.attr("_handle");
    py::object basic = mattr("lightgbm").attr("basic");
    py::object lib = basic.attr("_LIB");
    py::object ctypes = mattr("ctypes");
    // The real library dereferences the handle: a missing (null) one or a
    // bare number (which ctypes would pass as a 32-bit int) would crash
    // the interpreter, so only a non-null c_void_p goes there.
    if (py::isinstance(lib, ctypes.attr("CDLL"))) {
        if (!py::isinstance(handle, ctypes.attr("c_void_p")))
            raise_fmt(PyExc_TypeError,
                      "the booster's native handle must be a ctypes.c_void_p, not %.200s",
                      Py_TYPE(handle.ptr())->tp_name);
        if (handle.attr("value").is_none())
            raise(PyExc_ValueError, "the booster has no native model (its handle is null)");
    }
    py::object rc = lib.attr("LGBM_BoosterSetLeafValue")(handle, ctypes.attr("c_int")(tree_id),
                                                         ctypes.attr("c_int")(leaf_id),
                                                         ctypes.attr("c_double")(v));
    basic.attr("_safe_call")(rc);
    return self;
}
TESSARYN_FUNCTIONS {
    m.def("lgb_set_leaf_output(self, tree_id: int, leaf_id: int, value)",
          "Set the output of leaf `leaf_id` of tree `tree_id` of the booster `self` through\n"
          "LightGBM's C interface (LGBM_BoosterSetLeafValue); returns the booster.",
          lgb_set_leaf_output);
}

// ------------------------------------------------------------ refinement

// A float64 vector of the values of `o` (flattened), checked against the
// number of refinement rows.
py::array_t<double, py::array::c_style | py::array::forcecast> row_vector(const py::object &o,
                                                                          std::size_t rows,
                                                                          const char *what) {
    py::object a =
        mattr("np").attr("ravel")(mattr("np").attr("asarray")(o, py::arg("dtype") = "float64"));
    auto arr = as_carray<double>(a);
    if (static_cast<std::size_t>(arr.size()) != rows)
        raise_fmt(PyExc_ValueError, "%s holds %zd values for %zd refinement rows", what,
                  static_cast<Py_ssize_t>(arr.size()), static_cast<Py_ssize_t>(rows));
    return arr;
}

// A predict result as a C-contiguous float64 rows x cols array.
py::array_t<double, py::array::c_style | py::array::forcecast> as_matrix(const py::object &o,
                                                                         std::size_t rows,
                                                                         std::size_t cols,
                                                                         const char *what) {
    auto arr = as_carray<double>(mattr("np").attr("asarray")(o));
    const bool ok =
        (arr.ndim() == 1 && cols == 1 && static_cast<std::size_t>(arr.shape(0)) == rows) ||
        (arr.ndim() == 2 && static_cast<std::size_t>(arr.shape(0)) == rows &&
         static_cast<std::size_t>(arr.shape(1)) == cols);
    if (!ok)
        raise_fmt(PyExc_ValueError, "%s has shape %S, expected %zd rows and %zd columns", what,
                  py::object(arr.attr("shape")).ptr(), static_cast<Py_ssize_t>(rows),
                  static_cast<Py_ssize_t>(cols));
    return arr;
}

// A predict result as a C-contiguous float64 array with `cols` columns.
py::array_t<double, py::array::c_style | py::array::forcecast> matrix(const py::object &o,
                                                                      std::size_t cols,
                                                                      const char *what) {
    auto arr = as_carray<double>(mattr("np").attr("asarray")(o));
    const std::size_t rows = arr.ndim() >= 1 ? static_cast<std::size_t>(arr.shape(0)) : 0;
    return as_matrix(arr, rows, cols, what);
}

// LightGBM grows at most this many leaves per tree.
constexpr long long kMaxLeaves = 131072;

// What one refinement reads of the booster before touching the rows.
struct Iteration {
    std::int64_t index = 0;
    std::vector<std::int64_t> num_leaves;  // per tree position
    py::dict dump;
    TrainParams params;
};

std::int64_t resolve_iteration(const py::object &booster, const py::object &current_iteration) {
    const long long done = booster.attr("current_iteration")().cast<long long>();
    if (current_iteration.is_none()) {
        if (done < 1) raise(PyExc_ValueError, "the booster has no iteration to refine yet");
        return done - 1;
    }
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(current_iteration.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || i < 0 || i >= done)
        raise_fmt(PyExc_ValueError,
                  "iteration %R does not exist: the booster has done %lld iteration(s)",
                  current_iteration.ptr(), done);
    return i;
}

Iteration read_iteration(const py::object &booster, std::int64_t i) {
    Iteration it;
    it.index = i;
    py::object dump =
        booster.attr("dump_model")(py::arg("start_iteration") = i, py::arg("num_iteration") = 1);
    it.dump = py::reinterpret_borrow<py::dict>(dump);
    for (py::handle tree : py::iter(dump["tree_info"])) {
        py::object nl = py::reinterpret_borrow<py::object>(tree)["num_leaves"];
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(py::int_(nl).ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || n < 1 || n > kMaxLeaves)
            raise_fmt(PyExc_ValueError, "a tree of iteration %lld has %R leaves", (long long)i,
                      nl.ptr());
        it.num_leaves.push_back(n);
    }
    if (it.num_leaves.empty())
        raise_fmt(PyExc_ValueError, "the booster has no trees for iteration %lld", (long long)i);
    it.params = read_params(booster);
    return it;
}

// The leaf of every refinement row in every tree of the iteration, as
// predicted by the booster (rows x trees, integers as LightGBM gives them).
py::array leaf_predictions(const py::object &booster, const py::object &X, const Iteration &it) {
    py::dict kw;
    kw["start_iteration"] = it.index;
    kw["num_iteration"] = 1;
    kw["pred_leaf"] = true;
    py::array leaves = mattr("np").attr("asarray")(predict(booster, X, it.params, kw));
    const std::size_t trees = it.num_leaves.size();
    const bool ok = (leaves.ndim() == 1 && trees == 1) ||
                    (leaves.ndim() == 2 && static_cast<std::size_t>(leaves.shape(1)) == trees);
    if (!ok)
        raise_fmt(PyExc_ValueError,
                  "the leaf predictions have shape %S, expected one column per tree (%zd)",
                  py::object(leaves.attr("shape")).ptr(), static_cast<Py_ssize_t>(trees));
    return leaves;
}

// The converted prediction of iterations 0 .. i-1 (rows x trees).
py::object predict_before(const py::object &booster, const py::object &X, const Iteration &it) {
    py::dict kw;
    kw["start_iteration"] = 0;
    kw["num_iteration"] = it.index;
    return predict(booster, X, it.params, kw);
}

[[noreturn]] void bad_leaf(const kr::Status &st, const Iteration &it) {
    raise_fmt(PyExc_ValueError,
              "the booster sent refinement row %lld to leaf %lld of tree position %lld, "
              "which has %lld leaves",
              (long long)st.row, (long long)st.leaf, (long long)st.tree,
              (long long)it.num_leaves[static_cast<std::size_t>(st.tree)]);
}

// Refine the trees of iteration it.index.  `given` holds the converted
// predictions of the earlier iterations (rows x trees); when it is null or
// does not fit the rows, they are predicted here.
// Returns the leaf predictions (every index checked to lie in its tree).
py::array refine(const py::object &booster, const py::object &X, const py::object &y,
                 const py::object &weights, const Iteration &it, bool clf,
                 const py::object &given) {
    const std::size_t trees = it.num_leaves.size();
    if (!clf && trees != 1)
        raise_fmt(PyExc_ValueError,
                  "regression refinement needs one tree per iteration, the booster grows %zd",
                  static_cast<Py_ssize_t>(trees));
    py::array leaves = leaf_predictions(booster, X, it);
    const std::size_t rows = leaves.ndim() ? static_cast<std::size_t>(leaves.shape(0)) : 0;
    auto yv = row_vector(y, rows, "y");
    py::array_t<double, py::array::c_style | py::array::forcecast> wv;
    if (!weights.is_none()) wv = row_vector(weights, rows, "weights");

    // (A default py::array_t is an empty array, not a null one: the flags
    // say which arrays hold data.)
    py::array_t<double, py::array::c_style | py::array::forcecast> pv;
    const double *pred = nullptr;
    if (it.index > 0) {
        bool have = false;
        if (given && !given.is_none()) {
            pv = as_carray<double>(given);
            have = static_cast<std::size_t>(pv.size()) == rows * trees;
        }
        if (!have)
            pv = as_matrix(predict_before(booster, X, it), rows, trees,
                           "the prediction of the earlier iterations");
        pred = pv.data();
    }

    std::size_t stride = 0;
    for (auto n : it.num_leaves) stride = std::max(stride, static_cast<std::size_t>(n));
    kr::Sums sums(trees, stride);
    kr::Status st;
    std::int64_t max_class = -1;
    const double *yp = yv.data();
    const double *wp = weights.is_none() ? nullptr : wv.data();
    const std::vector<std::int64_t> &nl = it.num_leaves;
    const double p0 = trees == 1 ? 0.5 : 1.0 / static_cast<double>(trees);
    const double ct = trees == 1 ? 1.0 : 2.0;

    dispatch_dtype(
        leaves.dtype(), DT_INT | DT_FLOAT,
        [&](auto tag) {
            using L = decltype(tag);
            auto la = as_carray<L>(leaves);
            const L *lp = la.data();
            py::gil_scoped_release nogil;
            if (clf)
                st = kr::classification_sums(lp, rows, trees, nl.data(), yp, pred, p0, ct, wp, sums,
                                             max_class);
            else
                st = kr::regression_sums(lp, rows, nl[0], yp, pred, wp, sums);
            return 0;
        },
        "leaf predictions");

    if (st.kind == kr::Status::BadLeaf) bad_leaf(st, it);
    if (st.kind == kr::Status::BadClass)
        raise_fmt(PyExc_ValueError,
                  "y holds %R at refinement row %lld, which is not a class index below %zd "
                  "(the booster grows one tree per class)",
                  py::float_(st.value).ptr(), (long long)st.row, static_cast<Py_ssize_t>(trees));
    if (clf && trees > 1 && rows > 0 && static_cast<std::size_t>(max_class) + 1 != trees)
        raise_fmt(PyExc_ValueError,
                  "y holds the classes 0 to %lld, but the booster grows %zd trees per iteration "
                  "(one per class)",
                  (long long)max_class, static_cast<Py_ssize_t>(trees));

    // Leaves without a usable row keep their value; so does a leaf whose
    // denominator is zero (rows of weight 0, or saturated probabilities
    // without regularisation), which would otherwise get an infinite or
    // undefined value.
    const TrainParams &tp = it.params;
    for (std::size_t t = 0; t < trees; ++t) {
        for (std::int64_t leaf = 0; leaf < nl[t]; ++leaf) {
            const std::size_t k = t * sums.stride + static_cast<std::size_t>(leaf);
            if (sums.n[k] == 0) continue;
            double v;
            if (clf) {
                const double g = kr::soft_threshold(sums.a[k], tp.reg_alpha);
                const double denom = sums.b[k] + tp.reg_lambda;
                if (denom == 0.0) continue;
                v = -g / denom * tp.lr;
            } else {
                const double s = kr::soft_threshold(sums.a[k], tp.reg_alpha);
                const double count = wp ? sums.b[k] : static_cast<double>(sums.n[k]);
                const double denom = count + tp.reg_lambda;
                if (denom == 0.0) continue;
                v = s / denom * tp.lr;
            }
            write_leaf(booster,
                       it.index * static_cast<std::int64_t>(trees) + static_cast<std::int64_t>(t),
                       leaf, v);
        }
    }
    return leaves;
}

void refine_iteration(py::object booster, py::object X, py::object y, py::object weights,
                      py::object current_iteration) {
    const std::int64_t i = resolve_iteration(booster, current_iteration);
    refine(booster, X, y, weights, read_iteration(booster, i), false, py::object());
}

void refine_iteration_clf(py::object booster, py::object X, py::object y, py::object weights,
                          py::object current_iteration) {
    const std::int64_t i = resolve_iteration(booster, current_iteration);
    refine(booster, X, y, weights, read_iteration(booster, i), true, py::object());
}
TESSARYN_FUNCTIONS {
    m.def("refine_iteration(booster, X, y, weights=None, current_iteration: int | None = None)",
          "Re-set the leaves of the tree of one iteration of a LightGBM regression booster\n"
          "from the refinement rows X, y (and their weights): each leaf gets the L1-shrunk sum\n"
          "of its rows' residuals over their count (or weight sum) plus reg_lambda, times the\n"
          "learning rate.  current_iteration None refines the last iteration done.",
          refine_iteration);
    m.def("refine_iteration_clf(booster, X, y, weights=None, current_iteration: int | None = None)",
          "Re-set the leaves of the trees of one iteration of a LightGBM classification\n"
          "booster from the refinement rows X, y (class indices): each leaf gets one Newton\n"
          "step, -shrunk gradient sum / (hessian sum + reg_lambda) times the learning rate.\n"
          "current_iteration None refines the last iteration done.",
          refine_iteration_clf);
}

// ------------------------------------------------------------ callback

// How a booster turns the raw scores of its trees into what predict
// reports; Unknown when the callback cannot reproduce it exactly (it then
// predicts the earlier iterations afresh at every call).
enum class Output { Unknown, Identity, Sigmoid, Softmax };

Output output_kind(const Iteration &it, const py::object &booster, double &sigmoid) {
    py::dict dump = it.dump;
    if (dump.contains("average_output") && truthy(dump["average_output"])) return Output::Unknown;
    py::object params = booster.attr("params");
    py::object boosting = param_value(params, kBoosting);
    if (boosting) {
        // dart re-weights earlier trees, rf averages them.
        const std::string b = py::str(boosting).attr("lower")().cast<std::string>();
        if (b != "gbdt" && b != "gbrt" && b != "goss") return Output::Unknown;
    }
    if (!dump.contains("objective")) return Output::Unknown;  // a custom objective
    std::vector<std::string> tokens;
    for (py::handle tok : py::str(dump["objective"]).attr("split")())
        tokens.push_back(py::str(tok));
    if (tokens.empty()) return Output::Unknown;
    const std::string &name = tokens[0];
    const std::size_t trees = it.num_leaves.size();
    if (name == "regression" || name == "regression_l1" || name == "huber" || name == "fair" ||
        name == "quantile" || name == "mape") {
        for (const auto &t : tokens)
            if (t == "sqrt") return Output::Unknown;
        return trees == 1 ? Output::Identity : Output::Unknown;
    }
    if (name == "binary" && trees == 1) {
        // The objective text prints the sigmoid factor with 6 digits; use
        // the exact parameter when the two agree.
        double text_value = 1.0;
        for (const auto &t : tokens)
            if (t.rfind("sigmoid:", 0) == 0)
                text_value = py::float_(py::str(t.substr(8))).cast<double>();
        py::object given = params.attr("get")("sigmoid");
        const double param = given.is_none() ? 1.0 : py::float_(given).cast<double>();
        if (param != text_value) return Output::Unknown;
        sigmoid = param;
        return Output::Sigmoid;
    }
    if (name == "multiclass" && trees > 1) return Output::Softmax;
    return Output::Unknown;
}

// Table of the callbacks' kept raw scores: id(callback) -> [weakref to the
// callback, weakref to the booster, X, next iteration, raw scores].
py::dict &state_table() {
    py::object &slot = kept("lgb_refinement_states");
    if (!slot) slot = py::dict();
    return reinterpret_cast<py::dict &>(slot);
}

py::object make_remover(py::int_ key) {
    const long long k = key.cast<long long>();
    return py::cpp_function([k](py::handle) {
        py::dict &table = state_table();
        py::int_ kk(k);
        if (PyDict_DelItem(table.ptr(), kk.ptr()) < 0) PyErr_Clear();
    });
}

void callback_init(py::object self, py::object X, py::object y, py::object sample_weight,
                   py::object n_refinement_steps, py::object is_classification) {
    self.attr("X") = X;
    self.attr("y") = y;
    self.attr("weights") = sample_weight;
    self.attr("n_refinement_steps") = n_refinement_steps;
    self.attr("is_classification") = is_classification;
}

// The predictions of the earlier iterations as the model outputs them:
// the raw scores through the sigmoid or the softmax of the objective.
py::object converted(const py::object &raw, Output kind, double sigmoid, std::size_t trees) {
    auto conv = as_carray<double>(raw.attr("copy")());
    double *p = conv.mutable_data();
    const std::size_t n = static_cast<std::size_t>(conv.size());
    {
        py::gil_scoped_release nogil;
        if (kind == Output::Sigmoid)
            kr::sigmoid_inplace(p, n, sigmoid);
        else if (kind == Output::Softmax)
            kr::softmax_rows_inplace(p, n / trees, trees);
    }
    return std::move(conv);
}

// The refined trees' output on the refinement rows (rows x trees).  A tree
// sends a row to a leaf and outputs that leaf's value (read back from the
// booster, as stored), unless it is a linear tree: then the booster predicts
// the trees' raw output.  Null when the leaves no longer fit the trees.
py::object refined_trees_output(const py::object &booster, const py::object &X, const Iteration &it,
                                std::int64_t e, const py::array &leaves) {
    const std::size_t trees = it.num_leaves.size();
    const std::size_t rows = leaves.ndim() ? static_cast<std::size_t>(leaves.shape(0)) : 0;
    py::array_t<double, py::array::c_style | py::array::forcecast> tree_out;
    py::object linear = param_value(booster.attr("params"), kLinearTree);
    if (linear && truthy(linear)) {
        py::dict kw;
        kw["start_iteration"] = e;
        kw["num_iteration"] = 1;
        kw["raw_score"] = true;
        tree_out = as_matrix(predict(booster, X, it.params, kw), rows, trees,
                             "the raw scores of the refined trees");
    } else {
        std::vector<std::vector<double>> values(trees);
        for (std::size_t t = 0; t < trees; ++t) {
            const std::int64_t tree_id =
                e * static_cast<std::int64_t>(trees) + static_cast<std::int64_t>(t);
            for (std::int64_t leaf = 0; leaf < it.num_leaves[t]; ++leaf)
                values[t].push_back(booster.attr("get_leaf_output")(tree_id, leaf).cast<double>());
        }
        tree_out = py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows),
                                                                static_cast<py::ssize_t>(trees)});
        double *o = tree_out.mutable_data();
        // The refinement pass checked the indices, but Python code ran since
        // (the leaf reads): they are checked again as they are used.
        bool intact = true;
        dispatch_dtype(
            leaves.dtype(), DT_INT | DT_FLOAT,
            [&](auto tag) {
                using L = decltype(tag);
                auto la = as_carray<L>(leaves);
                if (static_cast<std::size_t>(la.size()) != rows * trees) {
                    intact = false;
                    return 0;
                }
                const L *lp = la.data();
                py::gil_scoped_release nogil;
                for (std::size_t r = 0; r < rows && intact; ++r)
                    for (std::size_t t = 0; t < trees; ++t) {
                        std::int64_t leaf;
                        if (!kr::leaf_index(lp[r * trees + t], it.num_leaves[t], leaf)) {
                            intact = false;
                            break;
                        }
                        o[r * trees + t] = values[t][static_cast<std::size_t>(leaf)];
                    }
                return 0;
            },
            "leaf predictions");
        if (!intact) return py::object();
    }
    return std::move(tree_out);
}

void callback_call(py::object self, py::object env) {
    py::object booster = env.attr("model");
    py::object epoch = env.attr("iteration");
    py::object steps = self.attr("n_refinement_steps");
    if (!(rich_compare(steps, py::str("all"), Py_EQ) || rich_compare(epoch, steps, Py_LT))) return;
    if (!rich_compare(epoch, booster.attr("current_iteration")(), Py_LT)) return;

    const bool clf = truthy(self.attr("is_classification"));
    py::object X = self.attr("X"), y = self.attr("y"), weights = self.attr("weights");
    const char *fname = clf ? "refine_iteration_clf" : "refine_iteration";

    py::dict &table = state_table();
    py::int_ key(reinterpret_cast<std::uintptr_t>(self.ptr()));
    // Taken out for the call: a failed call, or a concurrent one, starts afresh.
    py::object entry = py::reinterpret_steal<py::object>(
        PyObject_CallMethod(table.ptr(), "pop", "OO", key.ptr(), Py_None));
    if (!entry) throw py::error_already_set();

    if (!is_original(fname)) {
        // A replaced refinement function is the one that runs.
        mattr(fname)(booster, py::arg("X") = X, py::arg("y") = y, py::arg("weights") = weights,
                     py::arg("current_iteration") = epoch);
        return;
    }

    py::object epoch_int = py::reinterpret_steal<py::object>(PyNumber_Index(epoch.ptr()));
    if (!epoch_int) throw py::error_already_set();
    const std::int64_t e = resolve_iteration(booster, epoch_int);
    Iteration it = read_iteration(booster, e);
    double sigmoid = 1.0;
    const Output kind = output_kind(it, booster, sigmoid);
    if (kind == Output::Unknown) {
        refine(booster, X, y, weights, it, clf, py::object());
        return;
    }

    const std::size_t trees = it.num_leaves.size();
    py::object cb_ref, booster_ref;
    py::object raw;  // rows x trees raw scores of iterations 0 .. e-1, or null
    if (!entry.is_none()) {
        py::tuple t = entry;
        cb_ref = t[0];
        py::object kept_booster = py::object(t[1])();
        const bool same = kept_booster.is(booster) && py::object(t[2]).is(X) &&
                          py::object(t[3]).cast<long long>() == e;
        if (same) {
            booster_ref = t[1];
            raw = t[4];
        }
    }
    if (!raw && e > 0) {
        py::dict kw;
        kw["start_iteration"] = 0;
        kw["num_iteration"] = e;
        kw["raw_score"] = true;
        raw = matrix(predict(booster, X, it.params, kw), trees,
                     "the raw scores of the earlier iterations")
                  .attr("copy")();
    }

    py::object pred = e > 0 ? converted(raw, kind, sigmoid, trees) : py::object();
    py::array leaves = refine(booster, X, y, weights, it, clf, pred);

    // Add the refined trees' output on the refinement rows to the kept scores.
    py::object tree_out = refined_trees_output(booster, X, it, e, leaves);
    if (!tree_out) return;  // keep nothing: the next call starts afresh
    if (!raw) {
        raw = tree_out;
    } else {
        auto kept_raw = as_carray<double>(raw);
        auto out = as_carray<double>(tree_out);
        if (kept_raw.size() != out.size()) return;  // the rows changed: keep nothing
        double *r = kept_raw.mutable_data();
        const double *o = out.data();
        const std::size_t n = static_cast<std::size_t>(kept_raw.size());
        {
            py::gil_scoped_release nogil;
            for (std::size_t j = 0; j < n; ++j) r[j] += o[j];
        }
        raw = kept_raw;
    }
    py::object weakref = py::module_::import("weakref").attr("ref");
    if (!booster_ref) booster_ref = weakref(booster);
    if (!cb_ref) cb_ref = weakref(self, make_remover(key));
    table[key] = py::make_tuple(cb_ref, booster_ref, X, py::int_(e + 1), raw);
}

TESSARYN_MEMBERS(RefinementCallbackLGB) {
    c.doc(
        "Training callback that refines the leaves of each boosting iteration of a\n"
        "LightGBM fit from a refinement sample, right after the iteration is grown.\n\n"
        "X, y: refinement rows and targets (class indices for classification).\n"
        "sample_weight: row weights, or None (kept as `weights`).\n"
        "n_refinement_steps: 'all', or the number of first iterations to refine.\n"
        "is_classification: true selects the classification refinement.");
    c.method(
        "__init__(self, X, y, sample_weight=None, n_refinement_steps='all', "
        "is_classification=False)",
        nullptr, callback_init);
    c.method("__call__(self, env)",
             "Refine the trees of iteration env.iteration of the booster env.model.",
             callback_call);
}

}  // namespace

TESSARYN_MODULE(lgb, m) {
    m.doc(
        "Leaf refinement of LightGBM boosters from a refinement sample, "
        "directly\n(`refine_iteration`, `refine_iteration_clf`, `lgb_set_leaf_output`) and as\nthe "
        "training callback `RefinementCallbackLGB`.");
    m.imports(
        "import ctypes\n"
        "import lightgbm\n"
        "import numpy as np\n");
    m.functions();
    m.cls("RefinementCallbackLGB").build();
}

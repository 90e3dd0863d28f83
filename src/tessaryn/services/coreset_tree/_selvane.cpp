// tessaryn.services.coreset_tree._selvane: DTMixin, the fitting of
// decision-tree and boosted-tree models on a tree service's coresets.
//
// The enhancement level (0 to 3) of `fit` and of the model-selection
// operations switches two techniques on: refinement (the leaf values of the
// grown trees recomputed on a refinement sample of the tree) and resampling
// (a boosted model grown one tree per round, each round on a fresh sample,
// before its remaining trees are grown in one go).  The public operations
// record the level in the service's `fit_params`; the fitting hook reads it.
//
// XGBoost, LightGBM and the refinement modules are imported inside the fit
// that needs them, and every name is read when a call needs it, so that a
// test can replace it.  Every hook and mixin operation is reached through
// attribute lookup.
#include "tessaryn/common.hpp"

#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// The parameters and the result the validation operations share,
// documented once for each of them.
#define VALIDATION_TREE_DOC                                                 \
    "tree_idx : int, default 0\n"                                           \
    "    Which tree: 0 is the tree of the first data tuning combination.\n" \
    "level : int, optional\n"                                               \
    "    The tree level whose coreset is used (default: the head).\n"
// The text is joined with its neighbours as adjacent string literals, so each line carries its own
// newline, the last one included. The user adds one more "\n" literal after it to get the blank
// line before the next section.
#define VALIDATION_MODEL_DOC                                                      \
    "model : estimator, optional\n"                                               \
    "    An unfitted model; by default one of the service's model class.\n"       \
    "scoring : str or callable, optional\n"                                       \
    "    A scikit-learn scorer name, or a callable (model, X, y); by\n"           \
    "    default the model's own weighted `score`.\n"                             \
    "return_model : bool, default False\n"                                        \
    "    Also return the trained models.\n"                                       \
    "verbose : int, default 0\n"                                                  \
    "    Print progress when above 0.\n"                                          \
    "preprocessing_stage : {None, \"user\", \"auto\"}, optional\n"                \
    "    How the coreset is prepared for the model (see `get_coreset`).\n"        \
    "sparse_threshold : float, default 0.01\n"                                    \
    "    The share of set cells below which the prepared X is sparse.\n"          \
    "enhancement : int, default 0\n"                                              \
    "    How the coreset is grown before training: 0 as it is, 1 refinement, 2\n" \
    "    resampling, 3 both.\n"                                                   \
    "**model_params\n"                                                            \
    "    Keyword arguments for the model's constructor.\n"
// Ends without a newline because it closes the docstring; text placed after it would run on in the
// same line.
#define VALIDATION_RETURNS_DOC                            \
    "Returns\n"                                           \
    "-------\n"                                           \
    "list of float, or (list of float, list of models)\n" \
    "    The scores, with the trained models when `return_model`."

namespace py = pybind11;
using namespace tessaryn;

namespace {

// ------------------------------------------------------------ small helpers

// `value` as a float the way float() converts it; anything that does not
// convert (None, text, ...) is refused with the standard message naming
// the argument.
py::object to_float(const py::handle &value, const char *argname) {
    // An exact float is returned as the same object. A float subclass takes the conversion below
    // instead.
    if (Py_IS_TYPE(value.ptr(), &PyFloat_Type)) return py::reinterpret_borrow<py::object>(value);
    // Text and bytes are kept away from PyNumber_Float, which would parse them: "0.5" would
    // otherwise pass as a number. An int such as 1 goes through and becomes 1.0.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
        !PyByteArray_Check(value.ptr())) {
        PyObject *f = PyNumber_Float(value.ptr());
        if (f) return py::reinterpret_steal<py::object>(f);
        // Only the two errors that mean "not a number" are replaced by the standard message.
        // Others, such as the OverflowError for an int too large for a float or an error raised
        // inside a custom __float__, reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    // Since an exact float has returned at the top, the value here has another type, and this
    // check raises the message that names the argument.
    check_exact(value, &PyFloat_Type, argname);
    return py::none();  // not reached
}

// A version text as numbers: "4.7.0" -> {4, 7, 0}; the leading digits of each
// dotted part count ("2.0.0rc1" -> {2, 0, 0}), the first part without
// digits ends it.
std::vector<long> version_numbers(const std::string &text) {
    std::vector<long> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        long v = 0;
        bool digits = false;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            v = v * 10 + (text[j] - '0');
            if (v > 1000000000L) v = 1000000000L;
            digits = true;
            ++j;
        }
        // "2.1.dev3" gives {2, 1}: the part "dev3" starts with no digit, so reading stops there. A
        // text that starts with a letter, or an empty one, gives an empty list.
        if (!digits) break;
        out.push_back(v);
        while (j < text.size() && text[j] != '.') ++j;
        // Steps over the dot. Without a further dot j is the text's length, i lands one past it
        // and the loop ends.
        i = j + 1;
    }
    return out;
}

// Whether the module's __version__ is at least `least`, compared as numbers.
bool version_at_least(const py::object &module, std::vector<long> least) {
    std::vector<long> have =
        version_numbers(py::str(module.attr("__version__")).cast<std::string>());
    // Both lists are padded with zeros to the same length, because the comparison of vectors ranks
    // a shorter list below a longer one with the same start. Version "1.6" gives {1, 6}, which
    // would count as less than {1, 6, 0} without the padding. Comparing numbers also puts 1.10
    // above 1.6, which a text comparison would not.
    std::size_t n = std::max(have.size(), least.size());
    have.resize(n, 0);
    least.resize(n, 0);
    return have >= least;
}

py::object import(const char *name) { return py::module_::import(name); }

// The default stands in for a missing key only. A key that is present with the value None gives
// None, so callers that care about None test for it themselves.
py::object dict_get(const py::object &d, const char *key, const py::object &dflt) {
    return d.attr("get")(py::str(key), dflt);
}

// Other covers the models that get neither refinement nor resampling.
enum class Lib { Xgb, Lgb, Sklearn, Other };

// The decision rests on the exact name. A subclass under another name, or a
// DecisionTreeClassifier, falls to Other and is fitted plainly.
Lib library_of(const std::string &name) {
    if (name == "XGBRegressor" || name == "XGBClassifier") return Lib::Xgb;
    if (name == "LGBMRegressor" || name == "LGBMClassifier") return Lib::Lgb;
    if (name == "DecisionTreeRegressor") return Lib::Sklearn;
    return Lib::Other;
}

// Shared by both roads, so that the refusal reads the same whether or not resampling is on.
[[noreturn]] void multiclass_lgb() {
    raise(PyExc_ValueError, "Refinement for multi-class LGBMClassifier is not supported.");
}

// ------------------------------------------------------------ _set_fit_params

void set_fit_params(py::object self, py::dict params) {
    // The dict is created on first use and later updated in place, so other keys stored in it
    // survive.
    if (!py::hasattr(self, "fit_params")) self.attr("fit_params") = py::dict();
    py::object enhancement = params.contains("enhancement") ? py::object(params["enhancement"])
                                                            : py::object(py::int_(0));
    // Indexed by level, each row being {resample, refine}: level 1 gives {false, true}, level 2
    // {true, false}, level 3 both.
    static const bool table[4][2] = {{false, false}, {false, true}, {true, false}, {true, true}};
    int level = -1;
    // The level is found by Python equality and not by type, so 2.0 and True are accepted as 2 and
    // 1. The loop ends at the first match; a value equal to none of the four leaves -1 and is
    // refused before fit_params is updated.
    for (int k = 0; k < 4 && level < 0; ++k)
        if (rich_compare(enhancement, py::int_(k), Py_EQ)) level = k;
    if (level < 0)
        raise_obj(PyExc_ValueError,
                  py::str("`enhancement` must be a value from [0, 1, 2, 3], found ") +
                      py::str(enhancement));
    // All three keys are written on every call, with defaults for what was left out, so a level
    // recorded by an earlier operation cannot leak into the next one.
    py::dict update;
    update["resample"] = py::bool_(table[level][0]);
    update["refine"] = py::bool_(table[level][1]);
    update["tree_idx"] =
        params.contains("tree_idx") ? py::object(params["tree_idx"]) : py::object(py::int_(0));
    self.attr("fit_params").attr("update")(update);
}

// ------------------------------------------------------------ _fit_internal

struct Refinement {
    // Filled by fit_internal only when refinement is still on after the library checks. Otherwise
    // these stay empty handles, so code that reads them has to test `refine` first.
    py::object X, y, w;   // the refinement sample
    py::object dmatrix;   // XGBoost only
    py::object n_rounds;  // iterations to refine
    // Computed for classifiers alone; regressors keep the default, and the checks on it also ask
    // for `is_clf`.
    bool binary = true;   // classification boosters: exactly two classes
    py::object mod;       // the refinement module of the library
};

// The road for level 0, for models whose library supports no enhancement, and for resampling that
// comes out at no rounds.
py::object plain_fit(py::object model, py::object X, py::object y, py::object weights) {
    model.attr("fit")(X, y, py::arg("sample_weight") = weights);
    return model;
}

// Boosts further from `init_model`: the fit adds as many trees as the model's current
// `n_estimators` on top of those already there. None starts a new ensemble. The two libraries
// differ just in the keyword that carries the starting model.
py::object continue_fit(Lib lib, py::object model, py::object X, py::object y, py::object w,
                        py::object init_model) {
    if (lib == Lib::Xgb)
        return model.attr("fit")(X, y, py::arg("sample_weight") = w,
                                 py::arg("xgb_model") = init_model);
    if (lib == Lib::Lgb)
        return model.attr("fit")(X, y, py::arg("sample_weight") = w,
                                 py::arg("init_model") = init_model);
    // fit_internal turns resampling off for the other libraries, so this guards against a new Lib
    // value that is let through without a branch here.
    raise(PyExc_ValueError, "Unknown model library");
}

// Refines without resampling. The boosting libraries do it during a single fit, through a callback
// that gets the refinement sample and the number of steps; a scikit-learn tree is fitted
// completely first and its leaves are recomputed afterwards.
py::object refinement_road(Lib lib, bool is_clf, py::object model, py::object X, py::object y,
                           py::object weights, const Refinement &ref) {
    if (lib == Lib::Xgb) {
        // The model's parameters are read before the callback is attached, so the copy handed to
        // the callback does not contain the callback itself.
        py::object cb = ref.mod.attr("RefinementCallbackXGB")(
            py::arg("dmatrix") = ref.dmatrix, py::arg("model_params") = model.attr("get_params")(),
            py::arg("n_refinement_steps") = ref.n_rounds,
            py::arg("is_classification") = py::bool_(is_clf));
        // XGBoost takes callbacks from the model's own parameter. A model with None gets a new
        // list; an existing list is extended in place, which may be the very list the caller
        // passed in, and so the entry has to be taken out again afterwards.
        if (py::hasattr(model, "callbacks") && model.attr("callbacks").is_none()) {
            py::list cbs;
            cbs.append(cb);
            model.attr("set_params")(py::arg("callbacks") = cbs);
        } else {
            model.attr("callbacks").attr("append")(cb);
        }
        // The callback holds the refinement matrix: it leaves the model's
        // callback list whether the fit succeeds or not.
        auto detach = [&]() {
            py::object cbs = model.attr("callbacks");
            if (cbs.is_none()) return;
            Py_ssize_t n = PyObject_Length(cbs.ptr());
            if (n < 0) throw py::error_already_set();
            // The search runs from the end, where the callback was appended, and compares by
            // identity, so it removes this one entry and leaves the caller's callbacks alone, even
            // ones that compare equal. [a, cb] becomes [a].
            for (Py_ssize_t k = n - 1; k >= 0; --k) {
                if (py::object(cbs[py::int_(k)]).is(cb)) {
                    cbs.attr("pop")(k);
                    break;
                }
            }
            // An emptied list goes back to None, the state a model without callbacks started in.
            if (PyObject_Length(cbs.ptr()) == 0) model.attr("callbacks") = py::none();
        };
        try {
            model.attr("fit")(py::arg("X") = X, py::arg("y") = y,
                              py::arg("sample_weight") = weights);
        } catch (py::error_already_set &e) {
            // The fit's own error is the one reported.
            try {
                detach();
            } catch (py::error_already_set &) {
            }
            throw;
        }
        // On the successful path an error while detaching is reported, unlike in the handler
        // above, where it would hide the error of the fit.
        detach();
        return model;
    }
    if (lib == Lib::Lgb) {
        // Checked before the fit, so an unsupported model is refused without training it. A
        // refinement sample that holds a single class also counts as not binary.
        if (is_clf && !ref.binary) multiclass_lgb();
        py::object cb = ref.mod.attr("RefinementCallbackLGB")(
            py::arg("X") = ref.X, py::arg("y") = ref.y, py::arg("sample_weight") = ref.w,
            py::arg("n_refinement_steps") = ref.n_rounds,
            py::arg("is_classification") = py::bool_(is_clf));
        py::list cbs;
        cbs.append(cb);
        // LightGBM takes the callbacks as an argument of fit, so the model's parameters are not
        // touched and there is nothing to detach.
        model.attr("fit")(py::arg("X") = X, py::arg("y") = y, py::arg("sample_weight") = weights,
                          py::arg("callbacks") = cbs);
        return model;
    }
    // scikit-learn regression tree
    py::object refine_tree =
        import("tessaryn.core.training.refinement.sklearn").attr("refine_tree");
    model.attr("fit")(py::arg("X") = X, py::arg("y") = y, py::arg("sample_weight") = weights);
    // The result of refine_tree is what the caller gets, so it must be returned here rather than
    // `model`.
    return refine_tree(model, ref.X, ref.y, ref.w);
}

py::object resampling_road(py::object self, Lib lib, bool is_clf, bool refine, py::object model,
                           py::object X, py::object y, py::object weights, py::object tree_idx,
                           py::object params, py::object preprocessing_info,
                           py::object sparse_threshold, const Refinement &ref) {
    // XGBoost models may carry None as their tree count. The minimum and the remainder below need
    // a number, so the module's default stands in.
    py::object n_estimators = model.attr("n_estimators");
    if (n_estimators.is_none()) n_estimators = mattr("N_ESTIMATORS_DEFAULT");
    // The number of rounds is the smaller of the service's wish and the tree count, as each round
    // grows one tree. With 100 trees and 30 wanted rounds, 30 trees are grown singly and 70 in one
    // go at the end; with 20 trees the rounds stop at 20 and nothing remains.
    py::object wanted = self.attr("_n_resampling_rounds")();
    py::object rounds_obj = rich_compare(wanted, n_estimators, Py_LT) ? wanted : n_estimators;
    long long rounds = py::int_(rounds_obj).cast<long long>();
    // Without a round there is no round data: the model is fitted plainly.
    if (rounds <= 0) return plain_fit(model, X, y, weights);
    // `n_rounds` is read only with refinement on, since it is an empty handle otherwise.
    long long n_refine = 0;
    if (refine) n_refine = py::int_(ref.n_rounds).cast<long long>();
    // Refused before anything is fitted.
    if (refine && lib == Lib::Lgb && is_clf && !ref.binary && n_refine > 0) multiclass_lgb();

    py::object level = py::int_(0);
    if (!params.is_none()) level = py::int_(dict_get(params, "level", py::int_(0)));
    // The samples for all rounds are prepared in one call, while the model still has its full tree
    // count. This happens before the count is changed, so a failure here needs no restoring.
    py::object data = self.attr("_get_resample_training_data")(
        py::arg("tree_idx") = tree_idx, py::arg("n_iter") = rounds_obj, py::arg("level") = level,
        py::arg("model") = model, py::arg("params") = params,
        py::arg("preprocessing_info") = preprocessing_info,
        py::arg("sparse_threshold") = sparse_threshold);

    // With a count of one, each call of continue_fit in the loop adds exactly one tree.
    model.attr("set_params")(py::arg("n_estimators") = 1);
    // The caller's tree count comes back whatever happens.
    auto restore = [&]() { model.attr("set_params")(py::arg("n_estimators") = n_estimators); };
    try {
        // Round 0 trains on the coreset passed in, and round i takes entry i - 1 of the resampled
        // data. Three rounds therefore use the coreset, entry 0 and entry 1. The variables live
        // outside the loop because the final fit reuses the last round's rows.
        py::object X_fit = X, y_fit = y, w_fit = weights;
        for (long long i = 0; i < rounds; ++i) {
            if (i > 0) {
                py::list round =
                    unpack(self.attr("_get_resample_iteration_data")(data, py::int_(i - 1)), 3);
                X_fit = round[0];
                y_fit = round[1];
                w_fit = round[2];
            }
            // From the second round on the model is its own starting point, so the new tree is
            // fitted on top of the ones before it. Passing None later than round 0 would throw the
            // earlier trees away.
            model = continue_fit(lib, model, X_fit, y_fit, w_fit,
                                 i == 0 ? py::object(py::none()) : model);
            // The new tree is refined before the next round starts, so later trees build on the
            // corrected leaf values. With 30 rounds and 10 refinement steps, rounds 0 to 9 are
            // refined and 10 to 29 are not; steps beyond the number of rounds have no effect.
            if (refine && i < n_refine) {
                const char *fname = is_clf ? "refine_iteration_clf" : "refine_iteration";
                if (lib == Lib::Xgb) {
                    // XGBoost is told which iteration to refine and reads the sample from the
                    // DMatrix prepared once in fit_internal. The LightGBM call gets the rows,
                    // targets and weights directly.
                    ref.mod.attr(fname)(model.attr("get_booster")(), ref.dmatrix,
                                        py::arg("current_iteration") = py::int_(i));
                } else {
                    ref.mod.attr(fname)(model.attr("booster_"), ref.X, ref.y,
                                        py::arg("weights") = ref.w);
                }
            }
        }
        // The remaining trees are grown in one fit that continues from the model. 100 trees with
        // 30 rounds leave 70; when the rounds cover all trees, the remainder is 0 and this step is
        // skipped.
        py::object rest = n_estimators - rounds_obj;
        if (rich_compare(rest, py::int_(0), Py_GT)) {
            model.attr("set_params")(py::arg("n_estimators") = rest);
            continue_fit(lib, model, X_fit, y_fit, w_fit, model);
        }
    } catch (py::error_already_set &) {
        try {
            // A second error while restoring is dropped, so that the caller sees the one that
            // stopped the training.
            restore();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // The fitted model holds rounds + rest trees, and its parameter must again say that total
    // rather than the 1 or the remainder used during the fits.
    restore();
    return model;
}

py::object fit_internal(py::object self, py::object X, py::object y, py::object weights,
                        py::object model, py::object params, py::object preprocessing_info,
                        py::object sparse_threshold, py::dict model_params) {
    // Converted here as well as in the public operations, because the hook can also be called
    // directly. Converting a float a second time changes nothing.
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    // The model's library decides the roads below; XGBoost trains with the
    // histogram method unless the caller chose another.
    py::object get_model_name = mattr("get_model_name");
    // The name comes from the model given, else from the service's class, so it can be settled
    // before a model is built. That order matters: the default for `tree_method` has to be in
    // model_params when the constructor or set_params runs.
    std::string name =
        py::str(get_model_name(model.is_none() ? py::object(self.attr("model_cls")) : model))
            .cast<std::string>();
    const Lib lib = library_of(name);
    // An explicit None counts as no choice and is replaced too.
    if (lib == Lib::Xgb && dict_get(model_params, "tree_method", py::none()).is_none())
        model_params["tree_method"] = py::str("hist");
    // A model given is re-configured in place; else a new one of the service's class.
    if (model.is_none()) {
        model = self.attr("model_cls")(**model_params);
    } else {
        model.attr("set_params")(**model_params);
    }
    // The enhancement recorded at build time: whether to refine, to resample,
    // and on which tree.  Its three keys are an invariant of a built service,
    // checked the way an assert statement is: an AssertionError with no text,
    // and not checked at all when Python runs with -O.
    py::object fp = self.attr("fit_params");
    if (!Py_OptimizeFlag) {
        for (const char *key : {"refine", "resample", "tree_idx"})
            if (!contains(fp, key)) raise_none(PyExc_AssertionError);
    }
    // The defaults matter when the key check above is skipped: a missing switch then means off.
    bool refine = truthy(dict_get(fp, "refine", py::bool_(false)));
    bool resample = truthy(dict_get(fp, "resample", py::bool_(false)));
    py::object tree_idx = dict_get(fp, "tree_idx", py::none());
    // Looked up ahead of the library checks, so a tree index that does not exist fails before any
    // training, even when the fit turns out to be plain.
    py::object tree = self.attr("trees")[tree_idx];
    // Classifiers refine and resample on class probabilities.
    const bool is_clf = name == "XGBClassifier" || name == "LGBMClassifier";
    // What each library can do: refinement needs XGBoost 1.6 or LightGBM 3.0
    // and up, resampling a gradient-boosting library; other models fit plainly.
    Refinement ref;
    py::object xgb;
    switch (lib) {
        case Lib::Xgb:
            xgb = import("xgboost");
            // An older XGBoost loses refinement only and can still resample. The refinement module
            // is imported just when it is going to be used.
            if (refine && version_at_least(xgb, {1, 6, 0}))
                ref.mod = import("tessaryn.core.training.refinement.xgb");
            else
                refine = false;
            break;
        case Lib::Lgb: {
            py::object lgb = import("lightgbm");
            if (version_at_least(lgb, {3, 0, 0})) {
                if (refine) ref.mod = import("tessaryn.core.training.refinement.lgb");
            } else {
                // An older LightGBM loses both techniques, so even level 3 ends in a plain fit.
                refine = resample = false;
            }
            break;
        }
        case Lib::Sklearn:
            // A single tree has no boosting rounds to resample between, so only refinement can
            // remain.
            resample = false;
            break;
        case Lib::Other:
            refine = resample = false;
            break;
    }
    // Refinement reads its data once, up front: the rows, the number of
    // rounds for the tree's coreset size, and for XGBoost the DMatrix.
    if (refine) {
        // The sample gets the same preprocessing information and sparse threshold as the coreset,
        // because its rows have to match the features the trees are grown on.
        py::list data =
            unpack(self.attr("_get_refinement_data")(
                       tree_idx, model, params, py::arg("preprocessing_info") = preprocessing_info,
                       py::arg("sparse_threshold") = sparse_threshold),
                   3);
        ref.X = data[0];
        ref.y = data[1];
        ref.w = data[2];
        py::object n_rows = tree.attr("get_tree_sum_build_indexes")();
        // The refinement sample tells of a capped size; the count of rounds
        // only reads it.
        py::object size =
            py::module_::import("tessaryn.services.coreset_tree._mixin")
                .attr("_fit_sample_size")(tree, n_rows, py::arg("warn") = py::bool_(false));
        // The number of rounds follows from the size of the tree's sample and the number of rows
        // it was built from, so both have to be read first.
        ref.n_rounds = self.attr("_n_refinement_rounds")(size, n_rows);
        // Counted on the refinement sample and not on the coreset: targets {0, 1} give true, while
        // one class or three give false.
        if (is_clf) ref.binary = py::len(mattr("np").attr("unique")(ref.y)) == 2;
        if (lib == Lib::Xgb) {
            bool categorical = false;
            // XGBoost refuses pandas category columns unless told to accept them. Only a data
            // frame has per-column types to look at, and one such column is enough to switch the
            // option on.
            if (py::isinstance(ref.X, mattr("pd").attr("DataFrame"))) {
                for (py::handle dtype : ref.X.attr("dtypes")) {
                    if (rich_compare(dtype, py::str("category"), Py_EQ)) {
                        categorical = true;
                        break;
                    }
                }
            }
            // Built once and shared: the callback and the per-round refinement both read this
            // matrix, so it is not rebuilt in each round.
            ref.dmatrix = xgb.attr("DMatrix")(
                py::arg("data") = ref.X, py::arg("label") = ref.y, py::arg("weight") = ref.w,
                py::arg("enable_categorical") = py::bool_(categorical));
        }
    }
    // Resampling includes refinement when both are on.
    if (resample)
        return resampling_road(self, lib, is_clf, refine, model, X, y, weights, tree_idx, params,
                               preprocessing_info, sparse_threshold, ref);
    if (refine) return refinement_road(lib, is_clf, model, X, y, weights, ref);
    return plain_fit(model, X, y, weights);
}

// ------------------------------------------------------------ public operations

py::object resolved_stage(py::object self, py::object stage, py::object model) {
    // The service decides the stage for this particular model, so the next class receives a
    // settled value instead of the caller's raw argument.
    return self.attr("_get_default_preprocessing_stage")(stage, model);
}

// Looks the operation up behind DTMixin in the class order of `self`. A service therefore has to
// list this mixin ahead of the class that implements the operation, or the lookup finds nothing to
// call.
py::object call_next(py::object self, const char *op, py::dict kw, py::dict model_params) {
    py::object f = super_of("DTMixin", self).attr(op);
    merge_star_star(f, kw, model_params);
    return f(**kw);
}

using KwList = std::initializer_list<std::pair<const char *, py::object>>;

// Hands an operation on to the next class: the given arguments, then the
// preprocessing stage resolved for the model and the converted threshold.
py::object hand_on(py::object self, const char *op, KwList args, py::object model, py::object stage,
                   py::object sparse_threshold, py::dict model_params, KwList after = {}) {
    py::dict kw;
    for (const auto &[name, value] : args) kw[name] = value;
    // The stage and threshold are set here for all operations, so the public functions leave them
    // out of their argument lists.
    kw["preprocessing_stage"] = resolved_stage(self, stage, model);
    kw["sparse_threshold"] = sparse_threshold;
    for (const auto &[name, value] : after) kw[name] = value;
    return call_next(self, op, kw, model_params);
}

py::object fit(py::object self, py::object tree_idx, py::object level, py::object seq_from,
               py::object seq_to, py::object enhancement, py::object model,
               py::object preprocessing_stage, py::object sparse_threshold, py::dict model_params) {
    // Converted before the level is recorded, so a threshold that is refused leaves `fit_params`
    // as it was. The level in turn must be recorded before handing on, because the next class's
    // fit leads back to fit_internal, which reads it.
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    self.attr("_set_fit_params")(py::arg("enhancement") = enhancement,
                                 py::arg("tree_idx") = tree_idx);
    return hand_on(self, "fit",
                   {{"level", level}, {"seq_from", seq_from}, {"seq_to", seq_to}, {"model", model}},
                   model, preprocessing_stage, sparse_threshold, model_params);
}

py::object grid_search(py::object self, py::object param_grid, py::object tree_indices,
                       py::object level, py::object validation_method, py::object model,
                       py::object scoring, py::object refit, py::object verbose,
                       py::object preprocessing_stage, py::object sparse_threshold,
                       py::object enhancement, py::object error_score, py::object validation_size,
                       py::object seq_train_from, py::object seq_train_to,
                       py::object seq_validate_from, py::object seq_validate_to,
                       py::object n_jobs) {
    // `sparse_threshold` is checked first, so it is the one named when both numbers are wrong.
    // Each candidate is then fitted at the level recorded here.
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    validation_size = to_float(validation_size, "validation_size");
    self.attr("_set_fit_params")(py::arg("enhancement") = enhancement);
    // The search takes model parameters through `param_grid` alone, hence the empty dict in place
    // of keyword arguments. The second list holds the arguments set after the shared stage and
    // threshold.
    return hand_on(self, "grid_search",
                   {{"param_grid", param_grid},
                    {"tree_indices", tree_indices},
                    {"level", level},
                    {"validation_method", validation_method},
                    {"model", model},
                    {"scoring", scoring},
                    {"refit", refit},
                    {"verbose", verbose}},
                   model, preprocessing_stage, sparse_threshold, py::dict(),
                   {{"error_score", error_score},
                    {"validation_size", validation_size},
                    {"seq_train_from", seq_train_from},
                    {"seq_train_to", seq_train_to},
                    {"seq_validate_from", seq_validate_from},
                    {"seq_validate_to", seq_validate_to},
                    {"n_jobs", n_jobs}});
}

py::object cross_validate(py::object self, py::object tree_idx, py::object level, py::object model,
                          py::object scoring, py::object return_model, py::object verbose,
                          py::object preprocessing_stage, py::object sparse_threshold,
                          py::object enhancement, py::dict model_params) {
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    // The level is kept in the service and not passed on as an argument, so the next class needs
    // no knowledge of enhancement; the fits it starts pick the level up through the hook.
    self.attr("_set_fit_params")(py::arg("enhancement") = enhancement);
    return hand_on(self, "cross_validate",
                   {{"tree_idx", tree_idx},
                    {"level", level},
                    {"model", model},
                    {"scoring", scoring},
                    {"return_model", return_model},
                    {"verbose", verbose}},
                   model, preprocessing_stage, sparse_threshold, model_params);
}

py::object holdout_validate(py::object self, py::object tree_idx, py::object level,
                            py::object validation_size, py::object model, py::object scoring,
                            py::object return_model, py::object verbose,
                            py::object preprocessing_stage, py::object sparse_threshold,
                            py::object enhancement, py::dict model_params) {
    // Here `validation_size` is converted first and is named first in an error. Both conversions
    // precede the recording of the level.
    validation_size = to_float(validation_size, "validation_size");
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    self.attr("_set_fit_params")(py::arg("enhancement") = enhancement);
    return hand_on(self, "holdout_validate",
                   {{"tree_idx", tree_idx},
                    {"level", level},
                    {"validation_size", validation_size},
                    {"model", model},
                    {"scoring", scoring},
                    {"return_model", return_model},
                    {"verbose", verbose}},
                   model, preprocessing_stage, sparse_threshold, model_params);
}

py::object seq_dependent_validate(py::object self, py::object tree_idx, py::object level,
                                  py::object seq_train_from, py::object seq_train_to,
                                  py::object seq_validate_from, py::object seq_validate_to,
                                  py::object model, py::object scoring, py::object return_model,
                                  py::object verbose, py::object preprocessing_stage,
                                  py::object sparse_threshold, py::object enhancement,
                                  py::dict model_params) {
    sparse_threshold = to_float(sparse_threshold, "sparse_threshold");
    self.attr("_set_fit_params")(py::arg("enhancement") = enhancement);
    // The four bounds of the two ranges pass through untouched; their meaning and their checking
    // belong to the next class.
    return hand_on(self, "seq_dependent_validate",
                   {{"tree_idx", tree_idx},
                    {"level", level},
                    {"seq_train_from", seq_train_from},
                    {"seq_train_to", seq_train_to},
                    {"seq_validate_from", seq_validate_from},
                    {"seq_validate_to", seq_validate_to},
                    {"model", model},
                    {"scoring", scoring},
                    {"return_model", return_model},
                    {"verbose", verbose}},
                   model, preprocessing_stage, sparse_threshold, model_params);
}

// The fitting hooks and fit.
TESSARYN_MEMBERS(DTMixin) {
    // The class text is set in this block alone. The later blocks for the same class add methods
    // to it, grouped by purpose.
    c.doc(
        "Fitting of decision-tree and boosted-tree models for tree services, with leaf\n"
        "refinement and resampling chosen by the enhancement level (0 to 3).");
    c.method(
        "_fit_internal(self, X, y, weights, model=None, params: dict | None = None, "
        "preprocessing_info: dict | None = None, sparse_threshold=0.01, **model_params)",
        "Fit `model` (or a new model_cls) on the coreset X, y, weights: plainly, with a\n"
        "refinement of its leaves, or one tree per resampling round, as `fit_params` and\n"
        "the model's library allow; returns the fitted model.",
        fit_internal);
    // Takes free keywords, so operations can pass just what they have; names other than the two
    // documented ones are ignored by the function.
    c.method("_set_fit_params(self, **params)",
             "Record the enhancement level (\"enhancement\", default 0) and the tree index\n"
             "(\"tree_idx\", default 0) in `fit_params`.",
             set_fit_params);
    c.method(
        "fit(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None, enhancement: int "
        "= 0, "
        "model=None, preprocessing_stage=None, sparse_threshold=0.01, **model_params)",
        "Fit a model on the coreset of one tree.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tree_idx : int, default 0\n"
        "    Which tree: 0 is the tree of the first data tuning combination.\n"
        "level : int, default 0\n"
        "    The tree level whose coreset is fitted (0: the head).\n"
        "seq_from, seq_to : str or datetime, optional\n"
        "    Only the rows of this sequence range.\n"
        "model : estimator, optional\n"
        "    An unfitted model to train; by default one of the service's\n"
        "    model class.\n"
        "preprocessing_stage : {None, \"user\", \"auto\"}, optional\n"
        "    How the coreset is prepared for the model (see `get_coreset`);\n"
        "    by default the service's own choice for the model.\n"
        "sparse_threshold : float, default 0.01\n"
        "    The share of set cells below which the prepared X is sparse.\n"
        "enhancement : int, default 0\n"
        "    How the coreset is grown before training: 0 as it is, 1 refinement, 2\n"
        "    resampling, 3 both.\n"
        "**model_params\n"
        "    Keyword arguments for the model's constructor.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "model\n"
        "    The fitted model, also kept for `predict`.",
        fit);
}

// The search over model parameters.
TESSARYN_MEMBERS(DTMixin) {
    // The default of `error_score` is written as 1e309 - 1e309 because NaN has no literal in
    // Python: 1e309 overflows to infinity, and infinity minus infinity is NaN.
    c.method(
        "grid_search(self, param_grid, tree_indices: list | None = None, level: int | None = None, "
        "validation_method: str = 'cross validation', model=None, scoring=None, refit=True, "
        "verbose: int = 0, preprocessing_stage=None, sparse_threshold=0.01, enhancement: int = 0, "
        "error_score=1e309 - 1e309, validation_size=0.2, seq_train_from=None, seq_train_to=None, "
        "seq_validate_from=None, seq_validate_to=None, n_jobs: int | None = None)",
        "Every parameter combination of `param_grid` validated on each tree, every\n"
        "candidate's coreset grown with the enhancement level `enhancement`.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "param_grid : dict or list of dicts\n"
        "    Model parameters to try, as scikit-learn's `ParameterGrid` takes them.\n"
        "tree_indices : list of int, optional\n"
        "    The trees to try (default: all).\n"
        "level : int, optional\n"
        "    The tree level whose coreset is used (default: the head).\n"
        "validation_method : str, default \"cross validation\"\n"
        "    \"cross validation\", \"hold-out validation\" or\n"
        "    \"seq-dependent validation\".\n"
        "model : estimator, optional\n"
        "    An unfitted model; by default one of the service's model class.\n"
        "scoring : str or callable, optional\n"
        "    A scikit-learn scorer name, or a callable (model, X, y).\n"
        "refit : bool, default True\n"
        "    Fit the best combination afterwards and return the model too.\n"
        "verbose : int, default 0\n"
        "    Print each combination's score when above 0.\n"
        "preprocessing_stage : {None, \"user\", \"auto\"}, optional\n"
        "    How the coreset is prepared for the model (see `get_coreset`).\n"
        "sparse_threshold : float, default 0.01\n"
        "    The share of set cells below which the prepared X is sparse.\n"
        "error_score : float or \"raise\", default nan\n"
        "    The score of a combination that fails to train, or \"raise\".\n"
        "validation_size : float, default 0.2\n"
        "    For hold-out validation: the share of rows held out.\n"
        "seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : str or datetime, "
        "optional\n"
        "    For sequence-dependent validation: the ranges trained and\n"
        "    validated on.\n"
        "n_jobs : int, optional\n"
        "    Accepted for scikit-learn compatibility and ignored (a value other than\n"
        "    None is warned about): combinations run one after the other.\n"
        "enhancement : int, default 0\n"
        "    How the coreset is grown before training: 0 as it is, 1 refinement, 2\n"
        "    resampling, 3 both.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple\n"
        "    (best parameters, data frame of the mean scores), and the model\n"
        "    refitted with the best parameters when `refit`.",
        grid_search);
}

// Validation on one tree's coreset: folds, or a held-out share.
TESSARYN_MEMBERS(DTMixin) {
    // The shared macros sit between plain literals and become part of one docstring, so a change
    // to a macro alters the text of all three validation operations.
    c.method(
        "cross_validate(self, tree_idx: int = 0, level: int | None = None, model=None, "
        "scoring=None, "
        "return_model=False, verbose: int = 0, preprocessing_stage=None, sparse_threshold=0.01, "
        "enhancement: int = 0, **model_params)",
        "Five-fold cross validation on the coreset of one tree.\n"
        "\n"
        "Parameters\n"
        "----------\n" VALIDATION_TREE_DOC VALIDATION_MODEL_DOC "\n" VALIDATION_RETURNS_DOC,
        cross_validate);
    c.method(
        "holdout_validate(self, tree_idx: int = 0, level: int | None = None, validation_size=0.2, "
        "model=None, scoring=None, return_model=False, verbose: int = 0, preprocessing_stage=None, "
        "sparse_threshold=0.01, enhancement: int = 0, **model_params)",
        "Hold-out validation on the coreset of one tree.\n"
        "\n"
        "Parameters\n"
        "----------\n" VALIDATION_TREE_DOC
        "validation_size : float, default 0.2\n"
        "    The share of the coreset's rows held out for validation.\n" VALIDATION_MODEL_DOC
        "\n" VALIDATION_RETURNS_DOC,
        holdout_validate);
}

// Validation on two sequence ranges.
TESSARYN_MEMBERS(DTMixin) {
    // The ranges default to None in the signature and are handed on like that, so leaving one out
    // is not refused at this level.
    c.method(
        "seq_dependent_validate(self, tree_idx: int = 0, level: int | None = None, "
        "seq_train_from=None, "
        "seq_train_to=None, seq_validate_from=None, seq_validate_to=None, model=None, "
        "scoring=None, "
        "return_model=False, verbose: int = 0, preprocessing_stage=None, sparse_threshold=0.01, "
        "enhancement: int = 0, **model_params)",
        "Training on the coreset of one sequence range, validation on that of\n"
        "another.\n"
        "\n"
        "Parameters\n"
        "----------\n" VALIDATION_TREE_DOC
        "seq_train_from, seq_train_to : str or datetime, optional\n"
        "    The sequence range trained on.\n"
        "seq_validate_from, seq_validate_to : str or datetime, optional\n"
        "    The sequence range validated on.\n" VALIDATION_MODEL_DOC "\n" VALIDATION_RETURNS_DOC,
        seq_dependent_validate);
}

}  // namespace

TESSARYN_MODULE(_selvane, m) {
    m.doc(
        "Fitting of decision-tree and boosted-tree models on the coresets of tree\n"
        "services, with leaf refinement and resampling.");
    // Runs before the class is built, since the bases ResampleMixin and RefinementMixin are read
    // from the module just below. The names used by the fitting code are looked up here too, at
    // call time.
    m.imports(
        "import numpy as np\n"
        "import pandas as pd\n"
        "from sklearn.base import BaseEstimator\n"
        "from tessaryn.services.coreset_tree._mixin import ResampleMixin, RefinementMixin\n"
        "from tessaryn.services.helpers import get_model_name, refuse_data_in_fit\n"
        "from tessaryn.utils import telemetry\n");
    // A module attribute rather than a C++ constant, so that resampling_road reads it by name at
    // call time and a replaced value takes effect.
    m.attr("N_ESTIMATORS_DEFAULT", py::int_(100));
    // The members come from several blocks, and the list given to `order` fixes one sequence for
    // them. A method added to a block needs its place in this list considered as well.
    py::object cls = m.cls("DTMixin", {m.attr("ResampleMixin"), m.attr("RefinementMixin")})
                         .order({"_fit_internal", "_set_fit_params", "fit", "grid_search",
                                 "cross_validate", "holdout_validate", "seq_dependent_validate"})
                         .build();
    py::object telemetry = m.attr("telemetry");
    // A class's __dict__ is a live view: after `fit` is replaced below, reading it again gives the
    // replacement.
    py::object ns = cls.attr("__dict__");
    // fit(X, y) would reach the typed check of `tree_idx`: data given to fit
    // is refused first with a message that says what to call instead.
    py::setattr(cls, "fit", m.attr("refuse_data_in_fit")(ns["fit"]));
    // Has to follow the replacement of `fit`, so that telemetry wraps the version that refuses
    // data and stays outermost. In the other order the refusal would sit outside, and a refused
    // call would not reach the telemetry wrapper.
    for (const char *name :
         {"fit", "grid_search", "cross_validate", "holdout_validate", "seq_dependent_validate"})
        py::setattr(cls, name, telemetry(ns[py::str(name)]));
}

// Explanation of one sample along the tree.
//
// Every node of a tree built with a model train function holds the model
// trained on its coreset rows.  A caller's scoring function rates how well a
// node's model fits the sample (a value from 0 to 1).  From every head the
// explanation follows the best-rated child level by level down to a leaf or
// the buffer node; the head whose descent ends with the best score wins.
//
// A node that cannot be rated gets a negative failure code of
// ScoringFailCodes instead of a score, with a detail text; codes and scores
// meet in the same argmax, so any valid score beats every code.  Only
// ordinary errors of the scoring function become a code: an interrupt or an
// exit request ends the explanation.  A score that is not a number counts as
// a failed call, so it can never outrank a valid score.
//
// Levels count from the head (level 0 the head level, the leaf level last);
// a negative index stands for the buffer node, which stands on the leaf level.
#include "tree_reading.hpp"

#include <cmath>
#include <cstddef>
#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::length;

namespace {

py::object fail_code(const char *member) {
    return mattr("ScoringFailCodes").attr(member).attr("code");
}

// Position of the first maximum (NumPy's argmax: a value that is not a
// number, if any, wins outright).
std::size_t argmax(const py::list &values) {
    py::object at = mattr("np").attr("argmax")(values);
    const Py_ssize_t i = PyNumber_AsSsize_t(at.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::size_t>(i);
}

// 10 blanks per level below the head level.
py::object indent(const py::handle &level) {
    py::object blanks = owned(PyNumber_Multiply(py::int_(10).ptr(), level.ptr()));
    return owned(PyNumber_Multiply(py::str(" ").ptr(), blanks.ptr()));
}

// "[level.index]" with the index text of `_node_idx_str`.
py::str address_text(const py::handle &level, const py::handle &index_text) {
    return concat(concat(concat(concat(py::str("["), text(level)), "."), index_text), "]");
}

// ------------------------------------------------------------ scoring

// The text of an exception, or its class name when even that fails.
py::str exception_text(const py::error_already_set &e) {
    PyObject *s = PyObject_Str(e.value().ptr());
    if (s) return py::reinterpret_steal<py::str>(s);
    PyErr_Clear();
    return py::str(Py_TYPE(e.value().ptr())->tp_name);
}

py::object score_model(py::object X, py::object node, py::object model_scoring_function) {
    py::object model = node.attr("model");
    if (model.is_none())
        return py::make_tuple(fail_code("train_model_absent"), node.attr("model_err"));

    enum { Valid, TooLow, TooHigh, NotANumber, Failed } outcome = Failed;
    py::object value, detail;
    try {
        value = model_scoring_function(X, model);
        if (rich_compare(value, py::int_(0), Py_LT)) {
            outcome = TooLow;
            detail = text(value);
        } else if (rich_compare(value, py::int_(1), Py_GT)) {
            outcome = TooHigh;
            detail = text(value);
        } else if (!rich_compare(value, value, Py_EQ)) {
            outcome = NotANumber;
            detail = concat(text(value), " is not a number");
        } else {
            outcome = Valid;
        }
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt, SystemExit and the like are no scoring failure.
        if (!e.matches(PyExc_Exception)) throw;
        outcome = Failed;
        detail = exception_text(e);
    }
    switch (outcome) {
        case Valid:
            return py::make_tuple(value, py::none());
        case TooLow:
            return py::make_tuple(fail_code("function_score_too_low"), detail);
        case TooHigh:
            return py::make_tuple(fail_code("function_score_too_high"), detail);
        default:
            return py::make_tuple(fail_code("function_call_failed"), detail);
    }
}

py::object score_str(py::object score, py::object e_str) {
    const double d = PyFloat_AsDouble(score.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (d < 0) {
        py::object code = owned(PyLong_FromDouble(d));  // truncation, as int() does
        py::str out = text(mattr("ScoringFailCodes").attr("code_to_message").attr("get")(code));
        if (!e_str.is_none()) out = concat(concat(out, ": "), e_str);
        return out;
    }
    return concat(py::str("score="), py::repr(py::float_(d)));
}

// ------------------------------------------------------------ the descent

py::object explain_node(py::object self, py::object node_level, py::object node_idx, py::object X,
                        py::object model_scoring_function, py::object precomputed_score) {
    RecursionGuard guard(" in _explain_node");
    py::object idx_str = self.attr("_node_idx_str");
    py::object score_model_fn = self.attr("_score_model");
    py::object score_str_fn = self.attr("_score_str");

    py::str prefix = concat(concat(indent(node_level), "chosen node "),
                            concat(address_text(node_level, idx_str(node_idx)), ": "));

    if (rich_compare(node_idx, py::int_(0), Py_LT)) {
        py::object buffer = self.attr("buffer_node");
        if (buffer.is_none())
            raise(PyExc_ValueError, "Buffer present but buffer node could not be provided");
        py::list r = unpack(score_model_fn(X, buffer, model_scoring_function), 2);
        py::str line = concat(concat(prefix, score_str_fn(r[0], r[1])), " (buffer)");
        return py::make_tuple(r[0], py::make_tuple(node_level, node_idx), line);
    }

    py::object node = self.attr("_get_node")(node_level, node_idx, true);
    py::object children =
        self.attr("get_children")(node_level, node_idx, py::arg("root_zero") = true);
    const std::size_t n_children = length(children);

    if (n_children == 0) {
        // A leaf is always scored afresh.
        py::list r = unpack(score_model_fn(X, node, model_scoring_function), 2);
        py::str line = concat(concat(prefix, score_str_fn(r[0], r[1])), " (leaf)");
        return py::make_tuple(r[0], py::make_tuple(node_level, node_idx), line);
    }

    py::object score = precomputed_score, detail = py::none();
    if (score.is_none()) {
        py::list r = unpack(score_model_fn(X, node, model_scoring_function), 2);
        score = r[0];
        detail = r[1];
    }
    py::str out = concat(prefix, score_str_fn(score, detail));

    py::object child_level = owned(PyNumber_Add(node_level.ptr(), py::int_(1).ptr()));
    py::object first = owned(PyNumber_Multiply(node_idx.ptr(), self.attr("leaf_factor").ptr()));
    py::object child_prefix =
        concat(concat(py::str("\n"), indent(child_level)), "evaluating node ");
    py::list children_node_indices, children_scores;
    for (std::size_t k = 0; k < n_children; ++k) {
        py::object child_idx = owned(PyNumber_Add(py::int_(k).ptr(), first.ptr()));
        py::object child = self.attr("_get_node")(child_level, child_idx, true);
        py::list r = unpack(score_model_fn(X, child, model_scoring_function), 2);
        out = concat(out, child_prefix);
        out = concat(out, concat(address_text(child_level, text(child_idx)), ": "));
        out = concat(out, score_str_fn(r[0], r[1]));
        children_node_indices.append(child_idx);
        children_scores.append(r[0]);
    }

    const std::size_t best = argmax(children_scores);
    py::list r = unpack(self.attr("_explain_node")(
                            child_level, children_node_indices[best], X, model_scoring_function,
                            py::arg("precomputed_score") = children_scores[best]),
                        3);
    out = concat(concat(out, "\n"), r[2]);
    return py::make_tuple(r[0], r[1], out);
}

py::object explain_impl(py::object self, py::object X, py::object model_scoring_function) {
    if (!truthy(self.attr("model_train_function")))
        raise(PyExc_ValueError, "Tree is not supporting explainability feature");
    if (!truthy(model_scoring_function))
        raise(PyExc_ValueError, "Model scoring function is not provided");
    bool one_sample = false;
    if (!X.is_none()) {
        const Py_ssize_t n = PyObject_Length(X.ptr());
        if (n < 0) {
            // Something without a length (a 0-d array) is no one-row sample.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        one_sample = n == 1;
    }
    if (!one_sample) raise(PyExc_ValueError, "X is expected to contain only one sample");

    py::list walked = unpack(self.attr("_traverse_tree")(), 2);
    py::object heads = walked[1];
    self.attr("_traverse_orphans")(py::arg("heads") = heads);
    self.attr("_traverse_buffer")(py::arg("heads") = heads);
    if (length(heads) == 0) raise(PyExc_ValueError, "Tree holds no samples to explain");

    py::object idx_str = self.attr("_node_idx_str");
    py::object explain_node_fn = self.attr("_explain_node");
    py::list head_levels, head_node_indices, head_scores, head_selected_leaves, head_explanations;
    head_explanations.append(py::str("---------- Explanation Start ----------"));
    for (py::handle key : py::list(heads)) {
        py::list address = unpack(key, 2);
        py::list r = unpack(explain_node_fn(address[0], address[1], X, model_scoring_function), 3);
        py::object index_text = idx_str(address[1]);
        head_levels.append(address[0]);
        head_node_indices.append(index_text);
        head_scores.append(r[0]);
        head_selected_leaves.append(r[1]);
        head_explanations.append(concat(
            concat(py::str("==> Explaining head "), address_text(address[0], index_text)), ":"));
        head_explanations.append(concat(r[2], "\n"));
    }

    const std::size_t best_head = argmax(head_scores);
    py::object score = head_scores[best_head];
    py::object leaf = head_selected_leaves[best_head];
    py::list leaf_address = unpack(leaf, 2);
    py::object best = rich_compare(score, py::int_(0), Py_GT) ? score : py::object(py::int_(0));
    head_explanations.append(
        concat(py::str("Selected head: "),
               address_text(head_levels[best_head], head_node_indices[best_head])));
    head_explanations.append(concat(py::str("Selected leaf: "),
                                    address_text(leaf_address[0], idx_str(leaf_address[1]))));
    head_explanations.append(concat(py::str("Best score: "), text(best)));
    head_explanations.append(py::str("---------- Explanation End ----------"));
    py::object joined = owned(PyUnicode_Join(py::str("\n").ptr(), head_explanations.ptr()));
    return py::make_tuple(best, leaf, joined);
}

py::object explain(py::object self, py::object X, py::object model_scoring_function) {
    X = mattr("to_ndarray")(X);
    py::list r = unpack(self.attr("_explain")(X, model_scoring_function), 3);
    py::list leaf = unpack(r[1], 2);
    py::object metadata = self.attr("_get_node")(leaf[0], leaf[1], true).attr("metadata");
    py::object id_text = self.attr("_node_id_str")(false, leaf[0], leaf[1]);
    return py::make_tuple(metadata, r[2], id_text);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("explain(self, X, model_scoring_function)",
             "Explain one sample (one row of features) along the tree's node models.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : array-like of shape (n_features,) or (1, n_features)\n"
             "    The features of the sample.\n"
             "model_scoring_function : callable\n"
             "    `model_scoring_function(X, model)` gives the score of a node's model on\n"
             "    the sample; the walk follows the best-scoring nodes.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "tuple\n"
             "    (metadata of the selected leaf, explanation text, id text of that leaf).",
             explain);
    c.method("_explain(self, X, model_scoring_function)",
             "Descend from every head; returns (best score, (level, index) of the selected leaf,\n"
             "explanation text).  The best score is 0 unless it is above 0.",
             explain_impl);
    c.method(
        "_explain_node(self, node_level: int, node_idx: int, X, model_scoring_function, "
        "precomputed_score=None)",
        "Descend from one node through its best-rated children; returns (score of the leaf\n"
        "reached, its (level, index), text of the descent).",
        explain_node);
    c.static_method(
        "_score_model(X, node, model_scoring_function)",
        "(score, None) for a valid score of the node's model, else (failure code, detail).",
        score_model);
    c.static_method(
        "_score_str(score, e_str: str | None = None)",
        "A score as \"score=<value>\", or a failure code as its message (\": \" and the\n"
        "detail when there is one).",
        score_str);
}

}  // namespace

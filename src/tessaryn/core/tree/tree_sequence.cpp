// Sequence ranges: the bounds of a range of the sequence column as the
// caller wrote them, turned into values that compare with the sequence
// values of the node statistics, and the choice of the nodes that make up
// the coreset of such a range.
//
// The choice works on the statistics alone (one row per sequence value with
// its count), never on the rows: a node wholly inside the range is taken,
// one wholly outside is dropped with everything below it, one that straddles
// a bound is replaced by its children, down to nodes without children, which
// are taken when their share inside the range reaches the data-mix
// threshold.
#include "tree_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

std::string type_name(const py::handle &o) { return Py_TYPE(o.ptr())->tp_name; }

// format(value, format_text)
std::string formatted(const py::handle &value, const char *format_text) {
    // This goes through Python's own format protocol, so a value of any numeric type that
    // understands the format text works: 66.666 with ".2f" gives "66.67".
    return py::reinterpret_borrow<py::str>(
               owned(PyObject_Format(value.ptr(), py::str(format_text).ptr())))
        .cast<std::string>();
}

// ------------------------------------------------------------ bounds

const char *const kNoMatch =
    "When `seq_column` is datetime, `seq_from` and `seq_to` must both be either datetime or string "
    "in "
    "the provided datetime format.";

// One bound of a range on a datetime sequence column: a text is parsed with
// the column's format, a datetime kept as it is, a calendar date taken at
// midnight; None and the empty text leave that side open.
py::object convert_bound(const py::object &bound, const py::object &fmt, const char *name) {
    if (bound.is_none()) return bound;
    py::object datetime_cls = mattr("datetime");
    if (PyUnicode_Check(bound.ptr())) {
        // Tested before parsing, so that an empty text opens the side just as None does and never
        // reaches strptime.
        if (PyUnicode_GetLength(bound.ptr()) == 0) return py::none();
        try {
            return datetime_cls.attr("strptime")(bound, fmt);
        } catch (py::error_already_set &e) {
            // Only a text that does not fit the format gets the message about matching types;
            // other Python errors, such as a TypeError for a format that is not text, pass through
            // unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
        }
        raise(PyExc_ValueError, kNoMatch);
    }
    // This test has to come before the one for dates: datetime is a subclass of date, and combine
    // would drop the time of day of a datetime, turning 2024-03-05 14:30 into midnight.
    if (py::isinstance(bound, datetime_cls)) return bound;
    py::module_ dt = py::module_::import("datetime");
    if (py::isinstance(bound, dt.attr("date")))
        return datetime_cls.attr("combine")(bound, dt.attr("time")());
    raise(PyExc_ValueError,
          std::string("`") + name +
              "` must be a datetime, a date or a text in the datetime format of the "
              "sequence column (" +
              utf8(py::repr(fmt)) + "), got " + type_name(bound) + ".");
}

// Bounds reach the node choice as they are given to it, so texts for a datetime column have to
// pass through here first. The returned pair has the shape that seq_params expects.
py::object transform_seq_params(py::object self, py::object seq_from, py::object seq_to) {
    py::object fmt =
        self.attr("data_manager").attr("data_params_internal").attr("seq_datetime_format");
    // Without a datetime format both bounds stay exactly as the caller gave them, and only their
    // order is checked.
    if (truthy(fmt)) {
        seq_from = convert_bound(seq_from, fmt, "seq_from");
        seq_to = convert_bound(seq_to, fmt, "seq_to");
    }
    // Compared after conversion, so that texts are ordered as points in time and not by their
    // letters. An open side has nothing to compare, and equal bounds pass, which allows a range of
    // a single value.
    if (!seq_from.is_none() && !seq_to.is_none() && rich_compare(seq_from, seq_to, Py_GT))
        raise(PyExc_ValueError, "`seq_to` value must be greater than or equal to `seq_from`.");
    return py::make_tuple(seq_from, seq_to);
}

// ------------------------------------------------------------ node selection

struct Range {
    // None leaves a side open. The flags default to false, which includes the bound itself in the
    // range.
    py::object from, to;
    bool from_strict = false, to_strict = false;
};

// A sequence value in a debug line: the calendar date of a datetime, the
// value's own text otherwise.
std::string seq_text(const py::object &v) {
    if (py::isinstance(v, py::module_::import("datetime").attr("datetime")))
        return utf8(v.attr("date")());
    return utf8(v);
}

// The node's statistics frame; a node without one belongs to data without a
// sequence column, where no range can be chosen.
py::object statistics_of(const py::object &node, const py::object &row, const py::object &col) {
    py::object stats = node.attr("statistics");
    if (stats.is_none())
        raise(PyExc_ValueError,
              "A sequence range needs data with a sequence column (`seq_column`): node (" +
                  utf8(row) + ", " + utf8(col) + ") has no sequence statistics.");
    return stats;
}

// The node's share of rows inside the range, from its statistics.
py::object share_within(const py::object &stats, const Range &r) {
    // The share is weighted by row counts, not by the number of distinct sequence values. With
    // values 1, 2, 3 and counts 10, 20, 30, a range from 2 gives (20 + 30) / 60, about 0.83; with
    // a strict bound it is 30 / 60 = 0.5.
    py::object counts = stats[py::str("count")];
    py::object total = counts.attr("sum")();
    // A node with no counted rows gets share 0, which avoids dividing by zero and makes the
    // selection step drop it like a node outside the range.
    if (!truthy(total)) return py::float_(0.0);
    py::object seq = stats[py::str("seq")];
    py::object inside = counts;
    py::object mask = py::none();
    // Compares the whole seq column with one bound and joins the result to the mask so far, so a
    // row counts only when it meets both bounds. An open side adds no condition.
    auto restrict = [&](const py::object &bound, bool strict, int op_strict, int op_loose) {
        if (bound.is_none()) return;
        py::object m =
            owned(PyObject_RichCompare(seq.ptr(), bound.ptr(), strict ? op_strict : op_loose));
        mask = mask.is_none() ? m : owned(PyNumber_And(mask.ptr(), m.ptr()));
    };
    restrict(r.from, r.from_strict, Py_GT, Py_GE);
    restrict(r.to, r.to_strict, Py_LT, Py_LE);
    // With both sides open there is no mask and the full counts are kept. The sum is then divided
    // by itself, giving exactly 1, the value the selection step tests for.
    if (!mask.is_none()) inside = counts[mask];
    return owned(PyNumber_TrueDivide(inside.attr("sum")().ptr(), total.ptr()));
}

// The product is cut down to a whole number, not rounded: 101 rows at share 0.5 give 50. The
// inside and outside parts of a node can therefore add up to one less than its total.
py::object cut_product(const py::object &n, const py::object &share) {
    return owned(PyNumber_Long(owned(PyNumber_Multiply(n.ptr(), share.ptr())).ptr()));
}

// The key must already be in the record, which is why new_record starts the counters at zero.
void add_to(const py::object &record, const char *key, const py::object &value) {
    py::str k(key);
    record[k] = owned(PyNumber_Add(py::object(record[k]).ptr(), value.ptr()));
}

void take(const py::object &record, const py::object &node) {
    py::object(record[py::str("nodes")]).attr("append")(node);
}

// "total" counts all rows represented by the taken nodes, "selected" the part of them inside the
// range and "extra" the part outside. "leftout" counts rows inside the range that belong to nodes
// refused by the threshold.
py::dict new_record() {
    py::dict record;
    record["nodes"] = py::list();
    record["total"] = py::int_(0);
    record["selected"] = py::int_(0);
    record["leftout"] = py::int_(0);
    record["extra"] = py::int_(0);
    return record;
}

// Walks the tree depth first. Each call settles the nodes it is given, and calls itself through
// the Python method for the children of a node that straddles a bound, with one record gathering
// the results of all levels.
py::object compute_seq_nodes_step(py::object self, py::object nodes, py::object seq_params,
                                  py::object seq_operators, py::object data_mix_threshold,
                                  py::object result) {
    RecursionGuard guard(" in _compute_seq_nodes");
    py::list bounds = unpack(seq_params, 2);
    py::list strict = unpack(seq_operators, 2);
    Range r{bounds[0], bounds[1], truthy(strict[0]), truthy(strict[1])};

    py::list start;
    // Addresses and node objects may be mixed in one list; an address is recognised by being a
    // tuple. All are resolved before the first node is judged, so a failing lookup leaves the
    // record of this call untouched.
    for (py::handle item : nodes) {
        if (PyTuple_Check(item.ptr())) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(item);
            start.append(self.attr("_get_node")(*t, py::arg("root_zero") = true));
        } else {
            start.append(item);
        }
    }
    // A record passed in is changed in place and returned as the same object, so the nested call
    // below can ignore its return value.
    py::object record = result.is_none() ? py::object(new_record()) : result;

    const bool debug = truthy(self.attr("_TS_DEBUG_MODE"));
    py::object one = py::int_(1), zero = py::int_(0);
    for (py::handle h : start) {
        py::object node = py::reinterpret_borrow<py::object>(h);
        py::list pos = unpack(
            self.attr("_where_is_node")(node.attr("node_id"), py::arg("root_zero") = true), 2);
        py::object row = pos[0], col = pos[1];
        py::object stats = statistics_of(node, row, col);
        py::object share = share_within(stats, r);
        py::object n_total = node.attr("n_represents_total");

        std::string head;
        if (debug) {
            py::object seq = stats[py::str("seq")];
            head = "Node (" + utf8(row) + ", " + utf8(col) + ") (" + seq_text(seq.attr("min")()) +
                   ", " + seq_text(seq.attr("max")()) + ") contains ";
        }
        const std::string range = debug ? "(range: " + utf8(r.from) + " - " + utf8(r.to) + ")" : "";

        // A node wholly inside is taken without looking at its children, which would represent the
        // same rows again. Both counters grow by the same amount, so such nodes keep "total" equal
        // to "selected".
        if (rich_compare(share, one, Py_EQ)) {
            if (debug)
                py::print("SELECTED -> " + head + "all samples within the given time range " +
                          range);
            take(record, node);
            add_to(record, "selected", n_total);
            add_to(record, "total", n_total);
            continue;
        }
        // Dropping the whole subtree relies on a node's statistics covering the rows of everything
        // below it.
        if (rich_compare(share, zero, Py_EQ)) {
            if (debug)
                py::print("NOT SELECTED -> " + head + "no samples within the given time range " +
                          range + " so we're not checking its children.");
            continue;
        }
        if (debug)
            py::print("NOT SELECTED -> " + head +
                      formatted(owned(PyNumber_Multiply(share.ptr(), py::int_(100).ptr())), ".2f") +
                      "% of samples within the given time range " + range);

        py::list children;
        // A node at level -1 is not asked for children, so when it straddles a bound the threshold
        // decides about it directly.
        if (!rich_compare(row, py::int_(-1), Py_EQ))
            children = py::list(self.attr("get_children")(row, col, py::arg("root_zero") = true));
        // A straddling node with children is never taken itself, however high its share, and adds
        // nothing to the counters; only its descendants do. The threshold is not applied to it.
        if (children.size() > 0) {
            py::list positions;
            for (py::handle child : children)
                positions.append(self.attr("_where_is_node")(child.attr("node_id"),
                                                             py::arg("root_zero") = true));
            self.attr("_compute_seq_nodes")(positions, seq_params, seq_operators,
                                            data_mix_threshold, record);
            continue;
        }
        // For a node representing 1000 rows with share 0.75, a threshold of 0.5 takes it: total
        // grows by 1000, selected by 750 and extra by 250. A threshold of 0.8 refuses it, and
        // leftout grows by 750. A share equal to the threshold is enough.
        if (rich_compare(share, data_mix_threshold, Py_GE)) {
            take(record, node);
            add_to(record, "total", n_total);
            add_to(record, "selected", cut_product(n_total, share));
            add_to(record, "extra",
                   cut_product(n_total, owned(PyNumber_Subtract(one.ptr(), share.ptr()))));
        } else {
            // Only the rows inside the range count as left out; the node's other rows were not
            // asked for.
            add_to(record, "leftout", cut_product(n_total, share));
        }
    }
    return record;
}

// The total must not be zero; the caller uses this only in the branch where some node was taken.
std::string percent_of(const py::object &part, const py::object &total) {
    py::object ratio = owned(PyNumber_TrueDivide(part.ptr(), total.ptr()));
    return formatted(owned(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr())), ".2f");
}

const char *const kAdvice =
    "Use `chunk_by=True` for the `seq_column` or adjust the `seq_column` granularity or adjust the "
    "`data_mix_threshold` parameter in the config file to control this behavior.";

py::object compute_seq_nodes(py::object self, py::object nodes, py::object seq_params,
                             py::object seq_operators, py::object data_mix_threshold,
                             py::object purpose) {
    // No record is passed, so every selection starts from fresh counters.
    py::object found =
        self.attr("_compute_seq_nodes")(nodes, seq_params, seq_operators, data_mix_threshold);
    py::object total = found[py::str("total")], selected = found[py::str("selected")];
    py::object leftout = found[py::str("leftout")], extra = found[py::str("extra")];
    // The choice is exact when the taken nodes hold nothing from outside and no node was refused.
    // Both tests are needed: if whole nodes are taken and one straddling node is refused, total
    // still equals selected and only leftout shows the loss.
    if (!purpose.is_none() &&
        (!rich_compare(total, selected, Py_EQ) || !rich_compare(leftout, py::int_(0), Py_EQ))) {
        std::string msg;
        if (!truthy(total)) {
            // Every node touching the range mixed in other data and fell
            // below the threshold: nothing was taken.
            msg = "Performing " + utf8(purpose) + " on an empty Coreset: no data was selected. " +
                  utf8(leftout) +
                  " data instances within the defined sequences were excluded since they were part "
                  "of "
                  "chunks including other data. " +
                  kAdvice;
        } else {
            // Both percentages are relative to the rows of the taken nodes, not to the rows of the
            // range. With total 1000, extra 250 and leftout 100 they read 25.00% and 10.00%; the
            // second can pass 100 when more was refused than taken.
            msg = "Performing " + utf8(purpose) + " on a Coreset representing " + utf8(total) +
                  " data instances. " + percent_of(extra, total) +
                  "% of the included data falls outside of the defined sequences. " +
                  percent_of(leftout, total) +
                  "% of the data was excluded since it was part of chunks including other data. " +
                  kAdvice;
        }
        mattr("user_warning")(msg);
    }
    if (truthy(self.attr("_TS_DEBUG_MODE"))) py::print("FINISHED, returning selected nodes");
    // Callers get only the nodes, in the order they were visited; the counters serve the warning
    // and end here.
    return found[py::str("nodes")];
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "compute_seq_nodes(self, nodes, seq_params, seq_operators, data_mix_threshold, "
        "purpose=None)",
        "The nodes that make up the coreset of a sequence range.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "nodes : list\n"
        "    The nodes to start from: nodes, or (level, index) addresses counted\n"
        "    from the head.\n"
        "seq_params : list\n"
        "    The two bounds of the range, [from, to]; None for an open side.\n"
        "seq_operators : list of bool\n"
        "    For each bound, whether it is strict.\n"
        "data_mix_threshold : float\n"
        "    The least share of rows inside the range at which a node without\n"
        "    children that mixes rows inside and outside the range is still taken.\n"
        "purpose : str, optional\n"
        "    What the nodes are for; when given, an inexact choice is reported as a\n"
        "    warning.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "list\n"
        "    The chosen nodes.",
        compute_seq_nodes);
    // This registration is needed by the C++ code itself: compute_seq_nodes and the recursive step
    // both reach the step by this name on self, and the first relies on result defaulting to None.
    c.method(
        "_compute_seq_nodes(self, nodes, seq_params, seq_operators, data_mix_threshold, "
        "result=None)",
        "Choose the nodes of a sequence range into the selection record `result` (a new one\n"
        "when None): taken nodes and the counts of represented rows taken, selected, left out\n"
        "and taken from outside the range.  Returns the record.",
        compute_seq_nodes_step);
    c.method("_transform_seq_params(self, seq_from, seq_to)",
             "The bounds of a sequence range as values that compare with the sequence column:\n"
             "with a datetime format, texts are parsed, datetimes kept, dates taken at midnight,\n"
             "and None or the empty text leave a side open.  The bounds must be in order.",
             transform_seq_params);
}

}  // namespace

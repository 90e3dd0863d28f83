// DataManagerBase.split_datasets: incoming frames cut into groups of rows.
//
// Every input element is one frame or a list of frames describing the same
// rows: the first (the main frame) is grouped, the others (companions) are
// cut at the same row positions.  The key is a callable applied to every
// row, the text "seq_column" (the sequence column, binned by its
// granularity) or one or several column names.
//
// The result is a lazy, single-pass sequence: an element is taken from the
// input and grouped only when the consumer asks for the piece after the
// previous element's last one, and its groups are handed out one at a
// time.  The caller's frames are never changed: the main frame is grouped
// through a shallow copy labelled 0..n-1, so the group labels are the row
// positions that the companions are cut at.  Rows whose key is missing
// form a group of their own (after the others) instead of being dropped,
// and a categorical key gives groups only for the categories present.
#include "manager_internal.hpp"

#include <memory>
#include <string>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

const char *const kTempDatetime = "_temp_datetime";

// frame.iloc[:, i]
py::object column_at(const py::handle &frame, const py::handle &i) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}

struct SplitState {
    py::object self, key;
    py::object elements;     // iterator over the input elements
    py::object groups;       // iterator over the current element's (label, frame) pairs, or null
    py::list companions;     // the current element's companions (frames or None)
    bool drop_temp = false;  // the group frames carry the parsed-time column
    bool with_companions = false;
};

// The groups of the main frame by the sequence column.
py::object seq_groups(SplitState &st, const py::object &main) {
    py::object pd = mattr("pd");
    py::object seq = st.self.attr("data_params").attr("seq_column");
    auto get = [&](const char *k) { return seq.attr("get")(k); };
    py::object granularity = get("granularity");
    py::object name = get("name");
    py::object fmt = get("datetime_format");
    py::object columns = main.attr("columns");

    if (!contains(columns, name)) {
        // A feature's name stands for its generated column "f<position>".
        py::object found = py::none();
        if (!name.is_none()) {
            Py_ssize_t i = 0;
            for (py::handle f : st.self.attr("data_params").attr("features")) {
                if (rich_compare(f.attr("name"), name, Py_EQ)) {
                    found = py::str("f" + std::to_string(i));
                    break;
                }
                ++i;
            }
        }
        name = found;
    }
    py::object id = get("id");
    py::object prop_id = get("prop_id");

    py::object column;
    if (!name.is_none()) {
        column = main[name];
    } else if (!id.is_none() || !prop_id.is_none()) {
        const bool by_id = !id.is_none();
        py::object p = by_id ? id : prop_id;
        py::str label(std::string(by_id ? "f" : "p") + py::str(p).cast<std::string>());
        column = contains(columns, label) ? main[label] : column_at(main, p);
    } else {
        raise(PyExc_ValueError, "`seq_column` was not found in dataset");
    }
    if (py::len(mattr("_get_inf_nan_indexes")(column)) > 0)
        raise(PyExc_ValueError, "seq_column contains missing values");

    if (PyUnicode_Check(granularity.ptr())) {
        // No format lets pandas infer one.
        py::object times = pd.attr("to_datetime")(column, py::arg("format") = fmt);
        // `main` is our own shallow copy: insert() adds the column to it
        // alone (an item assignment would be taken for a chained one).
        if (contains(columns, py::str(kTempDatetime)))
            main[kTempDatetime] = times;
        else
            main.attr("insert")(py::len(columns), kTempDatetime, times);
        st.drop_temp = true;
        py::object grouper =
            pd.attr("Grouper")(py::arg("freq") = granularity, py::arg("key") = kTempDatetime);
        return main.attr("groupby")(grouper);
    }
    py::object by = column.attr("apply")(granularity);
    return main.attr("groupby")(by, py::arg("dropna") = false, py::arg("observed") = true);
}

// Take the next element and set up its groups; false at the end of the input.
bool start_element(SplitState &st) {
    py::object element = next_or_null(st.elements);
    if (!element) return false;
    py::list entries(mattr("helpers").attr("df_to_iterable")(element));
    py::object original = entries[0];

    // Grouped through a shallow copy labelled by row position: the
    // caller's frame keeps its index and columns.
    py::object main = original.attr("copy")(py::arg("deep") = false);
    main.attr("index") = mattr("pd").attr("RangeIndex")(py::len(main));

    st.drop_temp = false;
    py::object grouped;
    if (PyCallable_Check(st.key.ptr())) {
        py::object by = main.attr("apply")(st.key, py::arg("axis") = 1);
        grouped = main.attr("groupby")(by, py::arg("dropna") = false, py::arg("observed") = true);
    } else if (PyUnicode_Check(st.key.ptr()) &&
               rich_compare(st.key, py::str("seq_column"), Py_EQ)) {
        grouped = seq_groups(st, main);
    } else {
        grouped =
            main.attr("groupby")(st.key, py::arg("dropna") = false, py::arg("observed") = true);
    }

    st.companions = py::list();
    for (std::size_t i = 1; i < entries.size(); ++i) st.companions.append(entries[i]);
    st.with_companions = st.companions.size() > 0;
    st.groups = py::iter(grouped);
    return true;
}

py::object next_piece(SplitState &st) {
    for (;;) {
        if (!st.groups) {
            if (!start_element(st)) return py::object();
        }
        py::object pair = next_or_null(st.groups);
        if (!pair) {
            st.groups = py::object();
            st.companions = py::list();
            continue;
        }
        py::object group = py::reinterpret_borrow<py::tuple>(pair)[1];
        if (st.drop_temp) {
            // Time bins cover every period between the first and the last
            // time; the empty ones give nothing.
            if (py::len(group) == 0) continue;
            group = group.attr("drop")(py::arg("columns") = kTempDatetime);
        }
        if (!st.with_companions) return group;

        // The group's labels are its rows' positions in the element.
        py::object positions = group.attr("index").attr("to_numpy")();
        py::tuple piece(1 + st.companions.size());
        piece[0] = group;
        for (std::size_t i = 0; i < st.companions.size(); ++i) {
            py::object comp = st.companions[i];
            piece[i + 1] = comp.is_none() ? py::object(py::none()) : comp.attr("iloc")[positions];
        }
        return piece;
    }
}

py::object dm_split_datasets(py::object self, py::object datasets, py::object key) {
    auto st = std::make_shared<SplitState>();
    st->self = self;
    st->key = key;
    st->elements = py::iter(datasets);
    return make_lazy_iterator([st]() { return next_piece(*st); });
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("split_datasets(self, datasets, key)",
             "Cut frames into groups of rows, lazily.\n"
             "\n"
             "The given frames are not changed; rows with a missing key form a group of\n"
             "their own.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "datasets : iterable\n"
             "    Data frames, or lists of a frame and companion frames (or None), such\n"
             "    as a frame of features and a frame of targets.\n"
             "key : callable or str or list of str\n"
             "    A function applied to every row, ``\"seq_column\"`` (the sequence column\n"
             "    by its granularity), or column names.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "iterator\n"
             "    Each group's frame, or a tuple of it and the companions' rows at the\n"
             "    same positions.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When `key` is ``\"seq_column\"`` and the sequence column is missing or\n"
             "    holds missing values.",
             dm_split_datasets);
}

}  // namespace

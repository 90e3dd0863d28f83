// CoresetServiceBase: the size arguments of a cleaning-sample request.
//
// validate_cleaning_samples_arguments checks `size` and `class_size`, turns
// the class keys into the target's type, and splits off the classes to
// consider ("any") and the classes wanted whole ("all").  It changes no state.
// A key conversion that would change a class (1.7 becoming 1) or merge two
// ("1" and "01" both becoming 1) is refused like a failed one: either would
// silently ask for samples of a class the caller did not name.
#include "_vostrel_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

bool is_text(const py::handle &v, const char *text) {
    return PyUnicode_Check(v.ptr()) && rich_compare(v, py::str(text), Py_EQ);
}

bool has_value(const py::dict &d, const char *text) {
    for (auto item : d)
        if (is_text(item.second, text)) return true;
    return false;
}

py::object dtype_name(const py::object &dtype) {
    try {
        return mattr("np").attr("dtype")(dtype).attr("name");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::str(dtype);
}

// Whether the source kind can hold values that a conversion may change in
// place (numbers and booleans); for text the parse itself refuses what it
// cannot read, and only merges remain to be checked.
bool numeric_kind(const std::string &kind) {
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c";
}

py::dict convert_keys(const py::dict &class_size, const py::object &keys,
                      const py::object &target_dtype) {
    py::object np = mattr("np");
    py::object converted_arr = keys.attr("astype")(target_dtype);
    py::list converted = fresh_list(converted_arr);
    // A merge: fewer distinct classes than keys.
    py::object distinct = np.attr("unique")(converted_arr);
    if (py::len(distinct) != py::len(converted)) throw std::runtime_error("merged");
    // A change: the converted value does not come back as the given one.
    std::string kind = py::str(keys.attr("dtype").attr("kind"));
    if (numeric_kind(kind)) {
        py::object back = converted_arr.attr("astype")(keys.attr("dtype"));
        if (!truthy(np.attr("array_equal")(back, keys))) throw std::runtime_error("changed");
    }
    py::dict out;
    Py_ssize_t i = 0;
    for (auto item : class_size) out[converted[i++]] = item.second;
    return out;
}

py::object validate(py::object self, py::object is_classification, py::object size,
                    py::object class_size) {
    const bool classification = truthy(is_classification);
    // A negative size asks for nothing sensible.
    if (truthy(size) && rich_compare(size, py::int_(0), Py_LT))
        raise(PyExc_ValueError, "`size` needs to be greater than 0");
    // Without a size there must be per-class quotas, which only classification has.
    if (size.is_none()) {
        if (classification && !truthy(class_size))
            raise(PyExc_ValueError, "Either `class_size` or `size` must be provided.");
        if (!classification) raise(PyExc_ValueError, "`size` must be provided.");
    }
    // The class_size keys are read in the target's own type (a 1 given for the
    // stored "1"), unless the target mixes types; keys that cannot be converted
    // are refused, since they would select nothing.
    if (truthy(class_size)) {
        py::object dm = self.attr("data_manager");
        py::object dp = dm.attr("data_params");
        py::object target = dp.attr("target");
        if (truthy(target)) {
            py::object target_dtype = target.attr("dtype");
            py::object np = mattr("np");
            py::object keys = np.attr("array")(fresh_list(class_size.attr("keys")()));
            if (!target_dtype.is_none()) {
                py::object target_kind;
                try {
                    target_kind = np.attr("dtype")(target_dtype).attr("kind");
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    target_kind = py::none();
                }
                const bool differs =
                    target_kind.is_none() ||
                    !rich_compare(target_kind, keys.attr("dtype").attr("kind"), Py_EQ);
                if (differs && !truthy(dm.attr("data_params_internal").attr("y_mixed_types"))) {
                    try {
                        class_size = convert_keys(py::reinterpret_borrow<py::dict>(class_size),
                                                  keys, target_dtype);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        class_size = py::none();
                    } catch (const std::runtime_error &) {
                        class_size = py::none();
                    }
                    if (class_size.is_none()) {
                        py::object text = py::str("Cannot convert `class_size` keys. Expected ") +
                                          py::str(dtype_name(target_dtype)) + py::str(" got ") +
                                          py::str(keys.attr("dtype").attr("name")) +
                                          py::str(" instead.");
                        raise_obj(PyExc_ValueError, text);
                    }
                }
            }
        }
    }
    // "any" marks a class to consider without a quota: it joins the classes to
    // choose from and leaves the quotas.
    py::object classes = py::none();
    if (truthy(class_size) && has_value(py::reinterpret_borrow<py::dict>(class_size), "any")) {
        py::list all;
        py::dict kept_entries;
        for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
            all.append(item.first);
            if (!is_text(item.second, "any")) kept_entries[item.first] = item.second;
        }
        classes = all;
        class_size = kept_entries;
    }
    // "all" marks a class wanted whole: it leaves the quotas for sample_all.
    py::object sample_all = py::none();
    if (truthy(class_size) && has_value(py::reinterpret_borrow<py::dict>(class_size), "all")) {
        py::list whole;
        py::dict kept_entries;
        for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
            if (is_text(item.second, "all"))
                whole.append(item.first);
            else
                kept_entries[item.first] = item.second;
        }
        sample_all = whole;
        class_size = kept_entries;
    }
    // With nothing but classes wanted whole, those are the classes to consider.
    if (!truthy(size) && !truthy(class_size) && truthy(sample_all)) classes = sample_all;
    // Class selections need classes: a regression tree refuses them.
    if (!classification && (truthy(class_size) || truthy(sample_all) || truthy(classes)))
        raise(PyExc_ValueError,
              "`class_size and sample_all can only be used in classification tasks");
    return py::make_tuple(size, class_size, classes, sample_all);
}

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    c.method(
        "validate_cleaning_samples_arguments(self, is_classification, size: int | None = None, "
        "class_size: dict | None = None)",
        "Check the sizes of a cleaning-sample request and split its class entries.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "is_classification : bool\n"
        "    Whether the service's task is classification; only classification takes\n"
        "    class entries.\n"
        "size : int, optional\n"
        "    How many rows to give; required unless class entries are given.\n"
        "class_size : dict, optional\n"
        "    {class: count}: per class, that many rows; the count \"any\" names a class\n"
        "    to consider, \"all\" a class whose rows are all wanted.  The keys are\n"
        "    turned into the target's type.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple\n"
        "    (size, class_size, classes, sample_all): the class counts with keys in\n"
        "    the target's type, without the \"any\" and \"all\" entries; the classes to\n"
        "    consider and the classes wanted whole (None when there are none).\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    When `size` is below 0, neither `size` nor `class_size` is given, the\n"
        "    class keys cannot be turned into the target's type, or class entries\n"
        "    are given for a task that is not classification.",
        validate);
}

// tessaryn.data.helpers: data-class objects to plain containers and back.
#include "helpers_internal.hpp"

#include <algorithm>

namespace tessaryn::helpers {
namespace {

// cls(**mapping), with the interpreter's errors for a non-mapping and for
// keys that are not texts.
py::object call_with_mapping(const py::handle &cls, const py::handle &mapping) {
    // The entries are merged into a fresh dict and passed with an empty positional tuple, so the
    // class receives keywords only.
    py::dict kw;
    merge_star_star(cls, kw, mapping);
    PyObject *r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The X of a field declared Optional[X] (or X | None); a null object for
// any other declared type.
py::object optional_inner(const py::object &declared, const py::object &typing) {
    py::object origin = typing.attr("get_origin")(declared);
    // A plain class has no origin, so a field declared just X leaves here with the null object.
    if (origin.is_none()) return py::object();
    bool is_union = origin.is(typing.attr("Union"));
    // A union written X | None can have types.UnionType as its origin instead of typing.Union; the
    // hasattr test covers interpreters that lack that type.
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
    // Optional[X] has the arguments X and NoneType, so count is 1 and X is returned. Union[X, Y,
    // None] gives 2 and yields null, since no single class could be chosen for a dict.
    if (count == 1) return only;
    return py::object();
}

// Changes the given object and returns that same object. Only elements of a record list are
// converted recursively; a dict in a single field goes to its class's constructor and is not
// walked further here.
py::object dicts_to_dataclasses(py::object instance) {
    RecursionGuard guard(" in dicts_to_dataclasses");
    py::object dataclasses = mattr("dataclasses");
    py::object typing = mattr("typing");
    py::object is_dataclass = dataclasses.attr("is_dataclass");
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type);
    for (py::handle f : dataclasses.attr("fields")(instance)) {
        py::object name = f.attr("name");
        py::object value = instance.attr(name);
        // An annotation held as text is neither a data class nor a generic with arguments, so such
        // a field passes every test below unchanged.
        py::object ftype = f.attr("type");
        if (truthy(is_dataclass(ftype)) && is_instance(value, dict_type)) {
            py::setattr(instance, name, call_with_mapping(ftype, value));
            continue;
        }
        // Optional[X] of a data class X: a dict is built as an X, like for a
        // plain X field, and an X object stays; the record-list rule below
        // would index either with 0.
        py::object inner = optional_inner(ftype, typing);
        // The null test has to come first: optional_inner returns a null object for other
        // declarations, and that cannot be passed to a Python call.
        if (inner && truthy(is_dataclass(inner))) {
            if (is_instance(value, dict_type)) {
                py::setattr(instance, name, call_with_mapping(inner, value));
                continue;
            }
            if (truthy(is_dataclass(value))) continue;
        }
        // None and empty containers stop here, which also makes the index 0 lookup below valid for
        // a list.
        if (!truthy(value)) continue;
        py::tuple args = typing.attr("get_args")(ftype);
        if (args.size() == 0) continue;
        // Only the first type argument counts: List[X] gives X, while Dict[str, X] gives str and
        // is left alone.
        py::object item_type = args[0];
        if (!truthy(is_dataclass(item_type))) continue;
        // The first element decides for the whole list: if it is already a data-class object,
        // nothing in the field is converted.
        if (truthy(is_dataclass(value[py::int_(0)]))) continue;
        py::list converted;
        for (py::handle el : value)
            converted.append(dicts_to_dataclasses(call_with_mapping(item_type, el)));
        // The field is assigned only after every element has been converted, so an element that
        // fails leaves its old value in place. The new value is a list whatever the container was.
        py::setattr(instance, name, converted);
    }
    return instance;
}
TESSARYN_FUNCTIONS {
    m.def("dicts_to_dataclasses(instance)",
          "Replace, in place, dictionaries held by data-class fields with data-class objects.",
          dicts_to_dataclasses);
}

py::object to_dict(const py::object &obj, const py::object &dict_factory) {
    RecursionGuard guard(" in dataclass_to_dict");
    py::object dataclasses = mattr("dataclasses");
    if (truthy(dataclasses.attr("is_dataclass")(obj))) {
        py::list pairs;
        for (py::handle f : dataclasses.attr("fields")(obj)) {
            py::object name = f.attr("name");
            py::object value = obj.attr(name);
            // Nested values are converted first, so the factory or hook receives finished
            // containers. A hook replaces dict_factory for its own object only; nested objects
            // still get the one passed in.
            pairs.append(py::make_tuple(name, to_dict(value, dict_factory)));
        }
        PyObject *hook = PyObject_GetAttrString(obj.ptr(), "dict_factory");
        if (!hook) {
            // A failed lookup of an ordinary kind means "no hook".
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            // The failed lookup left an error pending, which must be cleared before calling into
            // Python again.
            PyErr_Clear();
            return dict_factory(pairs);
        }
        return py::reinterpret_steal<py::object>(hook)(pairs);
    }
    PyObject *o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // Rebuilding through the object's own type keeps subclasses of list and tuple.
        py::object cls = py::type::of(obj);
        if (PyTuple_Check(o) && py::hasattr(cls, "_fields")) {
            // A named tuple takes its fields positionally.
            py::list items;
            for (py::handle v : obj)
                items.append(to_dict(py::reinterpret_borrow<py::object>(v), dict_factory));
            return cls(*items);
        }
        py::object src = py::iter(obj);
        py::object factory = dict_factory;
        // Elements are converted one at a time as the constructor draws them. The lambda holds its
        // own references to the iterator and factory, and a null object marks the end.
        return cls(make_lazy_iterator([src, factory]() -> py::object {
            py::object v = next_or_null(src);
            if (!v) return v;
            return to_dict(v, factory);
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
            // Keys are converted as well as values.
            py::object key = to_dict(key_value.first, factory);
            return py::make_tuple(key, to_dict(key_value.second, factory));
        });
        // A defaultdict takes its default factory first.
        if (is_instance(obj, py::module_::import("collections").attr("defaultdict")))
            return cls(obj.attr("default_factory"), pairs);
        return cls(pairs);
    }
    // Any other value is deep-copied, so changing a mutable leaf in the result does not normally
    // reach the source object.
    return mattr("copy").attr("deepcopy")(obj);
}

// dict_factory=None stands for the built-in dict: a parameter list takes
// only literal defaults.
py::object dataclass_to_dict(py::object obj, py::object dict_factory) {
    if (dict_factory.is_none()) dict_factory = builtin("dict");
    return to_dict(obj, dict_factory);
}
TESSARYN_FUNCTIONS {
    m.def("dataclass_to_dict(obj, dict_factory=None)",
          "Convert a data-class object and everything nested in it to plain containers;\n"
          "each data-class object becomes dict_factory (default: dict) of its (name, value)\n"
          "pairs, or what its own dict_factory method makes of them.",
          dataclass_to_dict);
}

}  // namespace
}  // namespace tessaryn::helpers

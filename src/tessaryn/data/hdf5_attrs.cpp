// DataManagerHDF5: the attribute values of a store file, checked before
// PyTables reads them.
//
// PyTables reads the attributes of every node it opens (its own CLASS and
// VERSION, pandas' kind names and column lists), and it unpickles any text
// attribute that ends with "." (pandas keeps its lists and dicts so).  A file
// whose attribute holds a pickle of some other object would run that
// object's code on the open; one whose attribute message decodes in h5py's
// HDF5 library but not in the older one PyTables ships takes the process
// down.  So the header check (hdf5_layout.cpp) reads every attribute value
// with h5py and lets a file be opened only when each one is a plain value of
// the kinds the store writes:
//   - text, integers, floats and booleans (HDF5 string, integer, float and
//     bitfield types, and h5py's boolean enum), alone or in arrays;
//   - text that PyTables would unpickle only when the pickle builds nothing
//     but built-in values and the few library objects pandas writes itself
//     (time zones, NumPy scalars), checked with an unpickler that names no
//     other global.
#include "hdf5_internal.hpp"

#include <cstring>
#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// The globals a pickled attribute may name, as the pickle names them
// (protocol 0, which PyTables uses, writes the Python 2 module names).
struct AllowedGlobal {
    const char *module, *name;  // as found in the pickle
    const char *home, *attr;    // where it is taken from
};
const AllowedGlobal kAllowed[] = {
    {"builtins", "set", "builtins", "set"},
    {"builtins", "frozenset", "builtins", "frozenset"},
    {"builtins", "complex", "builtins", "complex"},
    {"__builtin__", "set", "builtins", "set"},
    {"__builtin__", "frozenset", "builtins", "frozenset"},
    {"__builtin__", "complex", "builtins", "complex"},
    // bytes under protocols 0-2
    {"_codecs", "encode", "_codecs", "encode"},
    // objects without a reduce of their own (dateutil's zones)
    {"copyreg", "_reconstructor", "copyreg", "_reconstructor"},
    {"copy_reg", "_reconstructor", "copyreg", "_reconstructor"},
    // the time zone of a column of zone-aware dates
    {"datetime", "date", "datetime", "date"},
    {"datetime", "time", "datetime", "time"},
    {"datetime", "datetime", "datetime", "datetime"},
    {"datetime", "timedelta", "datetime", "timedelta"},
    {"datetime", "timezone", "datetime", "timezone"},
    {"datetime", "tzinfo", "datetime", "tzinfo"},
    {"zoneinfo", "ZoneInfo", "zoneinfo", "ZoneInfo"},
    {"pytz", "_UTC", "pytz", "_UTC"},
    {"pytz", "FixedOffset", "pytz", "FixedOffset"},
    {"dateutil.tz.tz", "tzutc", "dateutil.tz.tz", "tzutc"},
    {"dateutil.tz.tz", "tzoffset", "dateutil.tz.tz", "tzoffset"},
    // NumPy scalars (column names taken from NumPy text)
    {"numpy", "dtype", "numpy", "dtype"},
    {"numpy._core.multiarray", "scalar", "numpy._core.multiarray", "scalar"},
    {"numpy.core.multiarray", "scalar", "numpy._core.multiarray", "scalar"},
};

// The global that the pickle under check named and the unpickler refused
// ("" while none was).  Used under the HDF5 lock only.
std::string &refused_global() {
    static auto *name = new std::string();
    return *name;
}

[[noreturn]] void refuse_global(const std::string &what) {
    refused_global() = what;
    raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
          "global '" + what + "' is not allowed in a store attribute");
}

py::object import_attr(const char *home, const char *attr) {
    py::module_ mod;
    try {
        mod = py::module_::import(home);
    } catch (py::error_already_set &e) {
        // NumPy 1 keeps the scalar maker under numpy.core
        if (std::strcmp(home, "numpy._core.multiarray") != 0 || !e.matches(PyExc_ImportError))
            throw;
        mod = py::module_::import("numpy.core.multiarray");
    }
    return mod.attr(attr);
}

// ZoneInfo pickles as getattr(ZoneInfo, "_unpickle"): that lookup alone.
py::object zone_getattr(py::object obj, py::object name) {
    if (obj.is(import_attr("zoneinfo", "ZoneInfo")) && PyUnicode_Check(name.ptr()) &&
        name.cast<std::string>() == "_unpickle")
        return obj.attr("_unpickle");
    refuse_global("builtins.getattr");
}

py::object attribute_find_class(py::object /*self*/, py::object module, py::object name) {
    const std::string mod = py::str(module).cast<std::string>();
    const std::string nm = py::str(name).cast<std::string>();
    if ((mod == "builtins" || mod == "__builtin__") && nm == "getattr") {
        py::object &fn = kept("hdf5.zone_getattr");
        if (!fn)
            fn = bound_function(std::make_shared<const Signature>("_zone_getattr(obj, name)"),
                                zone_getattr, nullptr, false, this_module());
        return fn;
    }
    for (const AllowedGlobal &g : kAllowed)
        if (mod == g.module && nm == g.name) {
            try {
                return import_attr(g.home, g.attr);
            } catch (py::error_already_set &e) {
                // a library that is not installed wrote no file here
                if (!e.matches(PyExc_ImportError)) throw;
                break;
            }
        }
    refuse_global(mod + "." + nm);
}

// pickle.Unpickler whose find_class gives only the allowed globals.
py::object attribute_unpickler() {
    py::object &cls = kept("hdf5.attribute_unpickler");
    if (!cls) {
        py::dict ns;
        ns["find_class"] =
            bound_function(std::make_shared<const Signature>("find_class(self, module, name)"),
                           attribute_find_class,
                           "The global `module`.`name` when the attributes of a store may "
                           "name it; refused otherwise.",
                           true, this_module());
        ns["__module__"] = this_module().attr("__name__");
        cls =
            py::module_::import("builtins")
                .attr("type")("AttributeUnpickler",
                              py::make_tuple(py::module_::import("pickle").attr("Unpickler")), ns);
    }
    return cls;
}

// Unpickle `data` as PyTables does (its default encoding first, then
// "latin1" after a UnicodeDecodeError, then "bytes" after a TypeError; any
// other failure leaves the text as it is) with the restricted unpickler.
// The global it refused, or "" when it refused none.
std::string refused_in_pickle(const py::bytes &data) {
    py::object unpickler = attribute_unpickler();
    py::object bytes_io = py::module_::import("io").attr("BytesIO");
    const char *encodings[] = {"ASCII", "latin1", "bytes"};
    PyObject *next_after[] = {PyExc_UnicodeDecodeError, PyExc_TypeError, nullptr};
    refused_global().clear();
    for (int k = 0; k < 3; ++k) {
        try {
            unpickler(bytes_io(data), py::arg("encoding") = encodings[k]).attr("load")();
            return "";
        } catch (py::error_already_set &e) {
            if (!refused_global().empty()) break;
            if (!next_after[k] || !e.matches(next_after[k])) return "";
        }
    }
    std::string refused = refused_global();
    refused_global().clear();
    return refused;
}

// The newest datatype message version that the HDF5 library PyTables ships
// (1.14) decodes; HDF5 2 (h5py's) reads version 5 as well, and PyTables'
// library fails hard on it.
constexpr int kNewestDatatypeVersion = 4;

}  // namespace

namespace tessaryn::hdf5 {

AttributeFault check_attribute_values(const py::object &object_id) {
    py::object h5py = mattr("h5py");
    py::object h5t = h5py.attr("h5t"), h5s = h5py.attr("h5s"), h5a = h5py.attr("h5a");
    py::object np = np_mod();
    const int INTEGER = h5t.attr("INTEGER").cast<int>(), FLOAT = h5t.attr("FLOAT").cast<int>(),
              STRING = h5t.attr("STRING").cast<int>(), BITFIELD = h5t.attr("BITFIELD").cast<int>(),
              ENUM = h5t.attr("ENUM").cast<int>();
    const int SCALAR = h5s.attr("SCALAR").cast<int>(), SIMPLE = h5s.attr("SIMPLE").cast<int>(),
              NULL_SPACE = h5s.attr("NULL").cast<int>();
    py::object open = h5a.attr("open"), empty = np.attr("empty");

    // Opened by position: by name HDF5 walks the header once per attribute.
    const long long n = h5a.attr("get_num_attrs")(object_id).cast<long long>();
    for (long long i = 0; i < n; ++i) {
        py::object aid = open(object_id, py::arg("index") = i);
        auto damaged = [&](const std::string &what) {
            raise(PyExc_ValueError,
                  "attribute '" + aid.attr("get_name")().cast<std::string>() + "': " + what);
        };
        py::object tid = aid.attr("get_type")();
        const int cls = tid.attr("get_class")().cast<int>();

        // The datatype as HDF5 encodes it: an id byte (3, a datatype), the
        // encoding's version (0), then the message, whose first byte holds
        // the message's version (high four bits) and the type class.
        const std::string enc = py::bytes(tid.attr("encode")()).cast<std::string>();
        if (enc.size() >= 3 && enc[0] == 3 && enc[1] == 0) {
            const int version = static_cast<unsigned char>(enc[2]) >> 4;
            if (version < 1 || version > kNewestDatatypeVersion)
                damaged("its datatype has version " + std::to_string(version) +
                        ", which PyTables' HDF5 library cannot read");
        }
        if (cls != INTEGER && cls != FLOAT && cls != STRING && cls != BITFIELD &&
            !(cls == ENUM && aid.attr("dtype").equal(np.attr("bool_"))))
            return {aid.attr("get_name")(), "a value of HDF5 type class " + std::to_string(cls) +
                                                " (not text, a number or a boolean)"};

        // Read the value (h5py reports a message that does not decode).
        // Null dataspaces (PyTables' empty TITLE) hold nothing to read.
        py::object space = aid.attr("get_space")();
        const int kind = space.attr("get_simple_extent_type")().cast<int>();
        if (kind == NULL_SPACE) continue;
        if (kind != SCALAR && kind != SIMPLE) damaged("its dataspace is of no known kind");
        if (space.attr("get_simple_extent_npoints")().cast<long long>() == 0) continue;
        // Room for exactly the values the extent holds: HDF5 decoded them
        // all with the attribute's message.
        py::object dims = space.attr("get_simple_extent_dims")();
        const bool is_vlen = cls == STRING && truthy(tid.attr("is_variable_str")());
        py::object arr;
        if (is_vlen) {
            py::object dtype = aid.attr("dtype");
            arr = empty(dims, py::arg("dtype") = dtype);
            aid.attr("read")(arr, py::arg("mtype") = h5t.attr("py_create")(dtype));
        } else {
            // the bytes as stored (PyTables reads text with the file's own
            // type too)
            arr = empty(dims,
                        py::str("V" + std::to_string(tid.attr("get_size")().cast<long long>())));
            aid.attr("read")(arr, py::arg("mtype") = tid);
        }

        // PyTables unpickles a single text that ends with "." (after the
        // NULs that pad it), "0" and "0." apart.
        if (cls != STRING || kind != SCALAR) continue;
        std::string text;
        if (is_vlen) {
            py::object v = arr.attr("item")();
            if (v.is_none()) continue;
            text = PyUnicode_Check(v.ptr())
                       ? v.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
                       : v.cast<std::string>();
            const std::size_t nul = text.find('\0');
            if (nul != std::string::npos) text.resize(nul);
        } else {
            text = arr.attr("tobytes")().cast<std::string>();
        }
        while (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.empty() || text.back() != '.' || text == "0" || text == "0.") continue;
        const std::string refused = refused_in_pickle(py::bytes(text));
        if (!refused.empty()) return {aid.attr("get_name")(), "a pickle that names " + refused};
    }
    return {py::none(), ""};
}

}  // namespace tessaryn::hdf5

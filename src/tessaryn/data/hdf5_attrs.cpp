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
//     but plain values (built-in values, NumPy scalars and dtypes of plain
//     kinds) and the dates and time zones pandas writes, checked by a walk
//     over its opcodes that unpickles nothing.
#include "hdf5_internal.hpp"

#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// What the pickle `data` would build, when PyTables unpickles it, that is
// no plain value: "names <global>" or "holds <what>"; "" when it builds
// only plain values.  The pickle is not unpickled: tessaryn._plain_pickle
// walks its opcodes, as PyTables' unpickling reads them under each of the
// encodings it tries, and calls nothing.
std::string refused_in_pickle(const py::bytes &data) {
    py::object &check = kept("hdf5.refused_in_attribute");
    if (!check) check = py::module_::import("tessaryn._plain_pickle").attr("refused_in_attribute");
    py::object found = check(data);
    if (found.is_none()) return "";
    const std::string name = py::str(found[py::int_(0)]).cast<std::string>();
    if (!name.empty()) return "names " + name;
    return "holds " + py::str(found[py::int_(1)]).cast<std::string>();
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
        if (!refused.empty()) return {aid.attr("get_name")(), "a pickle that " + refused};
    }
    return {py::none(), ""};
}

}  // namespace tessaryn::hdf5

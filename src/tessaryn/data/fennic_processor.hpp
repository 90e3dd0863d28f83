// What the DataAutoProcessor files of tessaryn.data.fennic share.
#pragma once

#include "fennic_internal.hpp"

namespace tessaryn::fennic_module {

namespace py = pybind11;

// True when `o` is not None and has at least one element.
bool has_items(const py::handle &o);

// `value in seq` as Python tests it; False when `seq` is None.
bool in_optional(const py::handle &seq, const py::handle &value);

// A new dictionary with the items of the dictionary `d` (py::dict(d) would be
// `d` itself).
py::dict dict_copy(const py::handle &d);

// What `handle_feature_encoding` has settled when it goes on to build and
// fit the column transformer: the encoding method, the one-hot, target and
// mixed settings, whether they carry preset categories, and the positions
// of the categorical columns.
struct EncodingPlan {
    py::object method, ohe, te, mixed;
    bool has_categories = false;
    py::object categorical;
};

// Builds and fits the column transformer of a processor and returns the
// encoded matrix.  The file that holds the encoders registers it once at
// load (EncoderFitRegistrar); until then a processor that has categorical
// or array columns to encode raises NotImplementedError.
using EncoderFit = py::object (*)(const py::object &self, const py::object &sparse_threshold,
                                  const py::object &predict_context, const EncodingPlan &plan);
EncoderFit &encoder_fit();
struct EncoderFitRegistrar {
    explicit EncoderFitRegistrar(EncoderFit f) { encoder_fit() = f; }
};

}  // namespace tessaryn::fennic_module

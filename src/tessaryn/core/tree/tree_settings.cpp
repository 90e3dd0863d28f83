// The settings of a tree build, and the sizes that follow the data while
// it arrives.
//
// A build's settings are one record (`BuildSettings`) that the tree makes
// when a build or partial build starts and drops when it ends: whether the
// parallel road is taken, the task manager's workers, the memory cap, the
// coreset dtype and the per-class size rule, fixed for the whole build, and
// the chunk size and coreset size, read where the tree's parameters keep
// them.  The tree and its chunk layer read the record; the sizes are
// recomputed after every dataset the layer buffers (the layer asks the tree)
// and before every leaf and the buffer node are placed.
#include "tree_build.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The coreset dtype the sizes are computed for.
py::object dtype_text(const py::object &self) {
    py::object cp = self.attr("coreset_params");
    if (!cp.is_none() && truthy(cp)) return cp.attr("get")("dtype", "float32");
    return py::str("float32");
}

bool class_size_exists(const py::object &self) {
    py::object sp = self.attr("sample_params");
    return py::isinstance(sp, mattr("CoresetSampleParamsClassification")) &&
           !sp.attr("class_size").is_none();
}

// Per-class sample sizes without a total: the sizes are fixed per class and
// nothing is recomputed, not even the chunk size.
bool class_sizes_fixed(const py::object &self) {
    py::object sp = self.attr("sample_params");
    if (!self.attr("coreset_size").is_none()) return false;
    if (!py::isinstance(sp, mattr("CoresetSampleParamsClassification"))) return false;
    return truthy(sp.attr("class_size"));
}

py::object make_settings(const py::object &self) {
    const bool parallel = parallel_road(self.attr("data_manager"));
    py::object workers = py::int_(1);
    if (parallel) workers = py::getattr(mattr("ThreadPoolManager"), "max_workers", py::none());
    return mattr("BuildSettings")(
        py::arg("tree_params") = self.attr("tree_params"),
        py::arg("sample_params") = self.attr("sample_params"), py::arg("parallel") = parallel,
        py::arg("workers") = workers, py::arg("max_memory_gb") = self.attr("max_memory_gb"),
        py::arg("dtype") = dtype_text(self), py::arg("class_size_exists") = class_size_exists(self),
        py::arg("class_sizes_fixed") = class_sizes_fixed(self),
        py::arg("layer_follows_tree") = !truthy(self.attr("is_multitree")));
}

py::object running_settings(const py::object &self) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("_build_settings")) return py::none();
    return d["_build_settings"];
}

}  // namespace

namespace tessaryn::tree::build {

py::object start_settings(const py::object &self) {
    py::object settings = make_settings(self);
    self.attr("_build_settings") = settings;
    return settings;
}

// The record leaves the instance dictionary, which is as it was before the
// build; the chunk layer keeps the chunk size it last cut with as its own.
void end_settings(const py::object &self) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("_build_settings")) return;
    py::object layer = py::getattr(self, "plimset", py::none());
    const bool follows = !layer.is_none() && layer_follows_tree(layer);
    PyDict_DelItemString(d.ptr(), "_build_settings");
    if (follows) layer.attr("chunk_size") = self.attr("chunk_size");
}

py::object settings_of(const py::object &self) {
    py::object settings = running_settings(self);
    return settings.is_none() ? make_settings(self) : settings;
}

}  // namespace tessaryn::tree::build

namespace {

using tessaryn::tree::build::settings_of;

void update_build_params(py::object self) {
    py::object settings = settings_of(self);
    if (truthy(settings.attr("class_sizes_fixed"))) return;
    py::object buffer_size = self.attr("get_buffer_size")();
    if (!truthy(self.attr("n_instances")) && !truthy(buffer_size)) return;
    py::object result = mattr("utils").attr("calc_chunks_params")(
        py::arg("chunk_size") = settings.attr("chunk_size"),
        py::arg("coreset_size") = settings.attr("coreset_size"),
        py::arg("n_instances") = self.attr("n_instances"), py::arg("buffer_size") = buffer_size,
        py::arg("n_features") = self.attr("n_features"),
        py::arg("n_classes") = self.attr("n_classes"),
        py::arg("max_memory_gb") = settings.attr("max_memory_gb"),
        py::arg("dtype") = settings.attr("dtype"),
        py::arg("class_size_exists") = settings.attr("class_size_exists"));
    py::list values = unpack(result, 3);
    py::object size = values[1][self.attr("optimized_for")];
    self.attr("_update_chunks_params")(values[0], size);
}

void update_chunks_params(py::object self, py::object chunk_size, py::object coreset_size) {
    self.attr("chunk_size") = chunk_size;
    // The chunk layer of the running build reads the tree's chunk size
    // through the build's record; any other layer keeps a value of its own.
    if (!truthy(self.attr("is_multitree"))) {
        py::object layer = self.attr("plimset");
        if (!layer_follows_tree(layer)) layer.attr("chunk_size") = chunk_size;
    }
    if (class_sizes_fixed(self)) return;
    if (!coreset_size.is_none() && truthy(self.attr("is_mutable_coreset_size"))) {
        self.attr("coreset_size") = coreset_size;
        // A size of the tree's own making: capping it later is no news to
        // the user, who asked for none.
        self.attr("_calculated_coreset_size") = coreset_size;
    }
    if (truthy(mattr("utils").attr("is_simple_chunk_size")(self.attr("chunk_size"))))
        self.attr("is_mutable_coreset_size") = py::bool_(false);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_update_chunks_params(self, chunk_size, coreset_size)",
             "Apply a chunk size and, while it may still change, a coreset size.",
             update_chunks_params);
    c.method("update_build_params(self)", "Recompute the chunk size and an open coreset size.",
             update_build_params);
}

}  // namespace

// tessaryn.services.coreset_tree.rivex: CoresetTreeServiceRIVEX, the
// coreset-tree service for classification with gradient-boosted trees.
//
// The class binds the decision-tree classification coreset and its records
// to the tree-service base, with DTMixin first among its bases (fitting,
// validation and grid search).  Its constructor picks the default model
// class from the installed boosting libraries and, when estimation is
// requested, forces one-hot encoding of the categorical features.
//
// The encoding method goes into the data parameters under their field
// `cat_encoding_method` (the data parameters are made as DataParams(**d)),
// on a copy: the caller's dictionary or record is left as it was.
#include "../default_model.hpp"
#include "../tree_service_init.hpp"
#include "tessaryn/common.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

using tessaryn::services::default_model_cls;

// Whether `coreset_params` asks for estimation.
bool estimation_requested(const py::object &coreset_params) {
    if (Py_IS_TYPE(coreset_params.ptr(), &PyDict_Type))
        return truthy(coreset_params.attr("get")("enable_estimation", false));
    if (py::isinstance(coreset_params, mattr("CoresetParams")))
        return truthy(coreset_params.attr("enable_estimation"));
    return false;
}

void warn_unless_ohe(const py::object &method, const py::object &ohe) {
    if (method.is_none() || rich_compare(method, ohe, Py_EQ)) return;
    mattr("user_warning")(
        py::str("Categorical encoding method '") + py::str(method) +
        py::str("' unsupported in conjunction with estimation - defaulting to '") + py::str(ohe) +
        py::str("'"));
}

// The data parameters with one-hot encoding forced, as a new dictionary or
// a copy of the record.
py::object force_ohe(py::object data_params) {
    py::object ohe = mattr("CategoricalEncoding").attr("OHE");
    const py::str field("cat_encoding_method");
    if (data_params.is_none()) {
        py::dict d;
        d[field] = ohe;
        return d;
    }
    if (PyDict_Check(data_params.ptr())) {
        py::dict d;
        for (auto item : py::reinterpret_borrow<py::dict>(data_params)) d[item.first] = item.second;
        py::object method = d.attr("get")(field);
        warn_unless_ohe(method, ohe);
        d[field] = ohe;
        return d;
    }
    if (py::isinstance(data_params, mattr("DataParams"))) {
        py::object copy = py::module_::import("copy").attr("copy")(data_params);
        warn_unless_ohe(copy.attr("cat_encoding_method"), ohe);
        copy.attr("cat_encoding_method") = ohe;
        return copy;
    }
    return data_params;
}

void service_init(py::object self, py::object data_manager, py::object data_params,
                  py::object data_tuning_params, py::object n_instances, py::object max_memory_gb,
                  py::object n_classes, py::object optimized_for, py::object chunk_size,
                  py::object chunk_by, py::object coreset_params, py::object working_directory,
                  py::object cache_dir, py::object node_train_function,
                  py::object node_train_function_params, py::object node_metadata_func,
                  py::object chunk_sample_ratio, py::object model_cls,
                  py::object build_w_estimation) {
    // A model class given by the user is kept and marked so; else the default.
    if (!model_cls.is_none()) {
        self.attr("user_set_model") = py::bool_(true);
        self.attr("model_cls") = model_cls;
    } else {
        self.attr("model_cls") = default_model_cls();
    }
    // Set before the base init, which reads it.
    self.attr("build_w_estimation") = build_w_estimation;
    // Estimation works on one-hot columns: when the coreset parameters ask for
    // it, categorical features are encoded one-hot.
    if (estimation_requested(coreset_params)) data_params = force_ohe(data_params);
    // The common tree-service set-up.
    services::init_tree_service_base(
        "CoresetTreeServiceRIVEX", self,
        {data_manager, data_params, data_tuning_params, n_instances, max_memory_gb, n_classes,
         optimized_for, chunk_size, chunk_by, coreset_params, working_directory, cache_dir,
         node_train_function, node_train_function_params, node_metadata_func, chunk_sample_ratio});
    // A build with estimation makes the training coreset keep what estimation needs.
    if (truthy(self.attr("build_w_estimation")))
        self.attr("coreset_params")[py::str("training")].attr("enable_estimation") =
            py::bool_(true);
}

TESSARYN_MEMBERS(CoresetTreeServiceRIVEX) {
    c.doc((std::string("A coreset-tree service for classification with gradient-boosted trees.\n") +
           services::TREE_SERVICE_PARAMETERS +
           "\nbuild_w_estimation : bool, default False\n"
           "    Build each node's coreset with estimates taken from its children's\n"
           "    coresets.\n")
              .c_str());
    c.attr("_coreset_cls", mattr("CoresetRIVEX"));
    c.attr("_coreset_params_cls", mattr("CoresetParamsRIVEX"));
    py::list estimators;
    for (const char *name : {"unified", "lightweight", "lightweight_per_feature"})
        estimators.append(name);
    c.attr("_estimator_types", estimators);
    c.attr("_data_tuning_params_cls", mattr("DataTuningParamsClassification"));
    c.method(services::tree_service_init_decl("model_cls=None, build_w_estimation=False").c_str(),
             nullptr, service_init);
}

}  // namespace

TESSARYN_MODULE(rivex, m) {
    m.doc("The coreset-tree service for classification with gradient-boosted trees.");
    m.imports(
        "from tessaryn.services.coreset_tree._base import CoresetTreeService, DataManagerT\n"
        "from tessaryn.services.coreset_tree._mixin import CoresetTreeServiceClassifierMixin, "
        "CoresetTreeServiceSupervisedMixin, EstimationMixin\n"
        "from tessaryn.services.coreset_tree._selvane import DTMixin\n"
        "from tessaryn.services.common import CoresetParams, CoresetParamsRIVEX, "
        "CategoricalEncoding, "
        "DataTuningParamsClassification\n"
        "from tessaryn.core.coreset import CoresetRIVEX\n"
        "from tessaryn.data import DataParams\n"
        "from tessaryn.services import helpers\n"
        "from tessaryn.utils import telemetry, user_warning\n"
        "from tessaryn.core.tree import TreeOptimizedFor\n"
        "from sklearn.ensemble import GradientBoostingClassifier\n");
    py::object cls = m.cls("CoresetTreeServiceRIVEX",
                           {m.attr("DTMixin"), m.attr("CoresetTreeServiceClassifierMixin"),
                            m.attr("CoresetTreeServiceSupervisedMixin"), m.attr("EstimationMixin"),
                            m.attr("CoresetTreeService")})
                         .order({"_coreset_cls", "_coreset_params_cls", "_estimator_types",
                                 "_data_tuning_params_cls", "__init__"})
                         .build();
    py::setattr(cls, "__init__", m.attr("telemetry")(cls.attr("__dict__")[py::str("__init__")]));
}

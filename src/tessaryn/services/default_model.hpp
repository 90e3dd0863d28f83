// The default classifier of the decision-tree services, shared by the
// service modules that offer one.  The module using it imports "helpers"
// (tessaryn.services.helpers) and scikit-learn's GradientBoostingClassifier.
#pragma once

#include "tessaryn/common.hpp"

namespace tessaryn::services {

// XGBoost, else LightGBM, else CatBoost, else scikit-learn's gradient
// boosting; only the chosen library is imported.
inline pybind11::object default_model_cls() {
    namespace py = pybind11;
    py::object helpers = mattr("helpers");
    if (truthy(helpers.attr("is_xgb_installed")()))
        return py::module_::import("xgboost").attr("XGBClassifier");
    if (truthy(helpers.attr("is_lgb_installed")()))
        return py::module_::import("lightgbm").attr("LGBMClassifier");
    if (truthy(helpers.attr("is_catboost_installed")()))
        return py::module_::import("catboost").attr("CatBoostClassifier");
    return mattr("GradientBoostingClassifier");
}

}  // namespace tessaryn::services

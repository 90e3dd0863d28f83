// tessaryn.services.coreset_tree.analytics: the analytics tree service.
//
// The module holds the table of sampling probabilities (`SAMPLING_METHODS`),
// the cap of an export (`MAX_SAMPLES`), the four functions that make an
// estimator export from plain values (analytics_table.cpp) and the service
// class `CoresetTreeServiceAnalytics` (analytics_service.cpp: constructor,
// coresets in the user's terms, switched-off operations;
// analytics_export.cpp: `get_estimator` and `save_estimator`).  Row texts and
// hashes are in analytics_rows.cpp.
//
// Every name imported from another module is a module attribute, read when a
// call needs it, so that a test can replace it; `MAX_SAMPLES` is read the
// same way.  The draws of the module come from one process-wide generator.
#include "analytics_internal.hpp"

#include <mutex>
#include <random>

namespace tessaryn::analytics_module {

namespace {

std::mutex &rng_lock() {
    static std::mutex *m = new std::mutex;  // never destroyed: threads may draw at exit
    return *m;
}

std::mt19937_64 &rng() {
    static std::mt19937_64 *g = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return new std::mt19937_64(seq);
    }();
    return *g;
}

}  // namespace

void draw_code_digits(int *out, std::size_t n) {
    std::lock_guard<std::mutex> lock(rng_lock());
    std::uniform_int_distribution<int> dist(1000, 9999);
    auto &g = rng();
    for (std::size_t i = 0; i < n; ++i) out[i] = dist(g);
}

double draw_unit() {
    std::lock_guard<std::mutex> lock(rng_lock());
    return double(rng()() >> 11) * 0x1.0p-53;
}

}  // namespace tessaryn::analytics_module

namespace {

using namespace tessaryn;

// threshold -> probabilities, in the order of `kPercents*`.
struct MethodTable {
    const double *percents;
    int n_percents;
    double probs[6][9];
};

const long long kThresholds[6] = {100000000, 10000000, 1000000, 100000, 10000, 0};
const double kPercents9[9] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4};
const double kPercents5[5] = {0.005, 0.01, 0.025, 0.05, 0.1};

const MethodTable kMethods[3] = {
    {kPercents9,
     9,
     {{0.0002, 0.0005, 0.0005, 0.001, 0.002, 0.003, 0.004, 0.005, 0.008},
      {0.0005, 0.001, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1},
      {0.001, 0.002, 0.005, 0.01, 0.015, 0.02, 0.05, 0.11, 0.35},
      {0.005, 0.01, 0.01, 0.02, 0.05, 0.1, 0.36, 0.95, 1.0},
      {0.025, 0.05, 0.085, 0.2, 0.5, 1.0, 1.0, 1.0, 1.0},
      {0.025, 0.05, 0.3, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0}}},
    {kPercents9,
     9,
     {{0.001, 0.002, 0.007, 0.01, 0.03, 0.05, 0.07, 0.13, 0.19},
      {0.0025, 0.005, 0.01, 0.02, 0.05, 0.08, 0.11, 0.17, 0.28},
      {0.005, 0.01, 0.035, 0.05, 0.1, 0.15, 0.2, 0.44, 0.5},
      {0.01, 0.03, 0.05, 0.07, 0.15, 0.2, 0.5, 0.65, 0.8},
      {0.012, 0.03, 0.07, 0.1, 0.35, 0.5, 0.7, 0.8, 0.9},
      {0.012, 0.03, 0.05, 0.2, 0.3, 0.5, 0.65, 0.8, 0.85}}},
    {kPercents5,
     5,
     {{0.0002, 0.0005, 0.0005, 0.001, 0.002},
      {0.0005, 0.001, 0.001, 0.002, 0.005},
      {0.0025, 0.005, 0.005, 0.0075, 0.01},
      {0.005, 0.01, 0.01, 0.02, 0.02},
      {0.025, 0.05, 0.085, 0.2, 0.5},
      {0.025, 0.05, 0.3, 0.5, 1.0}}},
};

py::dict sampling_methods() {
    py::dict out;
    for (int m = 0; m < 3; ++m) {
        py::dict by_threshold;
        for (int t = 0; t < 6; ++t) {
            py::dict by_percent;
            for (int p = 0; p < kMethods[m].n_percents; ++p)
                by_percent[py::float_(kMethods[m].percents[p])] =
                    py::float_(kMethods[m].probs[t][p]);
            by_threshold[py::int_(kThresholds[t])] = by_percent;
        }
        out[py::int_(m + 1)] = by_threshold;
    }
    return out;
}

}  // namespace

TESSARYN_MODULE(analytics, m) {
    m.doc(
        "`CoresetTreeServiceAnalytics`: a coreset-tree service for coreset access and\nthe "
        "estimator export with its sampling-probability levels.");
    m.imports(
        "import hashlib\n"
        "import random\n"
        "import os\n"
        "import shutil\n"
        "import pathlib\n"
        "import sys\n"
        "import numbers\n"
        "import tempfile\n"
        "import zlib\n"
        "from datetime import datetime\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from tessaryn.services.coreset_tree._base import CoresetTreeService, DataManagerT\n"
        "from tessaryn.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin\n"
        "from tessaryn.services.common import CoresetParams, CategoricalEncoding, "
        "DataTuningParamsClassification\n"
        "from tessaryn.core.coreset import CoresetAnalytics\n"
        "from tessaryn.core.helpers import aggregate_children\n"
        "from tessaryn.data import DataParams\n"
        "from tessaryn.utils import telemetry, unsupported_method_in\n"
        "from tessaryn.core.tree import TreeOptimizedFor\n");
    m.attr("SAMPLING_METHODS", sampling_methods());
    m.attr("MAX_SAMPLES", py::int_(30000000));
    m.functions();
    py::object cls =
        m.cls("CoresetTreeServiceAnalytics",
              {m.attr("CoresetTreeServiceUnsupervisedMixin"), m.attr("CoresetTreeService")})
            .order({"_coreset_cls",
                    "_coreset_params_cls",
                    "_data_tuning_params_cls",
                    "__init__",
                    "get_coreset",
                    "_get_tree_coreset",
                    "fit",
                    "predict",
                    "predict_proba",
                    "get_cleaning_samples",
                    "auto_preprocessing",
                    "get_important_samples",
                    "update_targets",
                    "update_features",
                    "set_seen_indication",
                    "explain",
                    "grid_search",
                    "get_hyperparameter_tuning_data",
                    "holdout_validate",
                    "seq_dependent_validate",
                    "cross_validate",
                    "get_estimator",
                    "save_estimator"})
            .build();
    // The decorators of the class body, applied once to the class's own members.
    py::object telemetry = m.attr("telemetry");
    py::object ns = cls.attr("__dict__");
    for (const char *name : {"__init__", "get_coreset", "get_estimator", "save_estimator"})
        py::setattr(cls, name, telemetry(ns[py::str(name)]));
    kept("own_get_estimator") = cls.attr("__dict__")[py::str("get_estimator")];
    py::object off = m.attr("unsupported_method_in")(py::str("CoresetTreeServiceAnalytics"));
    for (const char *name :
         {"fit", "predict", "predict_proba", "get_cleaning_samples", "auto_preprocessing",
          "get_important_samples", "update_targets", "update_features", "set_seen_indication",
          "explain", "grid_search", "get_hyperparameter_tuning_data", "holdout_validate",
          "seq_dependent_validate", "cross_validate"})
        py::setattr(cls, name, off(ns[py::str(name)]));
}

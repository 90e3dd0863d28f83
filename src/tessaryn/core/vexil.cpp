#include "tessaryn/common.hpp"

namespace py = pybind11;

PYBIND11_MODULE(vexil, m) {}

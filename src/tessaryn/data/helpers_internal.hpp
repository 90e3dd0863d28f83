// What the files of tessaryn.data.helpers share.
//
//   helpers.cpp              the module: imports, small shared helpers, assembly
//   helpers_dataclasses.cpp  data classes to plain containers and back
//   helpers_executor.cpp     DMThreadPoolExecutor and the transaction decorator
//   helpers_files.cpp        input iteration, files and chunking
//   helpers_types.cpp        type tests, conversions, missing values, counts
#pragma once

#include "tessaryn/common.hpp"

#include <utility>

namespace tessaryn::helpers {
namespace py = pybind11;

// isinstance(o, cls), with the interpreter's errors.
bool is_instance(const py::handle &o, const py::handle &cls);

// `a == b`, truth-tested.
bool rich_eq(const py::handle &a, const py::handle &b);

// True when the pending error is an ordinary one (an Exception subclass);
// interrupts and system exits are never swallowed.
bool is_ordinary(const py::error_already_set &e);

// `a, b = o`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(const py::handle &o);

}  // namespace tessaryn::helpers

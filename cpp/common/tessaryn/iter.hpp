// Lazy Python iterators driven by C++.
#pragma once

#include "tessaryn/errors.hpp"

#include <functional>

namespace tessaryn {

// A Python iterator that calls `next_fn` once per `next()`.  `next_fn`
// returns a null object to end the sequence.  Nothing runs before the first
// pull; once an error escapes, later pulls end the sequence.  A pull that
// starts while another is still running (another thread, or `next_fn`
// re-entering) gets ValueError("generator already executing"), as a Python
// generator answers.
py::object make_lazy_iterator(std::function<py::object()> next_fn);

// A lazy map of `f` over `iterable`: iter() now, `f` once per pull.
py::object lazy_map(const py::object &iterable, std::function<py::object(py::object)> f);

}  // namespace tessaryn

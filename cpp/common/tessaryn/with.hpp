// `with` blocks run from C++.
#pragma once

#include "tessaryn/errors.hpp"

#include <functional>

namespace tessaryn {

// Run `body` inside `with cm:`.  __exit__ gets the exception details when
// `body` raises a Python error; a true result from __exit__ swallows it.
// While the thread is being ended (interpreter shutdown) Python is left
// alone on the way out.
void with_block(const py::object &cm, const std::function<void()> &body);

}  // namespace tessaryn

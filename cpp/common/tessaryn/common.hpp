// The binding vocabulary shared by every tessaryn extension module.
//
//   errors.hpp   raising Python's standard errors
//   pyops.hpp    truth, comparison, texts, unpacking, ** merging, callable names
//   args.hpp     parameter lists as Python writes them, binding, exact types
//   classes.hpp  real Python classes with C++ members
//   module.hpp   the module scope and registration next to the bodies
//   iter.hpp     lazy iterators
//   with.hpp     `with` blocks
//   arrays.hpp   dtype dispatch, contiguous views, row counts and row masks
#pragma once

#include "tessaryn/args.hpp"
#include "tessaryn/arrays.hpp"
#include "tessaryn/classes.hpp"
#include "tessaryn/errors.hpp"
#include "tessaryn/iter.hpp"
#include "tessaryn/module.hpp"
#include "tessaryn/pyops.hpp"
#include "tessaryn/with.hpp"

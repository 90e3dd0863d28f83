// tessaryn.core.estimator.uniform: an empty module; loading it defines no
// function, class or constant of its own.
#include "tessaryn/common.hpp"

TESSARYN_MODULE(uniform, m) {
    m.doc("Holds no names yet: the place of uniform estimators in the package.");
}

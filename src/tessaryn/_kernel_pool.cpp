// tessaryn._kernel_pool: the process's kernel thread pool, seen from
// Python: its counters, and a kernel of plain busy blocks to drive it with
// (the pool is otherwise only reached through the numeric kernels).  A
// module of its own, so that diagnostics leave the make-up of the library's
// modules as it is.
#include "tessaryn/common.hpp"

#include "tessaryn/parallel.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace tessaryn::kernel_pool {
namespace py = pybind11;

py::object kernel_pool_stats(py::object reset_peak) {
    const PoolStats s = pool_stats(truthy(reset_peak));
    py::dict out;
    out["threads"] = s.threads;
    out["busy"] = s.busy;
    out["peak"] = s.peak;
    return out;
}

// Block b spins for `block_us` microseconds and yields b * b plus the sum
// of the blocks' values of a nested kernel of `inner` blocks; block
// `fail_block` raises instead.
py::object kernel_pool_probe(py::object nblocks, py::object block_us, py::object fail_block,
                             py::object inner) {
    const auto n = nblocks.cast<std::size_t>();
    const auto us = block_us.cast<long long>();
    const auto fail = fail_block.cast<long long>();
    const auto nested = inner.cast<std::size_t>();
    std::vector<long long> out(n);
    {
        py::gil_scoped_release nogil;
        parallel_blocks(n, [&](std::size_t b) {
            if ((long long)b == fail) throw std::runtime_error("block failed");
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
            while (std::chrono::steady_clock::now() < until) {
            }
            std::vector<long long> sub(nested);
            parallel_blocks(nested, [&](std::size_t i) { sub[i] = (long long)i; });
            long long v = (long long)(b * b);
            for (long long x : sub) v += x;
            out[b] = v;
        });
    }
    py::list res;
    for (long long v : out) res.append(v);
    return res;
}

TESSARYN_FUNCTIONS {
    m.def("stats(reset_peak=False)",
          "The kernel pool's counters: threads started, threads running blocks now, and the "
          "most running at once (reset to now when reset_peak).",
          kernel_pool_stats);
    m.def("probe(nblocks, block_us=0, fail_block=-1, inner=0)",
          "Run nblocks busy blocks of block_us microseconds on the kernel pool; a list of "
          "b * b plus the sum of range(inner), for each block b (block fail_block raises).",
          kernel_pool_probe);
}

}  // namespace tessaryn::kernel_pool

TESSARYN_MODULE(_kernel_pool, m) {
    m.doc("The kernel thread pool of the process: its counters and a probe that drives it.");
    m.functions();
}

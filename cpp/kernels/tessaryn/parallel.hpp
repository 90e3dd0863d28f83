// Running independent blocks of a kernel on several threads.  Callers keep
// results per block and combine them in block order, so what they compute
// does not depend on the number of threads.  Call with the GIL released:
// the blocks must not touch Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace tessaryn {

// Threads to use for `nblocks` blocks: at most the hardware threads, at
// most 8, at least 1.
inline std::size_t worker_count(std::size_t nblocks) {
    std::size_t hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 1;
    return std::max<std::size_t>(1, std::min({nblocks, hw, std::size_t(8)}));
}

// fn(b) for every block b in [0, nblocks); the first exception is rethrown.
template <typename F>
void parallel_blocks(std::size_t nblocks, F &&fn) {
    const std::size_t nt = worker_count(nblocks);
    if (nt <= 1) {
        for (std::size_t b = 0; b < nblocks; ++b) fn(b);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr err;
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (;;) {
            const std::size_t b = next.fetch_add(1);
            if (b >= nblocks || failed.load()) return;
            try {
                fn(b);
            } catch (...) {
                if (!failed.exchange(true)) err = std::current_exception();
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(nt - 1);
    for (std::size_t t = 1; t < nt; ++t) pool.emplace_back(worker);
    worker();
    for (auto &t : pool) t.join();
    if (err) std::rethrow_exception(err);
}

}  // namespace tessaryn

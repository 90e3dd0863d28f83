// Running independent blocks of a kernel on several threads.  Callers keep
// results per block and combine them in block order, so what they compute
// does not depend on the number of threads.  Call with the GIL released:
// the blocks must not touch Python.
//
// Thread count: the CPUs this process may run on (its affinity mask, as
// `taskset` or os.sched_setaffinity leave it), capped by the environment
// variable TESSARYN_NUM_THREADS when that holds a positive integer (read at
// every call; any other value is ignored), and never more than the blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tessaryn {

// The number of CPUs in this process's affinity mask (at least 1).
inline std::size_t usable_cpus() {
#if defined(__linux__)
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 4) {
        cpu_set_t *set = CPU_ALLOC(ncpu);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const bool too_small = rc != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (count > 0) return std::size_t(count);
        if (!too_small) break;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

// The cap set by TESSARYN_NUM_THREADS, or 0 when it is unset or not a
// positive integer.
inline std::size_t thread_cap() {
    const char *s = std::getenv("TESSARYN_NUM_THREADS");
    if (!s) return 0;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s < '0' || *s > '9') return 0;
    std::size_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + std::size_t(*s - '0');
        if (v > (std::size_t(1) << 20)) v = std::size_t(1) << 20;
    }
    while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
    return *s ? 0 : v;
}

// Threads the kernels may use.
inline std::size_t max_threads() {
    std::size_t n = usable_cpus();
    const std::size_t cap = thread_cap();
    if (cap) n = std::min(n, cap);
    return std::max<std::size_t>(1, n);
}

// Threads to use for `nblocks` blocks.
inline std::size_t worker_count(std::size_t nblocks) {
    return std::max<std::size_t>(1, std::min(nblocks, max_threads()));
}

// fn(b) for every block b in [0, nblocks); the first exception is rethrown.
// A thread that cannot be started (thread or memory limit) leaves its share
// to the threads that did start, the calling thread among them.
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
            if (failed.load()) return;
            const std::size_t b = next.fetch_add(1);
            if (b >= nblocks) return;
            try {
                fn(b);
            } catch (...) {
                if (!failed.exchange(true)) err = std::current_exception();
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(nt - 1);
        for (std::size_t t = 1; t < nt; ++t) pool.emplace_back(worker);
    } catch (...) {
        // fewer threads: those running and this one share the blocks
    }
    worker();
    for (auto &t : pool) t.join();
    if (err) std::rethrow_exception(err);
}

}  // namespace tessaryn

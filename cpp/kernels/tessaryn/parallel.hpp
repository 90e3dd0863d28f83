// Running independent blocks of a kernel on several threads.  Callers keep
// results per block and combine them in block order, so what they compute
// does not depend on the number of threads.  Call with the GIL released:
// the blocks must not touch Python.
//
// The threads come from one pool for the whole process, started as kernels
// first need them and kept: every extension module includes this header,
// and the first one loaded publishes its pool (through `attach_pool`, at
// module init) for the others to use, so several modules never keep
// several pools.  The pool's threads never touch Python.
//
// Thread count: the CPUs this process may run on (its affinity mask, as
// `taskset` or os.sched_setaffinity leave it), capped by the environment
// variable TESSARYN_NUM_THREADS when that holds a positive integer (read at
// every call; any other value is ignored), and never more than the blocks.
// That count bounds the threads running blocks in the whole process: a
// caller that finds the pool's threads taken by other callers (the build
// threads of a parallel build, each in a kernel of its own) runs its blocks
// itself rather than queueing behind them or starting more threads.  A
// kernel given its amount of work (`parallel_blocks(nblocks, work, fn)`)
// takes helpers only for work large enough to gain from them.
//
// Never in the way of a crash-free process: a thread that cannot be
// started (thread or memory limit) leaves its share to the calling thread;
// a forked child, where the parent's pool threads do not exist, starts a
// pool of its own; a block called from inside a block runs its own blocks
// inline; the pool is never torn down, so interpreter exit finds it idle.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>
#include <unistd.h>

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

// Work (element operations: a cell read, compared or added) below which a
// further thread costs more to wake than it saves; a kernel that states its
// work takes one thread per this much of it.  Waking a waiting pool thread
// takes some microseconds; this is a few tens of microseconds of work.
constexpr std::size_t kMinWorkPerThread = std::size_t(1) << 16;

// ------------------------------------------------------------------ pool

// Blocks [0, nblocks) handed to the pool: run(ctx, b) does block b and
// returns false when it failed (the job then stops taking blocks).
struct PoolJob {
    std::size_t nblocks = 0;
    bool (*run)(void *ctx, std::size_t b) = nullptr;
    void *ctx = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // under the pool's lock
    PoolJob *queued_next = nullptr;
    std::size_t wanted = 0, claimed = 0, finished = 0;
    std::size_t limit = 1;
};

// What the pool's counters read: threads started, threads running blocks
// now (callers included), and the most ever running at once.
struct PoolStats {
    std::size_t threads, busy, peak;
};

// The table every module calls the process's pool through; the module
// that publishes it owns the code behind it.
struct PoolApi {
    std::size_t size;
    unsigned version;
    // job's blocks run on at most `threads` threads (the caller's included)
    // while the process runs blocks on at most `limit` threads in all
    void (*run)(PoolJob *job, std::size_t threads, std::size_t limit) noexcept;
    PoolStats (*stats)(bool reset_peak) noexcept;
};

namespace pool_detail {

// true on a thread while it runs a block: a kernel called from a block
// runs its blocks inline
inline thread_local bool t_in_block = false;

// The job's blocks until none is left.  A pool thread (given `busy`, the
// count of threads running blocks) leaves between two blocks when that
// count exceeds the limit, taking itself off it: callers that came in
// since run their own blocks, and the threads in all stay at the limit.
// Returns whether it left so.
inline bool run_blocks(PoolJob &job, std::atomic<std::size_t> *busy = nullptr) noexcept {
    const bool outer = t_in_block;
    t_in_block = true;
    bool left = false;
    while (!job.stop.load(std::memory_order_relaxed)) {
        if (busy) {
            std::size_t v = busy->load(std::memory_order_relaxed);
            while (v > job.limit && !left) left = busy->compare_exchange_weak(v, v - 1);
            if (left) break;
        }
        const std::size_t b = job.next.fetch_add(1);
        if (b >= job.nblocks) break;
        if (!job.run(job.ctx, b)) job.stop.store(true);
    }
    t_in_block = outer;
    return left;
}

class Pool {
  public:
    explicit Pool(pid_t pid) : pid_(pid) {}
    const pid_t pid_;

    void run(PoolJob &job, std::size_t threads, std::size_t limit) noexcept {
        job.limit = limit;
        std::unique_lock<std::mutex> lk(m_);
        const std::size_t busy = ++busy_;
        std::size_t want = std::min(job.nblocks - 1, threads - 1);
        want = std::min(want, limit > busy ? limit - busy : 0);
        while (want > threads_ - committed_ && threads_ + 1 < limit && start_thread()) ++threads_;
        want = std::min(want, threads_ - committed_);
        if (want) {
            job.wanted = want;
            committed_ += want;
            busy_ += want;
            push(&job);
            for (std::size_t i = 0; i < want; ++i) work_cv_.notify_one();
        }
        peak_ = std::max(peak_, busy_.load());
        lk.unlock();
        run_blocks(job);
        lk.lock();
        if (job.claimed < job.wanted) {
            // helpers not yet come find nothing left: give them back
            remove(&job);
            const std::size_t unclaimed = job.wanted - job.claimed;
            committed_ -= unclaimed;
            busy_ -= unclaimed;
            job.wanted = job.claimed;
        }
        done_cv_.wait(lk, [&] { return job.finished == job.claimed; });
        --busy_;
    }

    PoolStats stats(bool reset_peak) noexcept {
        std::lock_guard<std::mutex> lk(m_);
        PoolStats s{threads_, busy_.load(), peak_};
        if (reset_peak) peak_ = s.busy;
        return s;
    }

  private:
    void worker() noexcept {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            work_cv_.wait(lk, [&] { return head_ != nullptr; });
            PoolJob *job = head_;
            if (++job->claimed == job->wanted) remove(job);
            lk.unlock();
            const bool left = run_blocks(*job, &busy_);
            lk.lock();
            ++job->finished;
            --committed_;
            if (!left) --busy_;
            if (job->finished == job->claimed) done_cv_.notify_all();
        }
    }

    // A pool thread, with every signal blocked so that signals go to the
    // interpreter's threads.  False when the system refuses one.
    bool start_thread() noexcept {
        sigset_t all, old;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
        bool ok = true;
        try {
            std::thread([this] { worker(); }).detach();
        } catch (...) {
            ok = false;
        }
        if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    void push(PoolJob *job) noexcept {
        job->queued_next = nullptr;
        if (tail_)
            tail_->queued_next = job;
        else
            head_ = job;
        tail_ = job;
    }

    void remove(PoolJob *job) noexcept {
        PoolJob *prev = nullptr;
        for (PoolJob *j = head_; j; prev = j, j = j->queued_next) {
            if (j != job) continue;
            (prev ? prev->queued_next : head_) = j->queued_next;
            if (tail_ == j) tail_ = prev;
            j->queued_next = nullptr;
            return;
        }
    }

    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    PoolJob *head_ = nullptr, *tail_ = nullptr;
    std::size_t threads_ = 0;    // pool threads started
    std::size_t committed_ = 0;  // pool threads promised to a job
    // threads running blocks, callers and helpers (changed under the lock,
    // but for a helper leaving its job)
    std::atomic<std::size_t> busy_{0};
    std::size_t peak_ = 0;
};

// This process's pool, made at first use.  It is never destroyed: its
// threads wait on it until the process ends.  After a fork the child's pool
// is a new one (the parent's threads are not in the child, and its lock may
// have been held by one of them), the parent's left as it was.
inline Pool *process_pool() noexcept {
    static std::atomic<Pool *> current{nullptr};
    Pool *p = current.load(std::memory_order_acquire);
    const pid_t pid = getpid();
    if (p && p->pid_ == pid) return p;
    Pool *fresh = new (std::nothrow) Pool(pid);
    if (!fresh) return nullptr;
    if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return p && p->pid_ == pid ? p : nullptr;
}

inline void api_run(PoolJob *job, std::size_t threads, std::size_t limit) noexcept {
    Pool *p = t_in_block || threads <= 1 || job->nblocks <= 1 ? nullptr : process_pool();
    if (p)
        p->run(*job, threads, limit);
    else
        run_blocks(*job);
}

inline PoolStats api_stats(bool reset_peak) noexcept {
    Pool *p = process_pool();
    return p ? p->stats(reset_peak) : PoolStats{0, 0, 0};
}

constexpr unsigned kApiVersion = 1;
inline const PoolApi own_api{sizeof(PoolApi), kApiVersion, &api_run, &api_stats};
inline std::atomic<const PoolApi *> attached{nullptr};

inline const PoolApi &api() noexcept {
    const PoolApi *a = attached.load(std::memory_order_acquire);
    return a ? *a : own_api;
}

}  // namespace pool_detail

// This module's pool table, for publishing to the modules loaded after it.
inline const PoolApi *own_pool_api() { return &pool_detail::own_api; }

// Use the pool behind `published` (another module's table) when it is one
// this module can call; returns whether it does.
inline bool attach_pool(const PoolApi *published) {
    if (!published || published->size != sizeof(PoolApi) ||
        published->version != pool_detail::kApiVersion)
        return false;
    pool_detail::attached.store(published, std::memory_order_release);
    return true;
}

// The process pool's counters (for tests).
inline PoolStats pool_stats(bool reset_peak = false) {
    return pool_detail::api().stats(reset_peak);
}

// fn(b) for every block b in [0, nblocks), on at most `threads` threads
// (the calling one among them); the first exception is rethrown once every
// thread has left the blocks.
template <typename F>
void parallel_blocks_on(std::size_t nblocks, std::size_t threads, F &&fn) {
    if (nblocks == 0) return;
    const std::size_t limit = max_threads();
    threads = std::min(threads, limit);
    if (nblocks == 1 || threads <= 1 || pool_detail::t_in_block) {
        for (std::size_t b = 0; b < nblocks; ++b) fn(b);
        return;
    }
    struct Ctx {
        std::remove_reference_t<F> *fn;
        std::exception_ptr err;
        std::atomic<bool> failed{false};
    } ctx{&fn, nullptr};
    PoolJob job;
    job.nblocks = nblocks;
    job.ctx = &ctx;
    job.run = [](void *c, std::size_t b) -> bool {
        auto &x = *static_cast<Ctx *>(c);
        try {
            (*x.fn)(b);
            return true;
        } catch (...) {
            if (!x.failed.exchange(true)) x.err = std::current_exception();
            return false;
        }
    };
    pool_detail::api().run(&job, threads, limit);
    if (ctx.err) std::rethrow_exception(ctx.err);
}

// fn(b) for every block b in [0, nblocks); the first exception is rethrown.
template <typename F>
void parallel_blocks(std::size_t nblocks, F &&fn) {
    parallel_blocks_on(nblocks, nblocks, fn);
}

// The same for blocks that together do about `work` element operations:
// one thread for every kMinWorkPerThread of it.
template <typename F>
void parallel_blocks(std::size_t nblocks, std::size_t work, F &&fn) {
    parallel_blocks_on(nblocks, std::max<std::size_t>(1, work / kMinWorkPerThread), fn);
}

}  // namespace tessaryn

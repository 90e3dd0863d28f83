"""Shared helpers for the benchmarks: time a callable and print ratios
against a baseline measured in the same run."""
import time


def best_of(fn, repeat=3):
    """Best wall time of `repeat` calls of fn()."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(name, ours, baseline, target=None, baseline_name="baseline"):
    """Print one line: times and the speed-up of ours over the baseline.

    target: the least speed-up wanted (e.g. 5.0), or a ratio ceiling when
    negative (e.g. -1.5 means ours may take at most 1.5x the baseline)."""
    ratio = baseline / ours if ours > 0 else float("inf")
    verdict = ""
    if target is not None:
        ok = ratio >= target if target > 0 else ours <= -target * baseline
        verdict = "  OK" if ok else "  MISSED"
        verdict += f" (target {'>= %.1fx' % target if target > 0 else '<= %.1fx of baseline time' % -target})"
    print(f"{name:<48} ours {ours*1e3:9.1f} ms  {baseline_name} {baseline*1e3:9.1f} ms  "
          f"speed-up {ratio:6.2f}x{verdict}", flush=True)
    return ratio

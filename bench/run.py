"""Run every benchmark in this folder: python3 bench/run.py [name ...]"""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
wanted = sys.argv[1:]
for path in sorted(here.glob("bench_*.py")):
    if wanted and not any(w in path.stem for w in wanted):
        continue
    print(f"== {path.stem}", flush=True)
    runpy.run_path(str(path), run_name="__main__")

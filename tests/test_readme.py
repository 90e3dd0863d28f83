"""The README's Quick start (a tree service from a CSV file) runs as written."""
import pathlib
import re
import shutil

import numpy as np
import pandas as pd
import pytest

from _support import run_python

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def quick_start():
    if not README.exists():
        pytest.skip("the README ships with the sources only")
    text = README.read_text()
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the Quick start holds one Python block"
    return blocks[0]


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_quick_start_runs_as_written(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 5))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(5)])
    frame["label"] = (X @ [2.0, -1.0, 0.5, 0.0, 1.0] + rng.normal(size=len(X)) > 0).astype(int)
    frame.to_csv(tmp_path / "rows.csv", index=False)
    code = quick_start() + (
        "\nimport os\nimport pandas as pd\n"
        "rows = pd.read_csv('rows.csv')\n"
        "y = rows.pop('label').to_numpy()\n"
        "print('score', model.score(rows.to_numpy(float), y))\n"
        "print('weights', coreset['w'].sum())\n"
        "print('plots', len([f for f in os.listdir('.') if f.endswith('.png')]))\n")
    r = run_python(f"import os; os.chdir({str(tmp_path)!r})\n" + code)
    assert r.returncode == 0, r.stderr[-3000:]
    out = dict(line.split(" ", 1) for line in r.stdout.splitlines()[-3:])
    assert float(out["score"]) > 0.85  # the model learned the labels
    assert float(out["weights"]) == pytest.approx(20_000, rel=0.2)
    assert out["plots"] == "1"
    assert "Completed chunk" not in r.stdout  # verbose = 0 keeps the build quiet

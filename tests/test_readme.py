"""Every Python example of the README runs as written, pasted into an empty
folder: each block on its own, in a new interpreter whose working directory
is a new empty folder.  It prints nothing on stderr (no warning, no progress
line) and leaves behind only what it makes on purpose (the Quick start's
"rows.csv" and its tree plot); no cache folder, no store file, nothing in
the temporary folder."""
import json
import pathlib
import re
import shutil

import pytest

from _support import run_python

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def examples():
    """(heading, n-th block under it, code) of every ```python block."""
    if not README.exists():
        return []
    out = []
    heading, count = "", 0
    for part in re.split(r"(^#+ [^\n]*$|^```python\n.*?^```$)", README.read_text(), flags=re.M | re.S):
        if part.startswith("#"):
            heading, count = part.lstrip("#").strip(), 0
        elif part.startswith("```python\n"):
            count += 1
            out.append((heading, count, part[len("```python\n"):-len("```")]))
    return out


EXAMPLES = examples()


def example(heading):
    found = [code for h, _, code in EXAMPLES if h == heading]
    if not found:
        pytest.skip("the README ships with the sources only")
    assert len(found) == 1, f"one Python block under {heading!r}"
    return found[0]


def run_in_empty_folder(code, tmp_path):
    """Run `code` in the empty folder tmp_path/"work", with its temporary
    files in tmp_path/"tmp"; returns the result and what is left in both."""
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    if "plot(" in code and shutil.which("dot") is None:
        pytest.skip("the tree plot needs Graphviz's dot")
    r = run_python(code, cwd=work, env={"TMPDIR": str(tmp)})
    assert r.returncode == 0, r.stderr[-3000:]
    left = sorted(p.name for p in work.iterdir())
    return r, left, sorted(p.name for p in tmp.iterdir())


def test_the_readme_has_the_examples_this_file_checks():
    if not README.exists():
        pytest.skip("the README ships with the sources only")
    headings = [h for h, _, _ in EXAMPLES]
    assert "Quick start" in headings and "One coreset, without a tree" in headings


@pytest.mark.parametrize("heading,number,code", EXAMPLES,
                         ids=[f"{h}-{n}".replace(" ", "_") for h, n, _ in EXAMPLES])
def test_every_example_runs_as_written_in_an_empty_folder(heading, number, code, tmp_path):
    r, left, tmp_left = run_in_empty_folder(code, tmp_path)
    assert r.stderr == ""  # no warning, traceback or progress line on stderr
    assert "Completed chunk" not in r.stdout  # verbose = 0 keeps the builds quiet
    assert tmp_left == []
    # only the files the example makes on purpose: no cache folder, no store
    assert [f for f in left if f != "rows.csv" and not f.endswith(".png")] == []


def test_quick_start_trains_a_model_on_the_weighted_coreset_and_plots_the_tree(tmp_path):
    code = example("Quick start") + (
        "\nimport json, os\n"
        "rows = pd.read_csv('rows.csv')\n"
        "y = rows.pop('label').to_numpy()\n"
        "print(json.dumps({'score': model.score(rows.to_numpy(float), y),\n"
        "                  'rows': len(y), 'weights': float(coreset['w'].sum())}))\n")
    r, left, _ = run_in_empty_folder(code, tmp_path)
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["rows"] == 20_000  # the example wrote its own CSV file
    assert out["score"] > 0.85  # the model learned the labels
    assert out["weights"] == pytest.approx(20_000, rel=0.2)
    assert len([f for f in left if f.endswith(".png")]) == 1
    assert "rows.csv" in left


def test_single_coreset_example_predicts_and_gives_the_coreset_in_the_frames_values(tmp_path):
    code = example("One coreset, without a tree") + (
        "\nimport json\n"
        "user = df.loc[ind].assign(weight=w)\n"
        "print(json.dumps({'accuracy': float((service.predict(df) == df['label']).mean()),\n"
        "                  'rows': len(user), 'weights': float(w.sum()),\n"
        "                  'colours': sorted(user['colour'].dropna().unique().tolist()),\n"
        "                  'missing': int(user['x'].isna().sum()),\n"
        "                  'labels': sorted(user['label'].unique().tolist())}))\n")
    r, _, _ = run_in_empty_folder(code, tmp_path)
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["accuracy"] > 0.9
    assert 0 < out["rows"] <= 200
    assert out["weights"] == pytest.approx(2_000, rel=0.2)
    # the user's own values: category names, missing values kept, text labels
    assert out["colours"] == ["green", "red"]
    assert out["missing"] > 0
    assert out["labels"] == ["no", "yes"]


def head_share_table():
    """{leaves: (lowest, highest) share of the size asked} from the README's
    table of what `get_coreset()` holds for each tree shape."""
    if not README.exists():
        return {}
    table = {}
    for line in README.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not re.fullmatch(r"[\d, ]+", cells[0]):
            continue
        leaves = [int(x) for x in cells[0].split(",")]
        spans = re.findall(r"(\d+)-(\d+)%", cells[2])
        assert len(spans) == len(leaves), line
        for n, (lo, hi) in zip(leaves, spans):
            table[n] = (int(lo) / 100, int(hi) / 100)
    return table


HEAD_SHARES = head_share_table()


@pytest.mark.parametrize("n_leaves", [1, 4, 5, 7, 12])
def test_the_head_coreset_holds_what_the_readme_says_for_its_tree_shape(n_leaves, tmp_path):
    if not README.exists():
        pytest.skip("the README ships with the sources only")
    assert n_leaves in HEAD_SHARES, "the README's table of head coreset sizes names every tree shape"
    import numpy as np

    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import Dataset, DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5

    chunk, size = 2_000, 200
    X = np.random.default_rng(n_leaves).normal(size=(n_leaves * chunk, 4))
    ind = np.arange(len(X))
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "s.h5")))
    dm.init_from_dataset(ind[:50], X[:50])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=chunk,
                       sample_params=CoresetSampleParams(coreset_size=size),
                       coreset_params={"random_state": 0})
    tree.build([Dataset(ind[i:i + chunk], X[i:i + chunk]) for i in range(0, len(X), chunk)])
    lo, hi = HEAD_SHARES[n_leaves]
    share = len(tree.get_coreset(level=0)["ind"]) / size
    # the README's figures come from larger chunks; a few points either way
    assert lo - 0.08 <= share <= hi + 0.08, (n_leaves, share)

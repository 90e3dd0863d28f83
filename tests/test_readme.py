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

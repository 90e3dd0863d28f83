"""What every service takes from the user and what it refuses: columns named
in the data parameters, targets with missing values, repeated index values,
the index values a later tree build takes as new rows, the warnings of a
capped coreset size, and operations a store cannot do."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaryn import (CoresetServiceKMeans, CoresetServiceLG, CoresetServiceLR, CoresetServiceRIVEX,
                      CoresetTreeServiceRIVEX, DataManagerSqlite, DMSchemaSqlite)


def frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 4)), columns=["a", "b", "c", "d"])
    df["label"] = (df["a"] + rng.normal(scale=0.5, size=n) > 0).astype(float)
    df.insert(0, "id", np.arange(n))
    return df


def tree_service(**kw):
    kw.setdefault("chunk_size", 200)
    kw.setdefault("data_params", {"target": {"name": "label"}})
    s = CoresetTreeServiceRIVEX(coreset_params={"random_state": 0}, **kw)
    s.data_manager.verbose = 0
    return s


SERVICES = {
    "tree": lambda dp: tree_service(data_params=dp),
    "LG": lambda dp: CoresetServiceLG(data_params=dp, coreset_size=60, coreset_params={"random_state": 0}),
    "RIVEX": lambda dp: CoresetServiceRIVEX(data_params=dp, coreset_size=60),
    "LR": lambda dp: CoresetServiceLR(data_params=dp, coreset_size=60),
}


# ------------------------------------------------------------ column names


@pytest.mark.parametrize("kind", list(SERVICES))
@pytest.mark.parametrize("features, properties", [
    (["a", "b"], ["c"]),
    (["a", {"name": "b"}], [{"name": "c"}]),  # names and dictionaries mixed
], ids=["names", "mixed"])
def test_columns_given_by_name_build_every_service(kind, features, properties):
    dp = {"features": features, "properties": properties, "target": {"name": "label"}}
    s = SERVICES[kind](dp).build_from_df(frame())
    names = [f.name for f in s.data_manager.data_params.features]
    assert names == ["a", "b"]
    assert [p.name for p in s.data_manager.data_params.properties] == ["c"]
    if kind == "tree":
        coreset = s.get_coreset()
        assert coreset["X"].shape[1] == 2 and coreset["props"].shape[1] == 1


# ------------------------------------------------------------ missing targets


@pytest.mark.parametrize("kind", list(SERVICES))
@pytest.mark.parametrize("bad", [np.nan, np.inf], ids=["nan", "inf"])
def test_a_missing_target_is_refused_naming_its_rows(kind, bad):
    df = frame()
    df.loc[[5, 17, 40], "label"] = bad
    s = SERVICES[kind]({"target": {"name": "label"}, "index": {"name": "id"}})
    with pytest.raises(ValueError, match=r"missing \(NaN\) or infinite in 3 rows \(index values 5, 17, 40\)"):
        s.build_from_df(df)


@pytest.mark.parametrize("kind", ["tree", "LG"])
def test_a_missing_target_of_an_array_build_is_refused(kind):
    df = frame()
    y = df["label"].to_numpy().copy()
    y[[3, 9]] = np.nan
    s = SERVICES[kind]({})
    with pytest.raises(ValueError, match=r"in 2 rows \(index values 3, 9\)"):
        s.build(df[["a", "b"]].to_numpy(), y)


def test_a_refused_target_leaves_the_tree_service_buildable():
    df = frame()
    bad = df.copy()
    bad.loc[450, "label"] = np.nan  # in the third chunk
    s = tree_service(data_params={"target": {"name": "label"}, "index": {"name": "id"}})
    with pytest.raises(ValueError, match="index values 450"):
        s.build_from_df(bad)
    s.build_from_df(df)
    assert sum(s.get_coreset()["n_represents"].values()) == len(df)


def test_an_unsupervised_service_takes_no_target_check():
    df = frame()
    df.loc[3, "label"] = np.nan
    s = CoresetServiceKMeans(coreset_size=50, coreset_params={"random_state": 0})
    s.build(df[["a", "b"]].to_numpy(), df["label"].to_numpy())
    assert len(s.get_coreset()[0]) > 0


# ------------------------------------------------------------ repeated index values


@pytest.mark.parametrize("kind", ["LG", "RIVEX", "LR"])
def test_a_single_coreset_build_refuses_repeated_index_values(kind):
    df = frame()
    s = SERVICES[kind]({"target": {"name": "label"}, "index": {"name": "id"}})
    with pytest.raises(ValueError, match=r"repeat index values: 600 index values \(0, 1, 2, 3, 4 and 595 more\)"):
        s.build_from_df([df, df])
    assert s.coreset is None


def test_a_single_coreset_build_refuses_a_repeat_within_one_array():
    df = frame()
    ind = np.arange(len(df))
    ind[10] = 3
    with pytest.raises(ValueError, match=r"1 index value \(3\)"):
        SERVICES["LG"]({}).build(df[["a", "b"]].to_numpy(), df["label"].to_numpy(), indices=ind)


# ------------------------------------------------------------ index values of later builds


def held_and_unsampled(s):
    """An index value a leaf sampled, one no leaf sampled, one of the buffer."""
    t = s.tree
    sampled = set(np.concatenate([np.asarray(leaf.indexes) for leaf in t.tree[0]]).tolist())
    buffer = set(np.asarray(t.buffer_node.indexes).tolist())
    leaf_rows = set(range(600)) - buffer
    return min(sampled), min(leaf_rows - sampled), min(buffer)


@pytest.mark.parametrize("which, refused", [
    ("unsampled", False),
    ("sampled", True),
    ("buffer", True),
])
def test_which_index_values_a_later_build_takes(which, refused):
    s = tree_service(data_params={"target": {"name": "label"}, "index": {"name": "id"}}, chunk_size=250)
    s.build_from_df(frame())
    value = dict(zip(["sampled", "unsampled", "buffer"], held_and_unsampled(s)))[which]
    again = frame(n=1, seed=1)
    again["id"] = value
    before = sum(s.get_coreset()["n_represents"].values())
    if refused:
        with pytest.raises(ValueError, match=re.escape(f"1 index value ({value})")):
            s.partial_build_from_df(again)
        assert sum(s.get_coreset()["n_represents"].values()) == before
    else:
        s.partial_build_from_df(again)  # taken as a new row: counted again
        assert sum(s.get_coreset()["n_represents"].values()) == before + 1


# ------------------------------------------------------------ capped coreset sizes


def capped(caught):
    return [str(w.message) for w in caught if "coreset_size is too big" in str(w.message)]


@pytest.mark.parametrize("build", [
    lambda s: s.build_from_df(frame(n=300)),            # all rows wait in the buffer node
    lambda s: s.partial_build_from_df(frame(n=1)),      # one row
], ids=["big-chunk", "one-row"])
def test_a_size_the_user_did_not_give_is_capped_without_a_word(build):
    s = tree_service(chunk_size=1_000_000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build(s)
        s.get_coreset()
    assert capped(caught) == []


def test_a_computed_size_stays_silent_after_a_save_and_load(tmp_path):
    s = tree_service()
    s.build_from_df(frame())
    loaded = CoresetTreeServiceRIVEX.load(s.save(str(tmp_path / "saves")))
    loaded.data_manager.verbose = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded.partial_build_from_df(frame(n=1, seed=1).assign(id=10_000))
    assert capped(caught) == []


def test_a_size_the_user_gave_is_told_with_the_node_it_applies_to():
    s = tree_service(chunk_size=1_000, data_tuning_params={"coreset_size": [900]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(frame(n=300))
    assert capped(caught) == ["Provided coreset_size is too big: 900. It will be capped to 180 for the "
                              "buffer node's 300 rows (a node samples at most 0.6 of its rows)"]


@pytest.mark.parametrize("chunk_size, given", [(1_000_000, None), (600, 360)], ids=["computed", "given"])
def test_the_fits_resampling_tells_only_of_a_size_the_user_gave(chunk_size, given):
    # The fit's samples are drawn for the rows the tree stands for (here
    # 500), at most 0.6 of them: both sizes are capped to 300.
    from tessaryn.services.coreset_tree._mixin import _fit_sample_size

    tuning = {} if given is None else {"data_tuning_params": {"coreset_size": [given]}}
    s = tree_service(chunk_size=chunk_size, **tuning)
    s.build_from_df(frame())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _fit_sample_size(s.tree, 500) == 300
    expected = ([f"Provided coreset_size is too big for the fit's resampling: {given}. Each sample the "
                 f"fit draws for the 500 rows the tree stands for will be capped to 300 (at most 0.6 "
                 f"of the rows)"] if given else [])
    assert capped(caught) == expected


# ------------------------------------------------------------ operations a store cannot do


def test_filter_out_samples_on_sqlite_says_what_to_use_instead(tmp_path):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db")))
    s = tree_service(data_manager=dm)
    s.build_from_df(frame())
    before = s.get_coreset()
    with pytest.raises(NotImplementedError, match="filter_out_samples is not supported on DataManagerSqlite.*"
                                                  "remove_samples.*DataManagerHDF5"):
        s.filter_out_samples(lambda ind, X, y, props: ind[:3])
    assert s.get_coreset()["n_represents"] == before["n_represents"]
    s.remove_samples(before["ind"][:3])  # the way it names works
    assert sum(s.get_coreset()["n_represents"].values()) < sum(before["n_represents"].values())

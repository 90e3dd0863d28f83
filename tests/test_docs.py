"""The examples in the docstrings of the user-facing classes run as written
(doctest), and each of those docstrings documents its parameters."""
import doctest
import os
import shutil

import pytest

import tessaryn

# Groups of docstrings that run one after the other in one namespace: a
# method's example continues from its class's.
GROUPS = {
    "package": lambda: [tessaryn],
    "CoresetTree": lambda: [tessaryn.CoresetTree, tessaryn.CoresetTree.build,
                            tessaryn.CoresetTree.partial_build, tessaryn.CoresetTree.get_coreset,
                            tessaryn.CoresetTree.plot],
    "CoresetKMeans": lambda: [tessaryn.CoresetKMeans],
    "CoresetPCA": lambda: [tessaryn.CoresetPCA],
    "CoresetUniform": lambda: [tessaryn.CoresetUniform],
    "CoresetSampleParams": lambda: [tessaryn.CoresetSampleParams],
    "DataManagerHDF5": lambda: [tessaryn.DataManagerHDF5],
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_docstring_examples_run(group, tmp_path, monkeypatch):
    objects = GROUPS[group]()
    if group == "CoresetTree" and shutil.which("dot") is None:
        pytest.skip("the plot needs Graphviz's dot")
    monkeypatch.chdir(tmp_path)
    globs = {}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    parser = doctest.DocTestParser()
    ran = 0
    for obj in objects:
        name = getattr(obj, "__qualname__", getattr(obj, "__name__", group))
        test = parser.get_doctest(obj.__doc__, globs, name, None, 0)
        test.globs = globs  # shared: later examples continue from earlier ones
        ran += len(test.examples)
        runner.run(test, clear_globs=False)
        assert test.examples, f"{name} has no example"
    result = runner.summarize(verbose=False)
    assert result.failed == 0 and ran


@pytest.mark.parametrize("obj", [
    "CoresetTree", "CoresetTree.build", "CoresetTree.partial_build", "CoresetTree.get_coreset",
    "CoresetTree.plot", "CoresetKMeans", "CoresetPCA", "CoresetUniform", "CoresetSampleParams",
    "DataManagerHDF5"])
def test_user_facing_docstrings_have_a_parameters_section(obj):
    value = tessaryn
    for part in obj.split("."):
        value = getattr(value, part)
    assert "Parameters\n" in value.__doc__ and "Examples\n" in value.__doc__


def test_help_of_the_tree_shows_parameters_and_no_binding_internals():
    import pydoc

    text = pydoc.render_doc(tessaryn.CoresetTree, renderer=pydoc.plaintext)
    assert "build(self, datasets=None)" in text and "datasets : iterable of Dataset" in text
    assert "pybind11" not in text


# ------------------------------------------------------------------ Parameters sections

def _documented_names(doc):
    """The parameter names a numpydoc docstring's Parameters section lists
    ("a : int", "a, b : str", "**kwargs")."""
    import re

    lines = (doc or "").expandtabs().splitlines()
    names, prev = set(), None
    for i, line in enumerate(lines[:-1]):
        if line.strip() != "Parameters" or set(lines[i + 1].strip()) != {"-"}:
            continue
        indent = len(line) - len(line.lstrip())
        for entry in lines[i + 2:]:
            if not entry.strip():
                continue
            depth = len(entry) - len(entry.lstrip())
            if depth < indent:
                break
            if depth > indent:
                continue  # a description
            if re.fullmatch(r"-+", entry.strip()):
                names.discard(prev)  # the heading of the next section
                break
            prev = entry.strip()
            head = entry.split(" : ", 1)[0]
            names.update(n.strip().lstrip("*") for n in head.split(","))
    return names


# Operations whose docstrings do not yet list their parameters: each is
# expected to fail until it does (strict, so a documented one must leave the
# list).
NOT_YET_DOCUMENTED = {
    "CoresetAnalytics.__init__",
    "CoresetAnalytics.clear",
    "CoresetAnalytics.compute_sensitivities",
    "CoresetAnalytics.from_dict",
    "CoresetAnalytics.get_cleaning_samples",
    "CoresetAnalytics.get_index_weights",
    "CoresetAnalytics.rebuild",
    "CoresetAnalytics.sample",
    "CoresetAnalytics.sensitivity",
    "CoresetAnalytics.set_state",
    "CoresetAnalytics.to_dict",
    "CoresetAnalytics.union",
    "CoresetKMeans.clear",
    "CoresetKMeans.compute_sensitivities",
    "CoresetKMeans.from_dict",
    "CoresetKMeans.get_cleaning_samples",
    "CoresetKMeans.get_index_weights",
    "CoresetKMeans.rebuild",
    "CoresetKMeans.sample",
    "CoresetKMeans.sensitivity",
    "CoresetKMeans.set_state",
    "CoresetKMeans.to_dict",
    "CoresetKMeans.union",
    "CoresetLG.__init__",
    "CoresetLG.clear",
    "CoresetLG.compute_sensitivities",
    "CoresetLG.from_dict",
    "CoresetLG.get_cleaning_samples",
    "CoresetLG.get_index_weights",
    "CoresetLG.rebuild",
    "CoresetLG.sensitivity",
    "CoresetLG.set_state",
    "CoresetLG.to_dict",
    "CoresetLG.union",
    "CoresetPCA.clear",
    "CoresetPCA.compute_sensitivities",
    "CoresetPCA.from_dict",
    "CoresetPCA.get_cleaning_samples",
    "CoresetPCA.get_index_weights",
    "CoresetPCA.rebuild",
    "CoresetPCA.sensitivity",
    "CoresetPCA.set_state",
    "CoresetPCA.to_dict",
    "CoresetPCA.union",
    "CoresetRIVEX.__init__",
    "CoresetRIVEX.clear",
    "CoresetRIVEX.compute_sensitivities",
    "CoresetRIVEX.from_dict",
    "CoresetRIVEX.get_cleaning_samples",
    "CoresetRIVEX.get_index_weights",
    "CoresetRIVEX.rebuild",
    "CoresetRIVEX.sensitivity",
    "CoresetRIVEX.set_state",
    "CoresetRIVEX.to_dict",
    "CoresetRIVEX.union",
    "CoresetReg.__init__",
    "CoresetReg.clear",
    "CoresetReg.compute_sensitivities",
    "CoresetReg.from_dict",
    "CoresetReg.get_cleaning_samples",
    "CoresetReg.get_index_weights",
    "CoresetReg.rebuild",
    "CoresetReg.sensitivity",
    "CoresetReg.set_state",
    "CoresetReg.to_dict",
    "CoresetReg.union",
    "CoresetSVD.__init__",
    "CoresetSVD.clear",
    "CoresetSVD.compute_sensitivities",
    "CoresetSVD.from_dict",
    "CoresetSVD.get_cleaning_samples",
    "CoresetSVD.get_index_weights",
    "CoresetSVD.rebuild",
    "CoresetSVD.sensitivity",
    "CoresetSVD.set_state",
    "CoresetSVD.to_dict",
    "CoresetSVD.union",
    "CoresetSampleParamsClassification.__init__",
    "CoresetServiceClassification.__init__",
    "CoresetServiceClassification.get_coreset",
    "CoresetServiceClassification.validate_cleaning_samples_arguments",
    "CoresetServiceKMeans.__init__",
    "CoresetServiceKMeans.validate_cleaning_samples_arguments",
    "CoresetServiceLG.__init__",
    "CoresetServiceLG.get_coreset",
    "CoresetServiceLG.validate_cleaning_samples_arguments",
    "CoresetServiceLR.__init__",
    "CoresetServiceLR.validate_cleaning_samples_arguments",
    "CoresetServicePCA.__init__",
    "CoresetServicePCA.validate_cleaning_samples_arguments",
    "CoresetServiceRIVEX.__init__",
    "CoresetServiceRIVEX.get_coreset",
    "CoresetServiceRIVEX.validate_cleaning_samples_arguments",
    "CoresetServiceSVD.__init__",
    "CoresetServiceSVD.validate_cleaning_samples_arguments",
    "CoresetTree.add_buffer_node",
    "CoresetTree.add_leaf",
    "CoresetTree.compute_seq_nodes",
    "CoresetTree.explain",
    "CoresetTree.filter_out_samples",
    "CoresetTree.finish_build",
    "CoresetTree.get_all_nodes_at_some_generalised_level",
    "CoresetTree.get_by_index",
    "CoresetTree.get_children",
    "CoresetTree.get_chunk_data_for_nodes",
    "CoresetTree.get_cleaning_samples",
    "CoresetTree.get_dirty_leaves",
    "CoresetTree.get_leaves",
    "CoresetTree.get_node_corresponding_leaves",
    "CoresetTree.get_random_sample_percentage",
    "CoresetTree.get_tree_data",
    "CoresetTree.get_tree_sum_build_indexes",
    "CoresetTree.rebuild_leaf",
    "CoresetTree.remove_nodes",
    "CoresetTree.remove_samples",
    "CoresetTree.safe_plot",
    "CoresetTree.set_seen_indication",
    "CoresetTree.update_dirty",
    "CoresetTree.update_features",
    "CoresetTree.update_targets",
    "CoresetTreeServiceAnalytics.get_coreset",
    "CoresetTreeServiceAnalytics.get_estimator",
    "CoresetTreeServiceAnalytics.save_estimator",
    "CoresetTreeServiceAnalytics.validate_cleaning_samples_arguments",
    "CoresetTreeServiceRIVEX.cross_validate",
    "CoresetTreeServiceRIVEX.fit",
    "CoresetTreeServiceRIVEX.grid_search",
    "CoresetTreeServiceRIVEX.holdout_validate",
    "CoresetTreeServiceRIVEX.seq_dependent_validate",
    "CoresetTreeServiceRIVEX.validate_cleaning_samples_arguments",
    "CoresetUniform.__init__",
    "CoresetUniform.clear",
    "CoresetUniform.compute_sensitivities",
    "CoresetUniform.from_dict",
    "CoresetUniform.get_cleaning_samples",
    "CoresetUniform.get_index_weights",
    "CoresetUniform.rebuild",
    "CoresetUniform.sample",
    "CoresetUniform.sensitivity",
    "CoresetUniform.set_state",
    "CoresetUniform.to_dict",
    "CoresetUniform.union",
    "CoresetUniformClassification.__init__",
    "CoresetUniformClassification.clear",
    "CoresetUniformClassification.compute_sensitivities",
    "CoresetUniformClassification.from_dict",
    "CoresetUniformClassification.get_cleaning_samples",
    "CoresetUniformClassification.get_index_weights",
    "CoresetUniformClassification.rebuild",
    "CoresetUniformClassification.sample",
    "CoresetUniformClassification.sensitivity",
    "CoresetUniformClassification.set_state",
    "CoresetUniformClassification.to_dict",
    "CoresetUniformClassification.union",
    "CoresetUniformRegression.__init__",
    "CoresetUniformRegression.clear",
    "CoresetUniformRegression.compute_sensitivities",
    "CoresetUniformRegression.from_dict",
    "CoresetUniformRegression.get_cleaning_samples",
    "CoresetUniformRegression.get_index_weights",
    "CoresetUniformRegression.rebuild",
    "CoresetUniformRegression.sample",
    "CoresetUniformRegression.sensitivity",
    "CoresetUniformRegression.set_state",
    "CoresetUniformRegression.to_dict",
    "CoresetUniformRegression.union",
    "DMSchemaHDF5.__init__",
    "DMSchemaHDF5.to_dict",
    "DMSchemaSql.__init__",
    "DMSchemaSql.to_dict",
    "DMSchemaSqlite.__init__",
    "DMSchemaSqlite.to_dict",
    "DataManagerHDF5.add",
    "DataManagerHDF5.array_encoding_config",
    "DataManagerHDF5.calc_features_indexes",
    "DataManagerHDF5.cat_encoding_config_with_categories",
    "DataManagerHDF5.compress_encoded_used_categories",
    "DataManagerHDF5.convert_encoded_data_to_user",
    "DataManagerHDF5.dataset_to_df",
    "DataManagerHDF5.decode_categorical_y",
    "DataManagerHDF5.df_to_dataset",
    "DataManagerHDF5.expand_encoded_used_categories",
    "DataManagerHDF5.gen_indices",
    "DataManagerHDF5.generate_data_params",
    "DataManagerHDF5.get_by_index",
    "DataManagerHDF5.get_by_nodes",
    "DataManagerHDF5.get_file_n_columns",
    "DataManagerHDF5.get_node_metadata",
    "DataManagerHDF5.get_node_statistics",
    "DataManagerHDF5.get_orig_by_index",
    "DataManagerHDF5.init_and_preprocess",
    "DataManagerHDF5.init_from_dataset",
    "DataManagerHDF5.load",
    "DataManagerHDF5.orig_to_df",
    "DataManagerHDF5.preprocess",
    "DataManagerHDF5.preprocess_dataset",
    "DataManagerHDF5.preprocess_df",
    "DataManagerHDF5.read_data",
    "DataManagerHDF5.read_file",
    "DataManagerHDF5.remove",
    "DataManagerHDF5.remove_nodes",
    "DataManagerHDF5.replace",
    "DataManagerHDF5.save",
    "DataManagerHDF5.save_selected_samples",
    "DataManagerHDF5.save_selected_samples_async",
    "DataManagerHDF5.set_cat_encoding_method",
    "DataManagerHDF5.set_working_directory",
    "DataManagerHDF5.split_datasets",
    "DataManagerMem.__init__",
    "DataManagerMem.array_encoding_config",
    "DataManagerMem.calc_features_indexes",
    "DataManagerMem.cat_encoding_config_with_categories",
    "DataManagerMem.compress_encoded_used_categories",
    "DataManagerMem.convert_encoded_data_to_user",
    "DataManagerMem.dataset_to_df",
    "DataManagerMem.decode_categorical_y",
    "DataManagerMem.df_to_dataset",
    "DataManagerMem.expand_encoded_used_categories",
    "DataManagerMem.gen_indices",
    "DataManagerMem.generate_data_params",
    "DataManagerMem.get_by_index",
    "DataManagerMem.get_by_nodes",
    "DataManagerMem.get_file_n_columns",
    "DataManagerMem.get_node_metadata",
    "DataManagerMem.get_node_statistics",
    "DataManagerMem.get_orig_by_index",
    "DataManagerMem.init_and_preprocess",
    "DataManagerMem.init_from_dataset",
    "DataManagerMem.load",
    "DataManagerMem.orig_to_df",
    "DataManagerMem.preprocess",
    "DataManagerMem.preprocess_dataset",
    "DataManagerMem.preprocess_df",
    "DataManagerMem.read_data",
    "DataManagerMem.read_file",
    "DataManagerMem.remove",
    "DataManagerMem.remove_nodes",
    "DataManagerMem.replace",
    "DataManagerMem.save",
    "DataManagerMem.save_selected_samples",
    "DataManagerMem.save_selected_samples_async",
    "DataManagerMem.set_cat_encoding_method",
    "DataManagerMem.set_working_directory",
    "DataManagerMem.split_datasets",
    "DataManagerSql.__init__",
    "DataManagerSql.add",
    "DataManagerSql.array_encoding_config",
    "DataManagerSql.calc_features_indexes",
    "DataManagerSql.cat_encoding_config_with_categories",
    "DataManagerSql.compress_encoded_used_categories",
    "DataManagerSql.convert_encoded_data_to_user",
    "DataManagerSql.create_table_from_df",
    "DataManagerSql.dataset_to_df",
    "DataManagerSql.decode_categorical_y",
    "DataManagerSql.df_to_dataset",
    "DataManagerSql.expand_encoded_used_categories",
    "DataManagerSql.gen_indices",
    "DataManagerSql.generate_data_params",
    "DataManagerSql.get_by_index",
    "DataManagerSql.get_by_nodes",
    "DataManagerSql.get_file_n_columns",
    "DataManagerSql.get_node_metadata",
    "DataManagerSql.get_node_statistics",
    "DataManagerSql.get_orig_by_index",
    "DataManagerSql.init_and_preprocess",
    "DataManagerSql.init_from_dataset",
    "DataManagerSql.load",
    "DataManagerSql.orig_to_df",
    "DataManagerSql.preprocess",
    "DataManagerSql.preprocess_dataset",
    "DataManagerSql.preprocess_df",
    "DataManagerSql.read_data",
    "DataManagerSql.read_file",
    "DataManagerSql.remove",
    "DataManagerSql.remove_nodes",
    "DataManagerSql.replace",
    "DataManagerSql.save",
    "DataManagerSql.save_selected_samples",
    "DataManagerSql.save_selected_samples_async",
    "DataManagerSql.set_cat_encoding_method",
    "DataManagerSql.set_working_directory",
    "DataManagerSql.split_datasets",
    "DataManagerSql.update_data",
    "DataManagerSqlite.__init__",
    "DataManagerSqlite.array_encoding_config",
    "DataManagerSqlite.calc_features_indexes",
    "DataManagerSqlite.cat_encoding_config_with_categories",
    "DataManagerSqlite.compress_encoded_used_categories",
    "DataManagerSqlite.convert_encoded_data_to_user",
    "DataManagerSqlite.dataset_to_df",
    "DataManagerSqlite.decode_categorical_y",
    "DataManagerSqlite.df_to_dataset",
    "DataManagerSqlite.exists",
    "DataManagerSqlite.expand_encoded_used_categories",
    "DataManagerSqlite.gen_indices",
    "DataManagerSqlite.generate_data_params",
    "DataManagerSqlite.get_by_index",
    "DataManagerSqlite.get_by_nodes",
    "DataManagerSqlite.get_file_n_columns",
    "DataManagerSqlite.get_node_metadata",
    "DataManagerSqlite.get_node_statistics",
    "DataManagerSqlite.get_orig_by_index",
    "DataManagerSqlite.init_and_preprocess",
    "DataManagerSqlite.init_from_dataset",
    "DataManagerSqlite.load",
    "DataManagerSqlite.orig_to_df",
    "DataManagerSqlite.preprocess",
    "DataManagerSqlite.preprocess_dataset",
    "DataManagerSqlite.preprocess_df",
    "DataManagerSqlite.read_data",
    "DataManagerSqlite.read_file",
    "DataManagerSqlite.remove",
    "DataManagerSqlite.remove_nodes",
    "DataManagerSqlite.replace",
    "DataManagerSqlite.save",
    "DataManagerSqlite.save_selected_samples",
    "DataManagerSqlite.save_selected_samples_async",
    "DataManagerSqlite.set_cat_encoding_method",
    "DataManagerSqlite.set_working_directory",
    "DataManagerSqlite.split_datasets",
    "TreeOptimizedFor.check",
}


def _public_operations():
    import inspect

    for name in tessaryn.__all__:
        cls = getattr(tessaryn, name)
        if not inspect.isclass(cls):
            continue
        members = ["__init__"] + [m for m in dir(cls) if not m.startswith("_")]
        for member in members:
            owner = next((c for c in cls.__mro__ if member in vars(c)), None)
            if owner is None or owner.__module__ == "builtins":
                continue  # object's initialiser, tuple's count, ...
            raw = inspect.getattr_static(cls, member)
            value = getattr(cls, member)
            if isinstance(raw, property) or inspect.isclass(value) or not callable(value):
                continue
            marks = [pytest.mark.xfail(strict=True, reason="parameters not documented yet")] \
                if f"{name}.{member}" in NOT_YET_DOCUMENTED else []
            yield pytest.param(cls, member, id=f"{name}.{member}", marks=marks)


@pytest.mark.parametrize("cls, member", list(_public_operations()))
def test_public_operations_document_each_parameter(cls, member):
    import inspect

    func = getattr(cls, member)
    try:
        params = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        pytest.skip("no signature")
    wanted = [p.name for p in params
              if p.name not in ("self", "cls") and not p.name.startswith("_")
              and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    doc = func.__doc__ or ""
    if member == "__init__":
        # numpydoc documents the constructor in the class docstring
        doc = (cls.__doc__ or "") + "\n" + doc
    assert doc.strip(), f"{cls.__name__}.{member} has no docstring"
    if not wanted:
        return
    missing = [p for p in wanted if p not in _documented_names(doc)]
    assert not missing, f"{cls.__name__}.{member}: Parameters section lacks {missing}"

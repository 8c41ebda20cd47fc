"""VelloxModel.save_model and VelloxModel.load_model: arguments, refusals,
reader errors, atomic replacement, and files written by hand.

Hand-written files are built from the record's field list
(src/model/model_fields.def): every field at its type's zero value, with a
small trained-looking model (two rows of bins, one three-node tree) on top.
Written with compact separators in declaration order they are exactly the
bytes save_model writes for the same record."""

import faulthandler
import json
import os
import random
import pathlib
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import vellox

VelloxModel = vellox.VelloxModel

REPO = pathlib.Path(__file__).resolve().parents[2]
NO_FEATURE = 4294967295
NO_VIRTUAL = 18446744073709551615


def record_fields():
    """(C++ type, name) of each model field, in declaration order."""
    text = (REPO / "src" / "model" / "model_fields.def").read_text()
    fields = re.findall(r"^VX_FIELD\(\w+, ([^,]+), (\w+),", text, re.MULTILINE)
    assert len(fields) == 230
    return fields


def zero_value(ctype):
    if ctype in ("uint64_t", "uint8_t"):
        return 0
    if ctype == "double":
        return 0.0
    if ctype == "bool":
        return False
    if ctype == "std::string":
        return ""
    if ctype == "VerticalPrior":
        return {"mean": 0.0, "edges": [], "effects": []}
    if ctype.startswith("std::optional"):
        return None
    assert ctype.startswith("std::vector"), ctype
    return []


def bins_record():
    """Two rows of one numeric feature with edges 0.5 and 1.5."""
    return {
        "bin_indices": [0, 1],
        "bin_edges": [[0.5, 1.5]],
        "n_features": 1,
        "n_rows": 2,
        "is_categorical": [False],
        "feature_has_missing": [False],
        "feature_non_missing_count": [2],
        "non_missing_offsets": [0, 0],
        "non_missing_row_indices": [],
        "non_missing_bin_values": [],
        "cll_hash_bins": [0, 1],
        "cll_is_categorical": [False],
        "cll_n_bins": [0],
        "n_raw_features": 1,
        "virtual_first_id": NO_VIRTUAL,
        "virtual_defs": [],
        "split_pessimism": 0.0,
        "cat_prototype_bins": 0,
        "cat_audit_strength": 0.0,
        "split_contrast_penalty": 0.0,
        "signal_gate": 0.0,
    }


def tree_record(left=-1.0, right=2.0):
    """Root split on feature 0 at bin 0, two leaves."""
    n = 3
    return {
        "split_features": [0, NO_FEATURE, NO_FEATURE],
        "split_bins": [0, 0, 0],
        "values": [0.5, left, right],
        "left_children": [1, 0, 0],
        "right_children": [2, 0, 0],
        "missing_goes_left": [True, False, False],
        "is_oblique_split": [False] * n,
        "is_cat_split": [False] * n,
        "cat_left_masks": [[] for _ in range(n)],
        "oblique_features": [NO_FEATURE] * (2 * n),
        "oblique_weights": [0.0] * (2 * n),
        "oblique_thresholds": [0.0] * n,
        "cat_lookups": [None] * n,
        "ramp_slopes": [],
        "ramp_features": [],
        "ramp_k": 0,
        "leaf_pair_slopes": [],
        "leaf_pair_features": [],
        "quad_slopes": [],
        "quad_pairs": [],
        "quad_n_interactions": 0,
        "node_h_sum": [2.0, 1.0, 1.0],
        "node_count": [2, 1, 1],
        "cat_pair_feat2": [NO_FEATURE] * n,
        "cat_pair_bucket_map_a": [[] for _ in range(n)],
        "cat_pair_bucket_map_b": [[] for _ in range(n)],
        "cat_pair_cell_mask": [0] * n,
        "cat_pair_k_buckets": [0] * n,
    }


def model_record(**overrides):
    rec = {name: zero_value(ctype) for ctype, name in record_fields()}
    rec.update(
        task="regression",
        learning_rate=1.0,
        trees=[tree_record()],
        dart_tree_weights=[1.0],
        binned=bins_record(),
        n_features=1,
    )
    for key, value in overrides.items():
        assert key in rec, key
        rec[key] = value
    return rec


def dumps(value):
    return json.dumps(value, separators=(",", ":"), allow_nan=False)


def snapshot_text(model=None, version=1):
    model = model_record() if model is None else model
    return '{"format_version":' + str(version) + ',"model":' + dumps(model) + "}"


@pytest.fixture
def write(tmp_path):
    """write(text, name="m.json") -> path (str) of a file holding text."""

    def _write(text, name="m.json"):
        p = tmp_path / name
        p.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(p)

    return _write


@pytest.fixture
def trained(write):
    """A loaded hand-written model and the exact text of its file."""
    text = snapshot_text()
    return VelloxModel.load_model(write(text, "hand.json")), text


def entries(directory):
    return sorted(os.listdir(directory))


def outcome(call):
    """A call's result as comparable bytes, or its exception type and text."""
    try:
        value = call()
    except Exception as e:  # an InternalFault (BaseException) is never expected
        return (type(e).__name__, str(e))
    return np.asarray(value, dtype=np.float64).tobytes()


def every_prediction(model, x):
    """The answers of every predict method of a model for rows x."""
    n = model.n_trees()
    rows = x.shape[0]
    per_row = max(model.n_classes(), 1) if model.task_name() == "multiclass" else 1
    init = np.linspace(-1.0, 1.0, rows * per_row)
    calls = {
        "predict": lambda: model.predict(x),
        "predict_init": lambda: model.predict(x, init),
        "predict_truncated": lambda: model.predict_truncated(x, max(n // 2, 1)),
        "predict_checkpoints": lambda: model.predict_checkpoints(x, [1, max(n // 2, 1), n]),
        "predict_pruned": lambda: model.predict_pruned(x, 0.05),
        "predict_with_tree_mask": lambda: model.predict_with_tree_mask(x, [k % 2 for k in range(n)]),
        "leaf_indices": lambda: model.leaf_indices(x),
        "tree_weights": model.tree_weights,
        "tree_info": lambda: [v for pair in model.tree_info() for v in pair],
    }
    return {name: outcome(call) for name, call in calls.items()}


class TestArguments:
    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda: VelloxModel().save_model(),
             "VelloxModel.save_model() missing 1 required positional argument: 'path'"),
            (lambda: VelloxModel.load_model(),
             "VelloxModel.load_model() missing 1 required positional argument: 'path'"),
            (lambda: VelloxModel.load_model("a", "b"),
             "VelloxModel.load_model() takes 1 positional arguments but 2 were given"),
            (lambda: VelloxModel().save_model("a", "b"),
             "VelloxModel.save_model() takes 1 positional arguments but 2 were given"),
            (lambda: VelloxModel.load_model(file="a"),
             "VelloxModel.load_model() got an unexpected keyword argument 'file'"),
            (lambda: VelloxModel().save_model("a", path="b"),
             "VelloxModel.save_model() got multiple values for argument 'path'"),
        ],
    )
    def test_binding_errors(self, call, message):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "value,shown",
        [(5, "'int' object"), (None, "'None'"), (b"m.json", "'bytes' object"),
         (pathlib.Path("m.json"), "'PosixPath' object")],
    )
    @pytest.mark.parametrize("method", ["save_model", "load_model"])
    def test_path_must_be_str(self, method, value, shown):
        call = getattr(VelloxModel(), method)
        with pytest.raises(TypeError) as e:
            call(value)
        assert str(e.value) == f"argument 'path': {shown} is not an instance of 'str'"
        assert type(e.value.__cause__) is TypeError

    def test_keyword_path_and_str_subclass(self, trained, tmp_path):
        model, text = trained

        class Name(str):
            pass

        p = Name(tmp_path / "kw.json")
        assert model.save_model(path=p) is None
        assert pathlib.Path(p).read_text() == text
        again = tmp_path / "again.json"
        VelloxModel.load_model(path=p).save_model(str(again))
        assert again.read_text() == text

    def test_load_model_is_static(self, write):
        path = write(snapshot_text())
        from_class = VelloxModel.load_model(path)
        from_instance = VelloxModel(max_depth=3).load_model(path)
        assert type(from_class) is VelloxModel and type(from_instance) is VelloxModel
        assert from_class is not from_instance
        assert type(VelloxModel.__dict__["load_model"]).__name__ == "staticmethod"


class TestBorrows:
    """The probe's copy of the model type carries the same methods and can
    hold a borrow of a model while Python code runs."""

    def test_save_takes_a_shared_borrow(self, probe, tmp_path):
        path = str(tmp_path / "m.json")
        m = probe.new_model()
        with pytest.raises(RuntimeError) as e:
            m.probe_exclusive(lambda: m.save_model(path))
        assert str(e.value) == "Already mutably borrowed"
        # Under a shared borrow it runs (and refuses the untrained model).
        with pytest.raises(RuntimeError) as e:
            m.probe_shared(lambda: m.save_model(path))
        assert str(e.value) == "Model not trained yet. Call fit() before save_model()."
        assert entries(tmp_path) == []

    def test_saving_a_held_model_and_loading_borrow_nothing_exclusively(self, probe, write, tmp_path):
        text = snapshot_text()
        src = write(text, "hand.json")
        holder = probe.new_model()
        loaded = holder.probe_exclusive(lambda: type(holder).load_model(src))
        assert type(loaded) is type(holder)
        out = tmp_path / "out.json"
        assert loaded.probe_shared(lambda: loaded.save_model(str(out))) is None
        assert out.read_text() == text
        # Borrows were given back on every path.
        assert holder.probe_exclusive() is None and loaded.probe_exclusive() is None


class TestNotTrained:
    def test_untrained_model_is_refused_and_nothing_is_written(self, tmp_path):
        path = tmp_path / "m.json"
        with pytest.raises(RuntimeError) as e:
            VelloxModel().save_model(str(path))
        assert str(e.value) == "Model not trained yet. Call fit() before save_model()."
        assert entries(tmp_path) == []

    def test_bins_without_trees_are_refused(self, write, tmp_path):
        model = VelloxModel.load_model(write(snapshot_text(model_record(trees=[], dart_tree_weights=[]))))
        out = tmp_path / "out.json"
        with pytest.raises(RuntimeError) as e:
            model.save_model(str(out))
        assert str(e.value) == "Model not trained yet. Call fit() before save_model()."
        assert not out.exists()

    def test_trees_without_bins_are_refused(self, write, tmp_path):
        model = VelloxModel.load_model(write(snapshot_text(model_record(binned=None))))
        with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
            model.save_model(str(tmp_path / "out.json"))


class TestHandWrittenFiles:
    def test_save_gives_back_the_loaded_bytes(self, trained, tmp_path):
        model, text = trained
        out = tmp_path / "again.json"
        model.save_model(str(out))
        assert out.read_text() == text
        assert text.startswith('{"format_version":1,"model":{') and text.endswith("}}")
        # Saving changes nothing: a second save gives the same bytes.
        model.save_model(str(out))
        assert out.read_text() == text

    def test_loaded_model_predicts(self, trained, tmp_path):
        model, _ = trained
        x = np.array([[0.2], [1.0], [np.nan], [5.0], [0.5]])
        assert model.predict(x).tolist() == [-1.0, 2.0, -1.0, 2.0, -1.0]
        assert model.leaf_indices(x) == [1, 2, 1, 2, 1]
        out = tmp_path / "again.json"
        model.save_model(str(out))
        again = VelloxModel.load_model(str(out))
        assert every_prediction(again, x) == every_prediction(model, x)

    @pytest.mark.parametrize(
        "variant",
        [
            "keys_reordered_and_unknown_key",
            "array_envelope",
            "array_model",
            "whitespace_around",
            "optional_keys_left_out",
        ],
    )
    def test_accepted_forms_load_to_the_same_model(self, variant, write, tmp_path):
        rec = model_record()
        if variant == "keys_reordered_and_unknown_key":
            text = '{"comment":{"x":[1,2,{"y":null}]},"model":' + dumps(rec) + ',"format_version":1}'
        elif variant == "array_envelope":
            text = "[1," + dumps(rec) + "]"
        elif variant == "array_model":
            fields = [rec[name] for _, name in record_fields()]
            text = '{"format_version":1,"model":' + dumps(fields) + "}"
        elif variant == "whitespace_around":
            text = " \r\n\t" + json.dumps({"format_version": 1, "model": rec}, indent=2) + "\n  \n"
        else:
            # Keys the reader may miss load as zero values (and signal_gate as 0.0).
            reduced = dict(rec)
            for key in ("vertical_init", "vertical_init_cycles", "vertical_prior"):
                assert reduced[key] in (False, 0, {"mean": 0.0, "edges": [], "effects": []})
                del reduced[key]
            bins = dict(reduced["binned"])
            del bins["signal_gate"]
            reduced["binned"] = bins
            text = '{"format_version":1,"model":' + dumps(reduced) + "}"
        model = VelloxModel.load_model(write(text))
        out = tmp_path / "canonical.json"
        model.save_model(str(out))
        assert out.read_text() == snapshot_text(rec)

    @pytest.mark.parametrize(
        "text,message",
        [
            ("", "EOF while parsing a value at line 1 column 0"),
            ("   \n", "EOF while parsing a value at line 2 column 0"),
            ('{"format_version":1}', "missing field `model` at line 1 column 19"),
            ('{"x":1}', "missing field `format_version` at line 1 column 6"),
            ("[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 2"),
            ("01", "invalid number at line 1 column 2"),
            ("true", "invalid type: boolean `true`, expected struct ModelSnapshot at line 1 column 4"),
            ('{"format_version":1,"format_version":1}', "duplicate field `format_version` at line 1 column 36"),
            ('{"format_version":1,"model":[0.5]', "invalid type: floating point `0.5`, expected usize at line 1 column 32"),
            ('{"format_version":1,"model":{"max_depth":6', "EOF while parsing an object at line 1 column 42"),
            ('{"format_version":1,"model":{"max_depth":-1}}', "invalid value: integer `-1`, expected usize at line 1 column 43"),
        ],
    )
    def test_reader_errors_name_path_line_and_column(self, text, message, write):
        path = write(text)
        with pytest.raises(RuntimeError) as e:
            VelloxModel.load_model(path)
        assert type(e.value) is RuntimeError
        assert str(e.value) == f"deserialize model '{path}': {message}"

    def test_reader_errors_in_full_documents(self, write):
        good = snapshot_text()
        cases = [
            # A truncated file ends inside the bins.
            (good[: good.index('"bin_edges"') + 5], "EOF while parsing a string"),
            (good + "x", "trailing characters"),
            (good + "}", "trailing characters"),
            ("[1," + dumps(model_record()) + ",2]", "trailing characters"),
            (good.replace('"format_version":1', '"format_version":1.0'),
             "invalid type: floating point `1.0`, expected u32 at line 1 column 21"),
            (good.replace('"base_score":0.0', '"base_score":null'),
             "invalid type: null, expected f64 at line 1 column "
             + str(good.index('"base_score":') + len('"base_score":null'))),
            (good.replace('"task":"regression"', '"task":7'),
             "invalid type: integer `7`, expected a string"),
            (good.replace('"n_rows":2', '"n_rows":2.5'), "invalid type: floating point `2.5`, expected usize"),
            (good.replace('"split_bins":[0,0,0]', '"split_bins":[0,70000,0]'),
             "invalid value: integer `70000`, expected u16"),
        ]
        for text, message in cases:
            path = write(text)
            with pytest.raises(RuntimeError) as e:
                VelloxModel.load_model(path)
            assert str(e.value).startswith(f"deserialize model '{path}': {message}"), (text[-60:], str(e.value))
            assert re.search(r" at line 1 column \d+$", str(e.value)), str(e.value)

    @pytest.mark.parametrize("version", [0, 2, 4294967295])
    def test_unsupported_version(self, version, write):
        with pytest.raises(RuntimeError) as e:
            VelloxModel.load_model(write(snapshot_text(version=version)))
        assert str(e.value) == f"unsupported model format version {version} (expected 1)"

    def test_version_is_checked_after_the_whole_document(self, write):
        with pytest.raises(RuntimeError) as e:
            VelloxModel.load_model(write('{"format_version":2,"model":{}}'))
        assert "missing field `max_depth`" in str(e.value)
        with pytest.raises(RuntimeError) as e:
            VelloxModel.load_model(write(snapshot_text(version=2) + "x"))
        assert "trailing characters" in str(e.value)

    @pytest.mark.parametrize(
        "change,problem",
        [
            (dict(tree=dict(left_children=[5, 0, 0])),
             "tree 0: node 0: left child 5 is not after its parent inside the tree"),
            (dict(tree=dict(right_children=[0, 0, 0])),
             "tree 0: node 0: right child 0 is not after its parent inside the tree"),
            (dict(tree=dict(values=[0.5, 1.0])), "tree 0: values has 2 entries, expected 3"),
            (dict(tree=dict(split_features=[3, NO_FEATURE, NO_FEATURE])),
             "tree 0: node 0: split feature 3 is outside 1 features"),
            (dict(bins=dict(bin_indices=[0, 9])), "bins: bin 9 of feature 0 is beyond its 2 edges"),
            (dict(bins=dict(n_rows=3)), "bins: bin_indices has 2 entries, expected 3"),
            (dict(model=dict(task="multiclass", n_classes=0)), "multiclass model with 0 classes"),
        ],
    )
    def test_structure_is_checked_before_a_model_is_returned(self, change, problem, write):
        tree = tree_record()
        tree.update(change.get("tree", {}))
        bins = bins_record()
        bins.update(change.get("bins", {}))
        rec = model_record(trees=[tree], binned=bins, **change.get("model", {}))
        path = write(snapshot_text(rec))
        with pytest.raises(RuntimeError) as e:
            VelloxModel.load_model(path)
        assert str(e.value) == f"deserialize model '{path}': {problem}"


class TestFileSystem:
    def test_missing_file(self, tmp_path):
        path = str(tmp_path / "absent.json")
        with pytest.raises(OSError) as e:
            VelloxModel.load_model(path)
        assert type(e.value) is OSError
        assert str(e.value) == f"read model '{path}': No such file or directory (os error 2)"

    def test_directory_cannot_be_read(self, tmp_path):
        with pytest.raises(OSError) as e:
            VelloxModel.load_model(str(tmp_path))
        assert str(e.value) == f"read model '{tmp_path}': Is a directory (os error 21)"

    def test_nul_byte_in_path(self, trained, tmp_path):
        model, _ = trained
        bad = str(tmp_path / "m\0.json")
        with pytest.raises(OSError) as e:
            VelloxModel.load_model(bad)
        assert str(e.value).startswith("read model '")
        assert str(e.value).endswith("': file name contained an unexpected NUL byte")
        with pytest.raises(OSError) as e:
            model.save_model(bad)
        assert str(e.value).startswith("write model '")
        assert str(e.value).endswith("': file name contained an unexpected NUL byte")
        assert entries(tmp_path) == ["hand.json"]

    def test_save_into_missing_directory(self, trained, tmp_path):
        model, _ = trained
        path = str(tmp_path / "no" / "m.json")
        with pytest.raises(OSError) as e:
            model.save_model(path)
        assert str(e.value) == f"write model '{path}': No such file or directory (os error 2)"

    def test_save_over_a_directory_keeps_it_and_leaves_no_temporary(self, trained, tmp_path):
        model, _ = trained
        target = tmp_path / "d"
        target.mkdir()
        (target / "inside").write_text("kept")
        with pytest.raises(OSError) as e:
            model.save_model(str(target))
        assert str(e.value).startswith(f"write model '{target}': ")
        assert str(e.value).endswith(")")
        assert (target / "inside").read_text() == "kept"
        assert entries(tmp_path) == ["d", "hand.json"]

    @pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
    def test_save_into_read_only_directory_keeps_the_old_file(self, trained, tmp_path):
        model, text = trained
        d = tmp_path / "ro"
        d.mkdir()
        old = d / "m.json"
        old.write_text("old contents")
        d.chmod(0o500)
        try:
            with pytest.raises(OSError) as e:
                model.save_model(str(old))
            assert "Permission denied (os error 13)" in str(e.value)
        finally:
            d.chmod(0o700)
        assert old.read_text() == "old contents"
        assert entries(d) == ["m.json"]

    def test_write_failure_midway_keeps_the_old_file(self, tmp_path):
        # A file size limit makes the write fail part way through the new
        # file (EFBIG); the previous file must survive untouched.
        src = tmp_path / "hand.json"
        src.write_text(snapshot_text())
        target = tmp_path / "m.json"
        target.write_text("old contents")
        script = f"""
import resource, signal, vellox
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
model = vellox.VelloxModel.load_model({str(src)!r})
resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
try:
    model.save_model({str(target)!r})
except OSError as e:
    print(e)
"""
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == f"write model '{target}': File too large (os error 27)"
        assert target.read_text() == "old contents"
        assert entries(tmp_path) == ["hand.json", "m.json"]

    def test_save_replaces_the_file_and_keeps_its_permissions(self, trained, tmp_path):
        model, text = trained
        target = tmp_path / "m.json"
        target.write_text("x" * 100000)
        target.chmod(0o640)
        model.save_model(str(target))
        assert target.read_text() == text
        assert target.stat().st_mode & 0o777 == 0o640
        assert entries(tmp_path) == ["hand.json", "m.json"]

    def test_save_through_a_symbolic_link_replaces_the_linked_file(self, trained, tmp_path):
        model, text = trained
        real = tmp_path / "real.json"
        real.write_text("old")
        link = tmp_path / "link.json"
        link.symlink_to(real)
        model.save_model(str(link))
        assert link.is_symlink()
        assert real.read_text() == text

    def test_relative_path(self, trained, tmp_path, monkeypatch):
        model, text = trained
        monkeypatch.chdir(tmp_path)
        model.save_model("rel.json")
        assert (tmp_path / "rel.json").read_text() == text
        VelloxModel.load_model("rel.json").save_model("rel2.json")
        assert (tmp_path / "rel2.json").read_text() == text

    def test_concurrent_saves_of_one_model(self, trained, tmp_path):
        # Saves take shared borrows and run side by side; the target always
        # holds one complete file.
        model, text = trained
        target = str(tmp_path / "m.json")
        errors = []

        def save(k):
            try:
                for _ in range(20):
                    model.save_model(target if k % 2 else str(tmp_path / f"own{k}.json"))
            except BaseException as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=save, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert pathlib.Path(target).read_text() == text
        for k in (0, 2, 4):
            assert (tmp_path / f"own{k}.json").read_text() == text
        assert sorted(entries(tmp_path)) == sorted(["hand.json", "m.json", "own0.json", "own2.json", "own4.json"])


class TestNonFinite:
    def test_non_finite_setting_makes_a_model_that_is_not_saved(self, trained, tmp_path):
        # A prediction setting written after the fit keeps NaN as given, but
        # NaN has no form in a saved file.
        _, text = trained
        target = tmp_path / "m.json"
        target.write_text(text)
        model = VelloxModel()
        x, y = task_data("regression", 100, seed=5)
        model.fit(x, y, 3)
        model.set_soft_predict_bandwidth(np.nan)
        with pytest.raises(RuntimeError) as e:
            model.save_model(str(target))
        assert type(e.value) is RuntimeError
        assert str(e.value) == "serialize model: non-finite value in field `soft_predict_bandwidth`"
        assert target.read_text() == text
        fresh = tmp_path / "fresh.json"
        with pytest.raises(RuntimeError):
            model.save_model(str(fresh))
        assert not fresh.exists()
        assert entries(tmp_path) == ["hand.json", "m.json"]


# ---- damaged files -------------------------------------------------------

NUMBER = re.compile(rb"-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?")
ODD_VALUES = [b"0", b"1", b"2", b"-1", b"3.5", b"-0.0", b"1e308", b"1e39", b"255", b"65534", b"65535",
              b"4294967294", b"4294967295", b"18446744073709551615", b"18446744073709551616",
              b"1e-320", b"null", b"true", b'"multiclass"', b"[]", b"{}"]
FLIP_BYTES = b'{}[],:"0123456789-.eE ntf\\'


def damaged(data, rng):
    """One damaged copy of a saved file and the kind of damage."""
    kind = rng.choice(["truncate", "flip", "value", "swap", "drop", "dup"])
    numbers = [m.span() for m in NUMBER.finditer(data)]
    if kind == "truncate":
        k = rng.randrange(len(data))
        return kind, data[:k]
    if kind == "flip":
        k = rng.randrange(len(data))
        b = rng.randrange(256) if rng.random() < 0.3 else rng.choice(FLIP_BYTES)
        return kind, data[:k] + bytes([b]) + data[k + 1:]
    a0, a1 = rng.choice(numbers)
    if kind == "value":
        v = rng.choice(ODD_VALUES) if rng.random() < 0.7 else data[slice(*rng.choice(numbers))]
        return kind, data[:a0] + v + data[a1:]
    if kind == "swap":
        b0, b1 = rng.choice(numbers)
        if b0 < a0:
            a0, a1, b0, b1 = b0, b1, a0, a1
        if b0 < a1:
            return kind, data
        return kind, data[:a0] + data[b0:b1] + data[a1:b0] + data[a0:a1] + data[b1:]
    # drop or duplicate one list element (a number that a comma follows)
    while data[a1:a1 + 1] != b"," and len(numbers) > 1:
        a0, a1 = rng.choice(numbers)
    if kind == "drop":
        return kind, data[:a0] + data[a1 + 1:]
    return kind, data[:a1 + 1] + data[a0:a1 + 1] + data[a1 + 1:]


FITTED_ON = re.compile(r"but the model was fitted on (\d+)$")


def exercise(model, x):
    """Predicts with every method on rows of the width the model expects."""
    try:
        model.predict(x)
    except ValueError as e:
        m = FITTED_ON.search(str(e))
        if m and int(m.group(1)) <= 4096:
            x = np.resize(x, (x.shape[0], int(m.group(1))))
    except Exception:
        pass
    return every_prediction(model, x)


def fuzz_file(data, path, tmp_path, n_cases, seed):
    """Loads n_cases damaged copies of data: each must fail with a Python
    exception or give a model that predicts, saves and loads again."""
    rng = random.Random(seed)
    x = np.random.default_rng(seed).normal(size=(12, 1))
    x[::5] = np.nan
    resaved = str(tmp_path / "resaved.json")
    kinds = {}
    faulthandler.dump_traceback_later(600, exit=True)  # a hang ends the run with a trace
    try:
        for case in range(n_cases):
            kind, text = damaged(data, rng)
            with open(path, "wb") as f:
                f.write(text)
            try:
                model = VelloxModel.load_model(path)
            except (RuntimeError, OSError) as e:
                assert str(e), (case, kind)
                kinds[kind, "refused"] = kinds.get((kind, "refused"), 0) + 1
                continue
            kinds[kind, "loaded"] = kinds.get((kind, "loaded"), 0) + 1
            exercise(model, x)
            try:
                model.save_model(resaved)
            except RuntimeError as e:  # an untrained or non-finite model
                assert str(e).startswith(("serialize model: ", "Model not trained yet.")), (case, kind, str(e))
                continue
            again = VelloxModel.load_model(resaved)
            again.save_model(resaved + "2")
            assert pathlib.Path(resaved + "2").read_bytes() == pathlib.Path(resaved).read_bytes(), (case, kind)
    finally:
        faulthandler.cancel_dump_traceback_later()
    return kinds


def test_damaged_hand_written_files_never_crash(tmp_path):
    data = snapshot_text().encode()
    kinds = fuzz_file(data, str(tmp_path / "fuzz.json"), tmp_path, 300, seed=11)
    assert sum(v for (k, r), v in kinds.items() if r == "refused") > 50
    assert sum(v for (k, r), v in kinds.items() if r == "loaded") > 20


# ---- trained models --------------------------------------------------------

needs_fit = pytest.mark.skipif(not hasattr(VelloxModel, "fit"), reason="VelloxModel.fit is not built yet")

TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
CAT = [False, False, False, True]
GETTERS = ["tree_info", "tree_weights", "task_name", "n_classes", "split_op_counts", "lookup_op_counts",
           "val_loss_history", "best_tree_count", "n_trees", "feature_split_counts"]


def task_data(task, n, seed):
    """Three numeric columns with missing values and one categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    x[rng.random((n, 4)) < 0.1] = np.nan
    x[:, 3] = rng.integers(0, 6, n)
    a = np.nan_to_num(x[:, 0], nan=0.5)
    b = np.nan_to_num(x[:, 1])
    f = 2.0 * a + 1.5 * (x[:, 3] == 2) - b * b + rng.normal(scale=0.3, size=n)
    if task in ("binary", "rank"):
        y = (f > 0.3).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    elif task == "multiclass":
        y = np.digitize(f, [-0.5, 0.8]).astype(float)
    else:
        y = f
    return x, y


def fitted(task, with_eval=False, n_rounds=12, **options):
    opts = dict(task=task, max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
    opts.update(options)
    model = VelloxModel(**opts)
    x, y = task_data(task, 400, seed=5)
    kw = {}
    if with_eval:
        kw["eval_x"], kw["eval_y"] = task_data(task, 150, seed=6)
    try:
        model.fit(x, y, n_rounds, **kw)
    except NotImplementedError as e:
        pytest.skip(f"{task}: {e}")
    return model


def getter_answers(model):
    return {name: repr(getattr(model, name)()) for name in GETTERS}


def new_rows():
    x, _ = task_data("regression", 60, seed=9)
    x[0] = np.nan
    x[1, 3] = 17.0  # a category training never saw
    return x


@needs_fit
class TestTrainedRoundTrip:
    @pytest.mark.parametrize("with_eval", [False, True], ids=["plain", "eval_set"])
    @pytest.mark.parametrize("task", TASKS)
    def test_round_trip_is_exact(self, task, with_eval, tmp_path):
        model = fitted(task, with_eval)
        first = tmp_path / "first.json"
        model.save_model(str(first))
        data = first.read_bytes()
        assert data.startswith(b'{"format_version":1,"model":{"max_depth":4,') and data.endswith(b"}}")
        assert b"\n" not in data
        loaded = VelloxModel.load_model(str(first))
        second = tmp_path / "second.json"
        loaded.save_model(str(second))
        assert second.read_bytes() == data
        x = new_rows()
        answers = every_prediction(model, x)
        assert all(isinstance(answers[k], bytes) for k in ("predict", "predict_init", "leaf_indices"))
        assert every_prediction(loaded, x) == answers
        assert getter_answers(loaded) == getter_answers(model)
        if with_eval:
            assert len(loaded.val_loss_history()) > 0
        # The original is untouched by saving.
        model.save_model(str(second))
        assert second.read_bytes() == data

    # Option families that add columns to the bins or grow trees of another
    # shape, each with a model whose load checks them.
    @pytest.mark.parametrize(
        "task,options",
        [
            ("regression", dict(grow_policy="leafwise", max_leaves=12, monotone_constraints=[1, 0, 0, 0])),
            ("regression", dict(grow_policy="oblivious", interval_splits=True, soft_predict_bandwidth=0.5)),
            ("regression", dict(honest=True, supervised_bins=True, self_score_splits=True, huber_delta=1.0)),
            ("regression", dict(early_stopping_rounds=3, keep_all_trees=True, leaf_median=True, random_strength=0.5)),
            # No categorical column, so the loop appends its self-score column.
            ("regression", dict(self_score_splits=True, cat_features=[])),
            ("binary", dict(self_score_splits=True, cat_features=[], n_trees_per_round=2)),
            ("binary", dict(auto_interactions=True, auto_cat_interactions=True)),
            ("regression", dict(cat_fold_evidence=True)),
            ("regression", dict(jit_ltso_enabled=True)),
            ("binary", dict(cat_lookup_smooth=2.0, leaf_eb=True, leaf_eb_min_trees=5)),
            ("regression", dict(leaf_linear=True, leaf_quadratic=True)),
            ("regression", dict(sparse_oblique_splits=True, jit_catpair_enabled=True, jit_catpair_min_node_rows=16)),
            ("multiclass", dict(multi_output_tree=True, cat_lookup_smooth=2.0)),
            ("multiclass", dict(n_trees_per_round=2, grow_policy="oblivious")),
        ],
        ids=["leafwise", "oblivious", "honest", "kept_trees", "self_score", "self_score_rounds",
             "interactions", "fold_evidence", "synthesised", "lookups", "leaf_terms", "oblique_pairs",
             "multi_output", "class_rounds"],
    )
    def test_round_trip_with_options(self, task, options, tmp_path):
        model = fitted(task, with_eval=True, n_rounds=10, **options)
        first, second = tmp_path / "first.json", tmp_path / "second.json"
        model.save_model(str(first))
        loaded = VelloxModel.load_model(str(first))
        loaded.save_model(str(second))
        assert second.read_bytes() == first.read_bytes()
        x = new_rows()
        answers = every_prediction(model, x)
        assert all(isinstance(answers[k], bytes) for k in ("predict", "predict_init", "leaf_indices"))
        assert every_prediction(loaded, x) == answers
        assert getter_answers(loaded) == getter_answers(model)

    def test_round_trip_of_a_binned_fit(self, tmp_path):
        x, y = task_data("binary", 400, seed=5)
        ex, ey = task_data("binary", 150, seed=6)
        dataset = vellox.VelloxDataset(x, y, cat_features=CAT, eval_x=ex, eval_y=ey)
        model = VelloxModel(task="binary", max_depth=3, cat_features=CAT, seed=4)
        model.fit_binned(dataset, 8)
        first, second = tmp_path / "first.json", tmp_path / "second.json"
        model.save_model(str(first))
        loaded = VelloxModel.load_model(str(first))
        loaded.save_model(str(second))
        assert second.read_bytes() == first.read_bytes()
        rows = new_rows()
        assert every_prediction(loaded, rows) == every_prediction(model, rows)
        assert getter_answers(loaded) == getter_answers(model)

    def test_soft_predict_bandwidth_set_after_fit_is_saved(self, tmp_path):
        model = fitted("binary")
        model.set_soft_predict_bandwidth(0.75)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        loaded = VelloxModel.load_model(path)
        x = new_rows()
        assert every_prediction(loaded, x) == every_prediction(model, x)

    def test_loaded_model_trains_like_a_constructed_one(self, tmp_path):
        model = fitted("regression", with_eval=True)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        loaded = VelloxModel.load_model(path)
        x, y = task_data("regression", 300, seed=21)
        loaded.fit(x, y, 7)
        fresh = VelloxModel(task="regression", max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
        fresh.fit(x, y, 7)
        rows = new_rows()
        assert every_prediction(loaded, rows) == every_prediction(fresh, rows)
        assert getter_answers(loaded) == getter_answers(fresh)

    @pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
    def test_damaged_saved_files_never_crash(self, task, tmp_path):
        model = fitted(task, with_eval=True, n_rounds=6)
        path = tmp_path / "m.json"
        model.save_model(str(path))
        kinds = fuzz_file(path.read_bytes(), str(tmp_path / "fuzz.json"), tmp_path, 100,
                          seed=TASKS.index(task))
        assert sum(v for (k, r), v in kinds.items() if r == "refused") > 10


# ---- a fit that returns gives a model that saves --------------------------

def _infinite_values(x, y, kw):
    """Infinities in numeric columns and as categorical codes."""
    x[::7, 0] = np.inf
    x[::11, 1] = -np.inf
    x[::13, 3] = np.inf
    x[1::13, 3] = -np.inf
    return x, y, kw


def _infinite_eval_values(x, y, kw):
    ex, ey, _ = _infinite_values(x[:120].copy(), y[:120].copy(), kw)
    return x, y, dict(kw, eval_x=ex, eval_y=ey)


def _set(arg, index, value):
    """Puts value at index of y (arg "y") or of a fit argument of ones."""
    def prepare(x, y, kw):
        if arg == "y":
            y[index] = value
            return x, y, kw
        v = np.ones(len(y))
        v[index] = value
        return x, y, dict(kw, **{arg: v})
    return prepare


def _class_init_score(x, y, kw):
    s = np.zeros(len(y) * 3)  # row-major, one column per class
    s[2 * 3 + 1] = np.inf
    return x, y, dict(kw, init_score=s)


def _eval_label(x, y, kw):
    ey = y[:50].copy()
    ey[3] = np.nan
    return x, y, dict(kw, eval_x=x[:50].copy(), eval_y=ey)


def _eval_init_score(x, y, kw):
    s = np.zeros(50)
    s[2] = np.nan
    return x, y, dict(kw, eval_x=x[:50].copy(), eval_y=y[:50].copy(), eval_init_score=s)


def _scaled(factor):
    def prepare(x, y, kw):
        return x, y * factor, kw
    return prepare


def _huge_products(x, y, kw):
    x[:, :3] *= 1e200  # finite columns whose pair products overflow
    return x, y, kw


def _one_huge_count(x, y, kw):
    y = np.minimum(y, 3.0)
    y[0] = 1e5
    return x, y, kw


def _unprepared(x, y, kw):
    return x, y, kw


PRED = "training produced non-finite predictions on the training rows"

# (id, task, rows, options, prepare(x, y, fit kwargs), refusal or None to train)
FIT_CASES = [
    ("inf_in_columns", "regression", 400, {}, _infinite_values, None),
    ("inf_in_eval_rows", "binary", 400, {}, _infinite_eval_values, None),
    ("inf_in_products", "regression", 400, dict(auto_interactions=True), _infinite_values, None),
    ("overflowing_products", "regression", 400, dict(auto_interactions=True), _huge_products, None),
    ("inf_in_synthesised", "regression", 400, dict(jit_ltso_enabled=True), _infinite_values, None),
    ("inf_codes_encoded", "binary", 400, dict(cat_fold_evidence=True, auto_cat_interactions=True),
     _infinite_values, None),
    ("inf_codes_in_lookups", "regression", 400, dict(cat_lookup_smooth=1.0), _infinite_values, None),
    ("inf_codes_multiclass", "multiclass", 400, dict(multi_output_tree=True), _infinite_values, None),
    ("nan_label", "regression", 400, {}, _set("y", 5, np.nan), "y holds a non-finite value at row 5"),
    ("inf_label", "poisson", 400, {}, _set("y", 0, -np.inf), "y holds a non-finite value at row 0"),
    ("nan_eval_label", "regression", 400, {}, _eval_label, "eval_y holds a non-finite value at row 3"),
    ("inf_init_score", "binary", 400, {}, _set("init_score", 7, np.inf),
     "init_score holds a non-finite value at position 7"),
    ("inf_class_init_score", "multiclass", 400, {}, _class_init_score,
     "init_score holds a non-finite value at position 7"),
    ("nan_eval_init_score", "rank", 400, {}, _eval_init_score,
     "eval_init_score holds a non-finite value at position 2"),
    ("inf_lambda", "regression", 400, dict(lambda_reg=np.inf), _unprepared,
     "lambda_reg must be finite to train (got inf)"),
    ("nan_dart_rate", "regression", 400, dict(dart_rate=np.nan), _unprepared,
     "dart_rate must be finite to train (got nan)"),
    ("nan_corrective_blend", "regression", 400, dict(corrective_blend=np.nan), _unprepared,
     "corrective_blend must be finite to train (got nan)"),
    ("nan_jensen_train_temp", "binary", 400, dict(jensen_train_temp=np.nan), _unprepared,
     "jensen_train_temp must be finite to train (got nan)"),
    ("nan_class_weight", "binary", 400, dict(class_weights=[1.0, np.nan]), _unprepared,
     "class_weights[1] must be finite to train (got nan)"),
    ("inf_gain_prior", "regression", 400, dict(feature_gain_prior=[1.0, 1.0, -np.inf, 1.0]), _unprepared,
     "feature_gain_prior[2] must be finite to train (got -inf)"),
    ("nan_refine_alpha", "multiclass", 400, dict(refine_alpha=np.nan), _unprepared,
     "refine_alpha must be finite to train (got nan)"),
    ("nan_option_clamped_to_bound", "regression", 400, dict(thermal=np.nan, leaf_eb_scale=np.nan), _unprepared,
     None),
    ("huge_eb_scale", "regression", 400, dict(leaf_eb=True, leaf_eb_scale=1e308), _scaled(100.0), None),
    ("huge_lookup_smoothing", "regression", 400, dict(cat_lookup_smooth=1e308), _scaled(100.0), None),
    ("huge_negative_refine_alpha", "regression", 400, dict(refine_alpha=-1e308, n_refine=1), _unprepared, None),
    ("self_score_column", "regression", 400, dict(self_score_splits=True, cat_features=[]), _unprepared, None),
    # Predictions near 1e303: too large for the guard's cheap proof, so it
    # predicts the training rows, finds them finite and keeps the model.
    ("huge_finite_labels", "regression", 400, {}, _scaled(1e305), None),
    ("huge_learning_rate", "regression", 400, dict(learning_rate=1e308), _unprepared,
     "training produced a non-finite value in `values`"),
    ("huge_bagging_temperature", "regression", 400, dict(bagging_temperature=1e308), _unprepared,
     "training produced a non-finite value in `values`"),
    ("huge_sample_weights", "regression", 400, {}, _set("sample_weight", slice(None), 1e308),
     "training produced a non-finite value in `base_score`"),
    ("huge_binary_label", "binary", 2000, dict(learning_rate=1.0), _set("y", 0, 1e308), PRED),
    # Its row's margin passes log(DBL_MAX) but stays finite; the mean is
    # capped at 1e15, as training caps it, so the model is kept.
    ("one_huge_poisson_count", "poisson", 2000, dict(learning_rate=1.0), _one_huge_count, None),
]


@needs_fit
@pytest.mark.parametrize("case", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_a_fit_refuses_its_inputs_or_gives_a_model_that_saves(case, tmp_path):
    _, task, n, options, prepare, refusal = case
    opts = dict(task=task, max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
    opts.update(options)
    model = VelloxModel(**opts)
    x, y = task_data(task, n, seed=5)
    bad_x, bad_y, kw = prepare(x.copy(), y.copy(), {})
    rows = new_rows()
    if refusal:
        # An earlier fit on the unchanged rows: a model to keep, unless the
        # options themselves are refused (then the model stays untrained).
        try:
            model.fit(x, y, 3)
        except ValueError as e:
            assert str(e) == refusal
        before = every_prediction(model, rows)
        with pytest.raises(ValueError) as e:
            model.fit(bad_x, bad_y, 6, **kw)
        assert type(e.value) is ValueError and str(e.value) == refusal
        assert every_prediction(model, rows) == before
        return
    model.fit(bad_x, bad_y, 12, **kw)
    assert np.all(np.isfinite(model.predict(bad_x)))
    path = str(tmp_path / "m.json")
    model.save_model(path)
    loaded = VelloxModel.load_model(path)
    for probe in (rows, bad_x):
        assert every_prediction(loaded, probe) == every_prediction(model, probe)

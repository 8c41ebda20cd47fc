"""The calling conventions every vellox entry shares, driven through the
test-only probe module (tests/probe), which is built from the same boundary
code as vellox itself."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vellox


def internal_fault_of(call):
    with pytest.raises(BaseException) as e:
        call()
    return e.value


class TestInternalFault:
    def test_fault_on_a_worker_thread_becomes_internal_fault(self, probe):
        fault = internal_fault_of(probe.fault_on_worker)
        t = type(fault)
        assert t.__name__ == "InternalFault"
        assert t.__module__ == "vellox"
        assert issubclass(t, BaseException) and not issubclass(t, Exception)
        assert str(fault) == "probe fault on a worker thread"
        # The interpreter and the module keep working afterwards.
        assert probe.bind(1, 2, 3)[:3] == (1, 2, 3)
        vellox.VelloxModel(max_depth=3)
        fault_again = internal_fault_of(probe.fault_on_worker)
        assert type(fault_again) is t  # the type is created once

    def test_fault_is_not_caught_as_exception(self, probe):
        with pytest.raises(BaseException):
            try:
                probe.fault("logic", "boom")
            except Exception:  # pragma: no cover - must not happen
                pytest.fail("InternalFault was caught as an Exception")

    @pytest.mark.parametrize(
        "kind,exc,message",
        [
            ("value", ValueError, "bad value"),
            ("type", TypeError, "bad type"),
            ("runtime", RuntimeError, "Model not trained yet. Call fit() first."),
            ("io", OSError, "read model 'x': No such file"),
            ("notimpl", NotImplementedError, "some_option is not supported yet"),
            ("overflow", OverflowError, "too big"),
            ("bad_alloc", MemoryError, ""),
            ("length_error", MemoryError, ""),
        ],
    )
    def test_caller_errors_map_to_python_exceptions(self, probe, kind, exc, message):
        with pytest.raises(exc) as e:
            probe.fault(kind, message)
        assert type(e.value) is exc
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "kind,message",
        [
            ("internal", "index 7 out of range"),
            ("logic", "violated invariant"),
            ("foreign", "internal fault of unknown type"),
            ("null", "failure reported without a Python exception"),
        ],
    )
    def test_every_other_failure_is_an_internal_fault(self, probe, kind, message):
        fault = internal_fault_of(lambda: probe.fault(kind, message))
        assert type(fault).__name__ == "InternalFault"
        assert str(fault) == message

    def test_entering_from_a_released_section_ends_the_process(self, probe):
        code = (
            "import vellox_probe as p\n"
            "p.reenter_released(p.borrow_state)\n"
            "print('survived')\n"
        )
        r = subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env={**os.environ, "PYTHONPATH": os.path.dirname(probe.__file__)},
        )
        assert r.returncode == -signal.SIGABRT
        assert "uncaught panic at ffi boundary" in r.stderr
        assert "survived" not in r.stdout


class TestBinding:
    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda p: p.bind(), "bind() missing 3 required positional arguments: 'a', 'b', and 'c'"),
            (lambda p: p.bind(1), "bind() missing 2 required positional arguments: 'b' and 'c'"),
            (lambda p: p.bind(1, 2), "bind() missing 1 required positional argument: 'c'"),
            (lambda p: p.bind(1, 2, d=4), "bind() missing 1 required positional argument: 'c'"),
            (lambda p: p.fit(), "VelloxModel.fit() missing 3 required positional arguments: 'x', 'y', and 'n_rounds'"),
            (lambda p: p.bind(1, 2, 3, 4, 5, 6), "bind() takes from 3 to 5 positional arguments but 6 were given"),
            (lambda p: p.bind_two(1, 2, 3), "bind_two() takes 2 positional arguments but 3 were given"),
            (lambda p: p.bind_none(1), "bind_none() takes 0 positional arguments but 1 was given"),
            (lambda p: p.fit(1, 2, 3, 4, 5), "VelloxModel.fit() takes from 3 to 4 positional arguments but 5 were given"),
            (lambda p: p.bind(1, 2, 3, f=1), "bind() got an unexpected keyword argument 'f'"),
            (lambda p: p.bind(1, 2, 3, a=1), "bind() got multiple values for argument 'a'"),
            (lambda p: p.fit(1, 2, 3, x=1), "VelloxModel.fit() got multiple values for argument 'x'"),
        ],
    )
    def test_binding_errors(self, probe, call, message):
        with pytest.raises(TypeError) as e:
            call(probe)
        assert str(e.value) == message

    def test_keywords_fill_by_name_and_none_means_absent_only_for_none_defaults(self, probe):
        assert probe.bind(c=3, b=2, a=1) == (1, 2, 3, "<absent>", "<absent>")
        assert probe.bind(1, 2, 3, None, None) == (1, 2, 3, "<absent>", None)
        assert probe.bind(None, 2, 3, e=0, d=9) == (None, 2, 3, 9, 0)

    def test_docstring_is_the_text_signature(self, probe):
        assert probe.bind.__text_signature__ == "(a, b, c, d=None, e=5)"
        assert probe.fit.__text_signature__ == "(x, y, n_rounds, eval_x=None)"


class TestBorrow:
    def test_nested_borrows(self, probe):
        assert probe.hold("shared", lambda: probe.hold("shared", probe.borrow_state)) == 2
        assert probe.hold("exclusive", probe.borrow_state) == -1
        assert probe.borrow_state() == 0

    @pytest.mark.parametrize(
        "outer,inner,message",
        [
            ("shared", "exclusive", "Already borrowed"),
            ("exclusive", "exclusive", "Already borrowed"),
            ("exclusive", "shared", "Already mutably borrowed"),
        ],
    )
    def test_conflicts_fail_at_once_and_release_on_every_path(self, probe, outer, inner, message):
        with pytest.raises(RuntimeError) as e:
            probe.hold(outer, lambda: probe.hold(inner))
        assert str(e.value) == message
        assert probe.borrow_state() == 0
        # A body that fails also gives its borrow back.
        with pytest.raises(ZeroDivisionError):
            probe.hold(outer, lambda: 1 / 0)
        assert probe.borrow_state() == 0

    def test_other_thread_sees_the_borrow_while_the_lock_is_released(self, probe):
        worker = threading.Thread(target=probe.hold, args=("exclusive", None, 0.5))
        worker.start()
        deadline = time.monotonic() + 5
        while probe.borrow_state() != -1 and time.monotonic() < deadline:
            time.sleep(0.001)
        try:
            assert probe.borrow_state() == -1
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                probe.hold("shared")
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                probe.hold("exclusive")
            assert time.monotonic() - started < 0.25  # no waiting
        finally:
            worker.join()
        assert probe.borrow_state() == 0


class TestConversions:
    @pytest.mark.parametrize(
        "kind,value,expected",
        [
            ("f64", 2, 2.0),
            ("f64", np.float32(0.5), 0.5),
            ("f64", type("F", (), {"__float__": lambda self: 1.25})(), 1.25),
            ("u64", 2**64 - 1, 2**64 - 1),
            ("u64", np.uint64(7), 7),
            ("u64", type("I", (), {"__index__": lambda self: 9})(), 9),
            ("u8", 0, 0),
            ("u8", 255, 255),
            ("bool", True, True),
            ("bool", np.bool_(False), False),
            ("bool", np.array([True])[0], True),
            ("str", "täsk", "täsk"),
            ("str", type("S", (str,), {})("sub"), "sub"),
            ("vec_f64", (1, 2.5), [1.0, 2.5]),
            ("vec_f64", np.array([0.5, np.inf]), [0.5, np.inf]),
            ("vec_bool", [np.bool_(True), False], [1.0, 0.0]),
            ("vec_i8", range(-128, 128, 255), [-128.0, 127.0]),
            ("vec_u32", [0, 2**32 - 1], [0, 2**32 - 1]),
            ("vec_u32", [], []),
        ],
    )
    def test_accepted(self, probe, kind, value, expected):
        assert probe.convert(kind, value) == expected

    def test_nan_passes_through(self, probe):
        assert np.isnan(probe.convert("f64", float("nan")))

    @pytest.mark.parametrize(
        "kind,value,exc,message",
        [
            ("u8", 256, OverflowError, "out of range integral type conversion attempted"),
            ("u8", 1.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
            ("bool", 0, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
            ("bool", np.int64(1), TypeError, "argument 'value': 'int64' object is not an instance of 'bool'"),
            ("str", b"x", TypeError, "argument 'value': 'bytes' object is not an instance of 'str'"),
            ("vec_f64", "ab", TypeError, "argument 'value': Can't extract `str` to a list"),
            ("vec_f64", (x for x in [1.0]), TypeError,
             "argument 'value': 'generator' object is not an instance of 'Sequence'"),
            ("vec_f64", None, TypeError, "argument 'value': 'None' is not an instance of 'Sequence'"),
            ("vec_i8", [128], OverflowError, "out of range integral type conversion attempted"),
            ("vec_u32", [-1], OverflowError, "out of range integral type conversion attempted"),
            ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
        ],
    )
    def test_rejected(self, probe, kind, value, exc, message):
        with pytest.raises(exc) as e:
            probe.convert(kind, value)
        assert type(e.value) is exc
        assert str(e.value) == message

    def test_errors_other_than_type_errors_pass_unchanged(self, probe):
        class Bad:
            def __float__(self):
                raise ValueError("no float here")

        with pytest.raises(ValueError, match="^no float here$"):
            probe.convert("f64", Bad())


class TestNumpy:
    def base(self):
        return np.arange(24.0).reshape(4, 6)

    @pytest.mark.parametrize(
        "view",
        [
            lambda a: a,
            lambda a: np.asfortranarray(a),
            lambda a: a[::-1, ::2],
            lambda a: a[1:3, ::-3],
            lambda a: a.T,
            lambda a: a[:0],
            lambda a: a.astype(">f8").astype("<f8")[:, 1:],
        ],
    )
    def test_matrix_copied_row_major_from_any_layout(self, probe, view):
        x = view(self.base())
        out = probe.roundtrip_matrix(x)
        assert out.dtype == np.float64 and out.shape == x.shape
        assert out.flags["C_CONTIGUOUS"] and out.flags["WRITEABLE"]
        np.testing.assert_array_equal(out, x)

    def test_unaligned_vector(self, probe):
        raw = b"\x00" + np.array([1.5, -2.0, np.nan]).tobytes()
        v = np.frombuffer(raw, dtype=np.float64, offset=1)
        assert not v.flags["ALIGNED"]
        np.testing.assert_array_equal(probe.roundtrip_vector(v), [1.5, -2.0, np.nan])

    def test_result_owns_its_native_buffer(self, probe):
        out = probe.roundtrip_vector(np.array([1.0, 2.0, 3.0]))
        assert out.base is not None and type(out.base).__name__ == "PyCapsule"
        out[0] = 9.0
        view = out[1:]
        del out
        np.testing.assert_array_equal(view, [2.0, 3.0])  # the buffer outlives the first array
        s, u, t, l = probe.counting_results(3)
        assert s.dtype == np.int64 and list(s) == [-1, 0, 1]
        assert u.dtype == np.uint64 and list(u) == [0, 1, 2]
        assert t == (0, 1, 2) and l == [0, 1, 2]

    @pytest.mark.parametrize(
        "x,type_name",
        [
            ([[1.0, 2.0]], "list"),
            (np.zeros((2, 2), dtype=np.float32), "ndarray"),
            (np.zeros((2, 2), dtype=np.int64), "ndarray"),
            (np.zeros(3), "ndarray"),
            (np.zeros((2, 2), dtype=">f8"), "ndarray"),
            (None, None),
        ],
    )
    def test_matrix_type_errors_carry_no_argument_prefix(self, probe, x, type_name):
        with pytest.raises(TypeError) as e:
            probe.roundtrip_matrix(x)
        if type_name is None:
            assert str(e.value) == "'None' is not an instance of 'ndarray'"
        else:
            assert str(e.value) == f"'{type_name}' object is not an instance of 'ndarray'"

    def test_vector_check(self, probe):
        assert probe.is_f64_vector(np.zeros(3))
        assert not probe.is_f64_vector(np.zeros((3, 1)))
        assert not probe.is_f64_vector(np.zeros(3, dtype=np.float32))
        assert not probe.is_f64_vector([1.0])


class TestObjects:
    """Model methods and dataset properties on the probe's own copy of the two
    types (same code as vellox's)."""

    def test_model_methods_borrow_the_model(self, probe):
        m = probe.new_model()
        assert type(m).__module__ == "vellox" and type(m).__name__ == "VelloxModel"
        assert m.probe_max_depth() == 6
        assert m.probe_exclusive(lambda: "done") == "done"
        assert m.probe_max_depth() == 7
        assert m.probe_shared(lambda: m.probe_shared(m.probe_max_depth)) == 7
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            m.probe_exclusive(m.probe_max_depth)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            m.probe_shared(m.probe_exclusive)
        # Every borrow was given back: an exclusive call succeeds again.
        m.probe_exclusive()
        # Borrows belong to one object, not to the type.
        other = probe.new_model()
        assert m.probe_exclusive(lambda: other.probe_exclusive(lambda: 1)) == 1

    def test_method_kinds_and_docstrings(self, probe):
        cls = type(probe.new_model())
        assert cls.probe_exclusive.__text_signature__ == "($self, callback=None)"
        assert cls.probe_max_depth.__text_signature__ == "($self)"
        assert cls.probe_build.__text_signature__ == "(max_depth)"
        assert cls.probe_build(max_depth=4).probe_max_depth() == 4  # static: no instance
        with pytest.raises(TypeError) as e:
            probe.new_model().probe_exclusive(1, 2)
        assert str(e.value) == "VelloxModel.probe_exclusive() takes from 0 to 1 positional arguments but 2 were given"
        with pytest.raises(TypeError, match="^argument 'max_depth': 'str' object cannot be interpreted"):
            cls.probe_build("4")
        with pytest.raises(TypeError, match="takes no arguments"):
            probe.new_model().probe_max_depth(1)

    def test_dataset_constructor_and_read_only_property(self, probe):
        cls = probe.dataset_type()
        assert cls.__text_signature__ == (
            "(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
            "split_pessimism=0.0)"
        )
        d = cls(np.zeros((2, 2)), np.zeros(2))
        assert d.n_rows == 2
        with pytest.raises(AttributeError, match="is not writable"):
            d.n_rows = 1
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == "VelloxDataset.__new__() missing 2 required positional arguments: 'x' and 'y'"
        with pytest.raises(TypeError) as e:
            cls(1, 2, num_bins=1.0)
        assert str(e.value) == "argument 'num_bins': 'float' object cannot be interpreted as an integer"

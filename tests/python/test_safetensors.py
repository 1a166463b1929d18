"""safetensors files: byte layout, interchange with the `safetensors` package, reader rules and
errors, writes that fail without harming the file they would replace, malformed files."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import _corvane as cv


def raw_file(path, header, data=b"", length=None):
    """A file with the header text as given (no padding) and an optional lying length prefix."""
    header = header.encode() if isinstance(header, str) else header
    n = len(header) if length is None else length
    path.write_bytes(struct.pack("<Q", n) + header + data)
    return str(path)


def one_tensor(entry, data=b"\0" * 24, name="w"):
    """Header text of a single tensor from a dict of its members (in the given order)."""
    return json.dumps({name: entry}, separators=(",", ":")), data


W23 = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5



def test_two_by_three_tensor_has_the_exact_documented_bytes(tmp_path):
    p = tmp_path / "w.st"
    cv.save_safetensors(str(p), {"w": W23})
    header = b'{"w":{"data_offsets":[0,24],"dtype":"F32","shape":[2,3]}}'
    assert len(header) == 57
    assert p.read_bytes() == struct.pack("<Q", 64) + header + b" " * 7 + W23.tobytes()


def test_empty_map_is_braces_and_six_spaces_and_loads_empty(tmp_path):
    p = tmp_path / "e.st"
    cv.save_safetensors(str(p), {})
    assert p.read_bytes() == struct.pack("<Q", 8) + b"{}" + b" " * 6
    assert cv.load_safetensors(str(p)) == {}


def test_header_already_a_multiple_of_eight_gets_no_padding(tmp_path):
    p = tmp_path / "n.st"
    cv.save_safetensors(str(p), {"w" * 8: W23})  # 57 + 7 = 64 bytes of JSON
    raw = p.read_bytes()
    assert struct.unpack("<Q", raw[:8])[0] == 64
    assert raw[8:72].endswith(b"[2,3]}}")


def test_names_are_written_unescaped_and_tensors_back_to_back_in_byte_order(tmp_path):
    p = tmp_path / "o.st"
    tensors = {"\u00e9": np.ones((1, 2), np.float32), "b": np.full((2, 1), 2, np.float32), "a": np.zeros(3, np.float32)}
    cv.save_safetensors(str(p), tensors)
    raw = p.read_bytes()
    n = struct.unpack("<Q", raw[:8])[0]
    text = raw[8:8 + n].rstrip(b" ")
    assert b"\xc3\xa9" in text and b"\\u" not in text and b" " not in text
    assert list(json.loads(text)) == ["a", "b", "\u00e9"]
    assert json.loads(text)["b"]["data_offsets"] == [12, 20]
    data = [np.zeros(3, np.float32), np.full(2, 2, np.float32), np.ones(2, np.float32)]  # a, b, then the UTF-8 name
    assert raw[8 + n:] == b"".join(a.tobytes() for a in data)



def test_files_written_here_are_read_by_safetensors(tmp_path):
    rng = np.random.default_rng(0)
    tensors = {"h.0.attn.c_attn.weight": rng.standard_normal((4, 12)).astype(np.float32),
               "ln_f.bias": rng.standard_normal(7).astype(np.float32),
               "\u03b8": np.float32([[3.5]])}
    p = str(tmp_path / "x.st")
    cv.save_safetensors(p, tensors)
    back = load_file(p)
    assert sorted(back) == sorted(tensors)
    for name, value in tensors.items():
        assert back[name].dtype == np.float32
        np.testing.assert_array_equal(back[name], value.reshape(1, -1) if value.ndim == 1 else value)


def test_files_written_by_safetensors_are_read_here(tmp_path):
    rng = np.random.default_rng(1)
    tensors = {"two": rng.standard_normal((3, 5)).astype(np.float32),
               "one": rng.standard_normal(768).astype(np.float32),
               "zero": np.array(1.25, np.float32)}
    p = str(tmp_path / "s.st")
    save_file(tensors, p, metadata={"format": "np"})
    back = cv.load_safetensors(p)
    assert list(back) == ["one", "two", "zero"]
    np.testing.assert_array_equal(back["two"], tensors["two"])
    np.testing.assert_array_equal(back["one"], tensors["one"].reshape(1, 768))
    np.testing.assert_array_equal(back["zero"], [[1.25]])
    assert all(a.dtype == np.float32 and a.ndim == 2 and a.flags.writeable for a in back.values())


def test_reader_strips_prefix_and_leaves_out_higher_ranks_whatever_their_dtype(tmp_path):
    p = str(tmp_path / "r.st")
    save_file({"transformer.wte.weight": np.ones((2, 2), np.float32),
               "transformer": np.ones(1, np.float32),
               "cube": np.ones((2, 3, 4), np.float32),
               "half_cube": np.ones((2, 2, 2), np.float16)}, p)
    back = cv.load_safetensors(p)
    assert list(back) == ["transformer", "wte.weight"]


def test_reader_refuses_other_dtypes(tmp_path):
    p = str(tmp_path / "h.st")
    save_file({"emb": np.ones((2, 2), np.float16)}, p)
    with pytest.raises(RuntimeError, match=re.escape("safetensors: emb is F16; this loader is F32-only (phase 1c)")):
        cv.load_safetensors(p)



def test_keys_come_back_in_byte_order_and_values_as_2d_float32(tmp_path):
    p = str(tmp_path / "k.st")
    cv.save_safetensors(p, {"b": [[1, 2], [3, 4]], "a": np.arange(3, dtype=np.float64)})
    back = cv.load_safetensors(p)
    assert list(back) == ["a", "b"]
    np.testing.assert_array_equal(back["a"], [[0, 1, 2]])
    np.testing.assert_array_equal(back["b"], [[1, 2], [3, 4]])


@pytest.mark.parametrize("path_kind", [str, os.fsencode, lambda s: bytearray(os.fsencode(s))])
def test_paths_may_be_str_bytes_or_bytearray(tmp_path, path_kind):
    p = path_kind(str(tmp_path / "p.st"))
    cv.save_safetensors(p, {"w": W23})
    np.testing.assert_array_equal(cv.load_safetensors(p)["w"], W23)


def test_bytes_keys_and_first_of_equal_names_wins(tmp_path):
    p = str(tmp_path / "b.st")
    cv.save_safetensors(p, {"x": [1.0], b"x": [2.0], b"y": [3.0], b"\xce\xb8": [4.0]})
    back = cv.load_safetensors(p)
    assert {k: v.tolist() for k, v in back.items()} == {"x": [[1.0]], "y": [[3.0]], "\u03b8": [[4.0]]}


def test_name_that_is_not_utf8_saves_nothing(tmp_path):
    p = tmp_path / "u.st"
    with pytest.raises(RuntimeError, match=r"type_error\.316"):
        cv.save_safetensors(str(p), {b"\xff": [1.0]})
    assert not p.exists()


def test_name_that_is_not_utf8_in_a_file_raises_the_parse_error_with_the_byte_escaped(tmp_path):
    """The JSON parser refuses the name and quotes it; the message arrives readable, not as a decoding error."""
    header = b'{"\xff":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}'
    with pytest.raises(RuntimeError, match=r"parse_error.*ill-formed UTF-8 byte; last read: '\"\\xff'"):
        cv.load_safetensors(raw_file(tmp_path / "u.st", header, b"\0" * 4))


def test_path_that_is_not_utf8_is_quoted_escaped(tmp_path):
    missing = os.fsencode(tmp_path) + b"/\xfe\xff.st"
    with pytest.raises(RuntimeError) as e:
        cv.load_safetensors(missing)
    assert str(e.value) == "safetensors: cannot open " + os.fsdecode(tmp_path) + "/\\xfe\\xff.st"


@pytest.mark.parametrize("tensors, error", [
    ({1: [1.0]}, RuntimeError),                       # key of no usable kind
    ({"a": [1.0], None: "not numbers"}, ValueError),  # the value's error comes before the key's
    ({"a": np.zeros((2, 2, 2), np.float32)}, RuntimeError),
    ({"a": np.zeros((0, 3), np.float32)}, RuntimeError),
])
def test_bad_entries_write_no_file(tmp_path, tensors, error):
    p = tmp_path / "bad.st"
    with pytest.raises(error):
        cv.save_safetensors(str(p), tensors)
    assert not p.exists()


def test_save_wants_a_dict(tmp_path):
    from collections import OrderedDict
    p = str(tmp_path / "d.st")
    with pytest.raises(TypeError):
        cv.save_safetensors(p, [("w", W23)])
    cv.save_safetensors(p, OrderedDict(w=W23))
    assert list(cv.load_safetensors(p)) == ["w"]


def test_value_conversion_that_changes_the_dict_is_safe(tmp_path):
    tensors = {}

    class Sneaky:
        def __array__(self, dtype=None, copy=None):
            tensors.clear()
            return np.ones((1, 2), np.float32)

    tensors.update(a=Sneaky(), b=Sneaky())
    p = str(tmp_path / "s.st")
    cv.save_safetensors(p, tensors)
    assert list(cv.load_safetensors(p)) == ["a", "b"]



@pytest.fixture
def saved(tmp_path):
    p = tmp_path / "model.st"
    cv.save_safetensors(str(p), {"w": W23})
    return p, p.read_bytes()


def test_failed_conversion_leaves_the_saved_file(saved):
    p, before = saved
    with pytest.raises(ValueError):
        cv.save_safetensors(str(p), {"w": np.ones(3, np.float32), "v": "oops"})
    assert p.read_bytes() == before


def test_unwritable_places_raise_cannot_write_and_leave_no_temporary(tmp_path, saved):
    p, before = saved
    (tmp_path / "dir.st").mkdir()
    for target in [str(tmp_path / "missing" / "m.st"), str(tmp_path / "dir.st")]:
        with pytest.raises(RuntimeError, match="^" + re.escape("safetensors: cannot write " + target) + "$"):
            cv.save_safetensors(target, {"w": W23})
    assert sorted(os.listdir(tmp_path)) == ["dir.st", "model.st"]
    assert p.read_bytes() == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_read_only_directory_raises_cannot_write(tmp_path, saved):
    p, before = saved
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(RuntimeError, match=re.escape("safetensors: cannot write " + str(p))):
            cv.save_safetensors(str(p), {"w": np.ones(4, np.float32)})
    finally:
        tmp_path.chmod(0o700)
    assert p.read_bytes() == before


def test_write_failing_midway_keeps_the_old_file(tmp_path, saved):
    p, before = saved
    # A file-size limit smaller than the new file makes a write fail after the header.
    script = textwrap.dedent(f"""
        import resource, signal
        import numpy as np
        import _corvane as cv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            cv.save_safetensors({str(p)!r}, {{"big": np.ones((100, 100), np.float32)}})
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip().splitlines()[-1] == "safetensors: write failed " + str(p)
    assert p.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.st"]


def test_existing_file_keeps_its_permissions(saved):
    p, _ = saved
    p.chmod(0o640)
    cv.save_safetensors(str(p), {"v": W23})
    assert p.stat().st_mode & 0o777 == 0o640



ENTRY = {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]}


def with_member(**changes):
    """ENTRY with members replaced, or removed where given as None."""
    entry = {**ENTRY, **changes}
    return one_tensor({k: v for k, v in entry.items() if v is not None})


@pytest.mark.parametrize("header, data, message", [
    (*one_tensor(ENTRY, b"\0" * 20), "safetensors: short read at w"),
    (*with_member(data_offsets=[24, 48]), "safetensors: short read at w"),
    (*with_member(data_offsets=[0, 20]), "safetensors: size mismatch at w"),
    (*with_member(data_offsets=[30, 6]), "safetensors: size mismatch at w"),
    (*with_member(dtype="F16"), "safetensors: w is F16; this loader is F32-only (phase 1c)"),
    (*with_member(shape=[0, 3]), "Matrix dimensions cannot be zero"),
    (*with_member(shape=[40000, 40000]), "Matrix dimensions too large - exceeds maximum allowed size"),
    (*one_tensor(ENTRY, name="transformer.w", data=b""), "safetensors: short read at w"),
    ("[1, 2]", b"", "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"),
    ('"text"', b"", "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"),
    ('{"w": [1]}', b"", "[json.exception.type_error.304] cannot use at() with array"),
    (*with_member(shape=None), "[json.exception.out_of_range.403] key 'shape' not found"),
    (*with_member(data_offsets=None), "[json.exception.out_of_range.403] key 'data_offsets' not found"),
    (*with_member(dtype=None), "[json.exception.out_of_range.403] key 'dtype' not found"),
    (*with_member(shape="2x3"), "[json.exception.type_error.302] type must be array, but is string"),
    (*with_member(data_offsets=[0, "24"]), "[json.exception.type_error.302] type must be number, but is string"),
    (*with_member(dtype=32), "[json.exception.type_error.302] type must be string, but is number"),
    ('{"w": ', b"", "[json.exception.parse_error.101]"),
    ("{} {}", b"", "[json.exception.parse_error.101]"),
])
def test_reader_errors(tmp_path, header, data, message):
    with pytest.raises(RuntimeError) as info:
        cv.load_safetensors(raw_file(tmp_path / "bad.st", header, data))
    assert str(info.value).startswith(message)


def test_one_entry_offsets_list_raises_index_error(tmp_path):
    with pytest.raises(IndexError):
        cv.load_safetensors(raw_file(tmp_path / "o.st", *with_member(data_offsets=[0])))


@pytest.mark.parametrize("length", [0, 64 * 1024 * 1024 + 1, 2**64 - 1])
def test_implausible_header_lengths(tmp_path, length):
    with pytest.raises(RuntimeError, match="^safetensors: implausible header length$"):
        cv.load_safetensors(raw_file(tmp_path / "l.st", "{}", length=length))


def test_file_shorter_than_a_length_prefix(tmp_path):
    p = tmp_path / "s.st"
    p.write_bytes(b"\x02\0\0")
    with pytest.raises(RuntimeError, match="^safetensors: implausible header length$"):
        cv.load_safetensors(str(p))


def test_missing_file_cannot_be_opened(tmp_path):
    p = str(tmp_path / "none.st")
    with pytest.raises(RuntimeError, match="^" + re.escape("safetensors: cannot open " + p) + "$"):
        cv.load_safetensors(p)


def test_header_longer_than_the_file_reads_as_zero_filled(tmp_path):
    # The announced header runs past the end of the file; the missing bytes read as zeros, which end the text.
    assert cv.load_safetensors(raw_file(tmp_path / "z.st", "{}", length=4096)) == {}


def test_metadata_entry_of_any_content_is_ignored(tmp_path):
    header = '{"__metadata__": [1, {"x": null}], "w": ' + json.dumps(ENTRY) + "}"
    back = cv.load_safetensors(raw_file(tmp_path / "m.st", header, W23.tobytes()))
    np.testing.assert_array_equal(back["w"], W23)


def test_tensors_may_overlap_and_come_in_any_file_order(tmp_path):
    header = json.dumps({"b": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                         "a": {"dtype": "F32", "shape": [1, 3], "data_offsets": [4, 16]}})
    back = cv.load_safetensors(raw_file(tmp_path / "v.st", header, np.float32([1, 2, 3, 4]).tobytes()))
    assert {k: v.tolist() for k, v in back.items()} == {"a": [[2, 3, 4]], "b": [[1, 2]]}



# Every reader error arrives as one of these, with a readable message (never a decoding error).
ALLOWED = (RuntimeError, IndexError)


def valid_file_bytes(tmp_path):
    p = tmp_path / "valid.st"
    cv.save_safetensors(str(p), {"a": np.arange(6, dtype=np.float32).reshape(2, 3), "bb": np.ones(5, np.float32),
                                 "transformer.c": np.float32([[7]])})
    return p.read_bytes()


def test_every_truncation_of_a_valid_file_raises(tmp_path):
    raw = valid_file_bytes(tmp_path)
    p = tmp_path / "t.st"
    for cut in range(len(raw)):
        p.write_bytes(raw[:cut])
        with pytest.raises(ALLOWED):
            cv.load_safetensors(str(p))
    p.write_bytes(raw)
    assert list(cv.load_safetensors(str(p))) == ["a", "bb", "c"]


def test_random_byte_flips_in_the_header_never_crash(tmp_path):
    raw = valid_file_bytes(tmp_path)
    n = struct.unpack("<Q", raw[:8])[0]
    rng = np.random.default_rng(123)
    p = tmp_path / "f.st"
    p.write_bytes(raw)
    outcomes = {"loaded": 0, "raised": 0}
    with open(p, "r+b") as f:  # rewritten in place: the length never changes
        for _ in range(3000):
            buf = bytearray(raw)
            for pos in rng.integers(0, 8 + n, size=rng.integers(1, 4)):
                flip = 1 << int(rng.integers(0, 8))
                buf[pos] = int(rng.integers(0, 256)) if rng.random() < 0.5 else buf[pos] ^ flip
            f.seek(0)
            f.write(buf)
            f.flush()
            try:
                back = cv.load_safetensors(str(p))
            except ALLOWED:
                outcomes["raised"] += 1
                continue
            outcomes["loaded"] += 1
            assert all(v.dtype == np.float32 and v.ndim == 2 and v.nbytes <= len(raw) - 8 for v in back.values())
    assert outcomes["raised"] > 0 and outcomes["loaded"] > 0

"""load_hf_gpt2 against Hugging Face transformers: a small randomly initialised GPT2LMHeadModel saved with
save_pretrained gives the same float32 logits in corvane, whatever the key prefix or sharding."""
import json
import os
import shutil

import numpy as np
import pytest
import safetensors.numpy as safetensors_numpy
import torch
import transformers

import corvane

VOCAB, N_POS, D, LAYERS, HEADS = 61, 16, 32, 2, 4


def hf_model(**overrides):
    torch.manual_seed(1234)
    cfg = transformers.GPT2Config(vocab_size=VOCAB, n_positions=N_POS, n_embd=D, n_layer=LAYERS, n_head=HEADS,
                                  bos_token_id=0, eos_token_id=0, **overrides)
    model = transformers.GPT2LMHeadModel(cfg).eval()
    # Far from the 0.02-scale initialisation, so attention patterns, layer norms and the GELU matter.
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.add_(torch.randn_like(p) * (0.3 if "ln" in name else 0.15))
    return model


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    model = hf_model()
    path = tmp_path_factory.mktemp("hf") / "gpt2"
    model.save_pretrained(path)
    return model, path


def hf_logits(model, ids):
    with torch.no_grad():
        return model(torch.tensor(ids)).logits.numpy()


def assert_same_logits(cv_model, hf, ids):
    """ids: [batch, T]; corvane takes the rows stacked with seq_len T."""
    ids = np.asarray(ids)
    expected = hf_logits(hf, ids).reshape(-1, VOCAB)
    actual = cv_model(ids.ravel().tolist(), ids.shape[1]).data
    assert actual.shape == expected.shape
    assert np.abs(actual - expected).max() < 1e-4
    assert np.abs(expected).max() > 1.0  # the comparison is not of near-zero numbers


def test_save_pretrained_directory_gives_the_same_logits(saved):
    hf, path = saved
    rng = np.random.default_rng(0)
    model = corvane.load_hf_gpt2(path)
    assert isinstance(model, corvane.nn.GPT2)
    assert_same_logits(model, hf, rng.integers(0, VOCAB, size=(1, N_POS)))  # the full context
    assert_same_logits(model, hf, rng.integers(0, VOCAB, size=(3, 5)))     # a batch of short sequences


def test_keys_without_prefix_and_with_a_tied_lm_head(saved, tmp_path):
    hf, path = saved
    tensors = safetensors_numpy.load_file(str(path / "model.safetensors"))
    assert any(k.startswith("transformer.") for k in tensors)
    renamed = {k.removeprefix("transformer."): v for k, v in tensors.items()}
    renamed["lm_head.weight"] = renamed["wte.weight"].copy()
    os.makedirs(tmp_path / "plain")
    shutil.copy(path / "config.json", tmp_path / "plain" / "config.json")
    safetensors_numpy.save_file(renamed, str(tmp_path / "plain" / "model.safetensors"))
    model = corvane.load_hf_gpt2(str(tmp_path / "plain"))
    assert_same_logits(model, hf, np.random.default_rng(1).integers(0, VOCAB, size=(2, 8)))


def test_sharded_checkpoint(saved, tmp_path):
    hf, _ = saved
    hf.save_pretrained(tmp_path, max_shard_size="40KB")
    assert not (tmp_path / "model.safetensors").exists()
    assert (tmp_path / "model.safetensors.index.json").exists()
    model = corvane.load_hf_gpt2(tmp_path)
    assert_same_logits(model, hf, np.random.default_rng(2).integers(0, VOCAB, size=(1, 12)))


def write_variant(src, dst, config_edit=None, tensors_edit=None):
    os.makedirs(dst)
    cfg = json.loads((src / "config.json").read_text())
    if config_edit:
        config_edit(cfg)
    (dst / "config.json").write_text(json.dumps(cfg))
    tensors = safetensors_numpy.load_file(str(src / "model.safetensors"))
    if tensors_edit:
        tensors_edit(tensors)
    safetensors_numpy.save_file(tensors, str(dst / "model.safetensors"))


@pytest.mark.parametrize("config_edit, tensors_edit, error, message", [
    (lambda c: c.update(activation_function="relu"), None, ValueError, "activation_function 'relu'"),
    (lambda c: c.update(n_inner=7), None, ValueError, "n_inner 7"),
    (lambda c: c.update(n_head=5), None, ValueError, "n_embd 32 is not divisible by n_head 5"),
    (lambda c: c.pop("n_embd"), None, ValueError, "lacks n_embd"),
    (lambda c: c.update(n_layer=-1), None, ValueError, "n_layer must be a positive integer"),
    (lambda c: c.update(n_layer=3), None, RuntimeError, "load_state_dict: missing key h.2.ln_1.weight"),
    # Found by fuzzing the config reader: each used to escape as TypeError or OverflowError.
    (lambda c: c.update(n_positions=2**70), None, ValueError, "n_positions 1180591620717411303424 is too large"),
    (lambda c: c.update(layer_norm_epsilon="1e-5"), None, ValueError, "layer_norm_epsilon 1e-5 "),
    (lambda c: c.update(layer_norm_epsilon={"a": 1}), None, ValueError, "layer_norm_epsilon {'a': 1}"),
    (lambda c: c.update(layer_norm_epsilon=10**400), None, ValueError, "layer_norm_epsilon 1000"),
    (None, lambda t: t.pop("transformer.ln_f.bias"), RuntimeError, "load_state_dict: missing key ln_f.bias"),
    (None, lambda t: t.update({"transformer.extra": np.ones(3, np.float32)}), RuntimeError,
     "load_state_dict: unexpected key extra"),
    (None, lambda t: t.update({"lm_head.weight": t["transformer.wte.weight"] + 1}), ValueError,
     "lm_head.weight differs from wte.weight"),
    # Half-precision files are read by load_hf_gpt2's own path, which takes F32, F16 and BF16 only.
    (None, lambda t: t.update({"transformer.wte.weight": t["transformer.wte.weight"].astype(np.float16),
                               "transformer.wpe.weight": t["transformer.wpe.weight"].astype(np.int32)}),
     ValueError, "tensor transformer.wpe.weight is I32; F32, F16 and BF16 are read"),
])
def test_refuses_what_it_cannot_compute(saved, tmp_path, config_edit, tensors_edit, error, message):
    _, path = saved
    write_variant(path, tmp_path / "v", config_edit, tensors_edit)
    with pytest.raises(error, match=message):
        corvane.load_hf_gpt2(tmp_path / "v")


@pytest.mark.parametrize("text, message", [
    ("[" * 100000, "not valid JSON"),                     # deeper than the parser's recursion
    ('{"n_embd": ' + "9" * 5000 + "}", "not valid JSON"),  # beyond the interpreter's integer digit limit
    (b'{"n_embd": "\xff"}', "not valid JSON"),
], ids=["deep", "digits", "not utf-8"])
def test_config_that_cannot_be_read_is_a_value_error(tmp_path, text, message):
    (tmp_path / "config.json").write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ValueError, match=f"^load_hf_gpt2: .*config.json is {message}"):
        corvane.load_hf_gpt2(tmp_path)


def test_missing_files(tmp_path, saved):
    with pytest.raises(FileNotFoundError, match="config.json does not exist"):
        corvane.load_hf_gpt2(tmp_path)
    shutil.copy(saved[1] / "config.json", tmp_path / "config.json")
    with pytest.raises(FileNotFoundError, match="neither model.safetensors nor"):
        corvane.load_hf_gpt2(tmp_path)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_half_precision_checkpoints_are_converted_to_float32(saved, tmp_path, dtype):
    hf, _ = saved
    half = hf_model().to(dtype)
    half.save_pretrained(tmp_path, max_shard_size="40KB")
    header = json.loads((tmp_path / "model.safetensors.index.json").read_text())
    assert header["weight_map"]
    # The reference: the same half-precision weights, widened to float32 by PyTorch.
    widened = hf_model()
    widened.load_state_dict({k: v.float() for k, v in half.state_dict().items()})
    model = corvane.load_hf_gpt2(tmp_path)
    for key, value in model.state_dict().items():
        expected = widened.state_dict()["transformer." + key].numpy()
        np.testing.assert_array_equal(value, expected.reshape(value.shape))
    assert_same_logits(model, widened, np.random.default_rng(3).integers(0, VOCAB, size=(2, 8)))


def edit_header(path, edit):
    """Rewrites the JSON header of the safetensors file at path through edit(header), keeping the data."""
    raw = path.read_bytes()
    length = int.from_bytes(raw[:8], "little")
    header = json.loads(raw[8:8 + length])
    edit(header)
    text = json.dumps(header).encode()
    path.write_bytes(len(text).to_bytes(8, "little") + text + raw[8 + length:])


# Found by fuzzing the shard index: a dtype that is a JSON list escaped as "TypeError: unhashable type".
@pytest.mark.parametrize("half, dtype, error, message", [
    (False, ["F32"], RuntimeError, r"\[json.exception.type_error.302\] type must be string, but is array"),
    (True, ["F32"], ValueError, r"tensor transformer.wpe.weight is \['F32'\]; F32, F16 and BF16 are read"),
    (True, {"F16": 1}, ValueError, r"tensor transformer.wpe.weight is \{'F16': 1\}; F32, F16 and BF16"),
    (True, 16, ValueError, "tensor transformer.wpe.weight is 16; F32, F16 and BF16 are read"),
], ids=["list", "list beside half", "object beside half", "number beside half"])
def test_a_dtype_that_is_not_a_string_is_refused(saved, tmp_path, half, dtype, error, message):
    _, path = saved
    edit = (lambda t: t.update({"transformer.wte.weight": t["transformer.wte.weight"].astype(np.float16)})) if half else None
    write_variant(path, tmp_path / "v", None, edit)
    edit_header(tmp_path / "v" / "model.safetensors", lambda h: h["transformer.wpe.weight"].update(dtype=dtype))
    with pytest.raises(error, match=message):
        corvane.load_hf_gpt2(tmp_path / "v")


def test_plain_load_safetensors_still_refuses_half_precision(tmp_path):
    safetensors_numpy.save_file({"w": np.ones((2, 2), np.float16)}, str(tmp_path / "h.safetensors"))
    with pytest.raises(RuntimeError, match="is F16; this loader is F32-only"):
        corvane.load_safetensors(str(tmp_path / "h.safetensors"))


def write_shards(src, dst, shards):
    """dst with src's config.json, each {file name: tensors} of shards, and an index naming the file of
    each tensor: the last shard holding it."""
    os.makedirs(dst, exist_ok=True)
    shutil.copy(src / "config.json", dst / "config.json")
    weight_map = {}
    for name, tensors in shards.items():
        safetensors_numpy.save_file(tensors, str(dst / name))
        weight_map.update({key: name for key in tensors})
    (dst / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    return weight_map


@pytest.mark.parametrize("shard", ["../outside.safetensors", "/tmp/outside.safetensors", "sub/x.safetensors",
                                   "..", ""])
def test_shards_must_be_files_of_the_directory(saved, tmp_path, shard):
    _, path = saved
    tensors = safetensors_numpy.load_file(str(path / "model.safetensors"))
    safetensors_numpy.save_file(tensors, str(tmp_path / "outside.safetensors"))
    weight_map = write_shards(path, tmp_path / "m", {"a.safetensors": tensors})
    weight_map["transformer.wte.weight"] = shard
    (tmp_path / "m" / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))
    with pytest.raises(ValueError, match=f"^load_hf_gpt2: .*index.json: shard '{shard}' is not a file name in "):
        corvane.load_hf_gpt2(tmp_path / "m")


def test_a_tensor_in_two_shards_comes_from_the_one_the_index_names(saved, tmp_path):
    hf, path = saved
    tensors = safetensors_numpy.load_file(str(path / "model.safetensors"))
    wte = tensors.pop("transformer.wte.weight")
    stale = dict(tensors, **{"transformer.wte.weight": np.zeros_like(wte)})
    # "a" sorts first and holds a zero wte; the index names "b" for it.
    write_shards(path, tmp_path, {"a.safetensors": stale, "b.safetensors": {"transformer.wte.weight": wte}})
    assert_same_logits(corvane.load_hf_gpt2(tmp_path), hf, np.random.default_rng(3).integers(0, VOCAB, size=(1, 9)))


@pytest.fixture
def alarm():
    """Fails a call that blocks instead of hanging the test run."""
    import signal

    def timeout(*_):
        raise TimeoutError("blocked")
    previous = signal.signal(signal.SIGALRM, timeout)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("fifo", ["config.json", "model.safetensors", "model.safetensors.index.json",
                                  "a.safetensors"])
def test_fifos_are_refused_without_blocking(saved, tmp_path, alarm, fifo):
    _, path = saved
    tensors = safetensors_numpy.load_file(str(path / "model.safetensors"))
    if fifo == "model.safetensors":
        shutil.copy(path / "config.json", tmp_path / "config.json")
    else:
        write_shards(path, tmp_path, {"a.safetensors": tensors})
        os.remove(tmp_path / fifo)
    os.mkfifo(tmp_path / fifo)
    with pytest.raises(ValueError, match=f"^load_hf_gpt2: .*{fifo} is a FIFO, not a regular file$"):
        corvane.load_hf_gpt2(tmp_path)


@pytest.mark.parametrize("n_layer", [100_000, 10**15])
def test_a_config_larger_than_its_weights_is_refused_before_allocating(saved, tmp_path, n_layer):
    # Measured in a child process: its peak memory shows whether the 100,000-layer model was built.
    _, path = saved
    write_variant(path, tmp_path / "v", lambda c: c.update(n_layer=n_layer))
    code = ("import resource, corvane\n"
            "try:\n"
            f"    corvane.load_hf_gpt2({str(tmp_path / 'v')!r})\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert lines[-2] == "load_state_dict: missing key h.2.ln_1.weight", out.stderr
    assert int(lines[-1]) < 600_000  # KiB: the interpreter, torch-free imports and the weights, not a model

"""The commands' one vocabulary: train, compare and sample spell a setting alike (old spellings as
aliases), --seed seeds the model and --sample-seed the sampler, and every --help states the defaults."""
import re

import pytest

from cli import run
from corvane import compare, flags, sample, train

PARSERS = {"train": train.parse_args, "compare": compare.parse_args,
           "sample": lambda argv: sample.parse_args(["ck", *argv])}
SHARED = [  # (setting, value, the commands that take it)
    ("d", 64, ("train", "compare")), ("n_layers", 3, ("train", "compare")), ("n_heads", 2, ("train", "compare")),
    ("steps", 7, ("train", "compare")), ("seed", 5, ("train", "compare")), ("eval_every", 3, ("train", "compare")),
    ("prompt", "x", ("train", "sample")), ("max_new_tokens", 9, ("train", "sample")),
    ("temperature", 0.5, ("train", "sample")), ("top_k", 3, ("train", "sample")), ("top_p", 0.5, ("train", "sample")),
    ("sample_seed", 4, ("train", "sample")),
]


@pytest.mark.parametrize("setting, value, commands", SHARED, ids=[s[0] for s in SHARED])
def test_every_spelling_of_a_setting_means_it_in_every_command(setting, value, commands):
    spellings = flags.FLAGS[setting].spellings
    for command in commands:
        for spelling in spellings:
            assert getattr(PARSERS[command]([spelling, str(value)]), setting) == value, (command, spelling)


def test_canonical_spellings_and_kept_aliases():
    assert [flags.flag(n) for n in ("n_layers", "n_heads", "max_new_tokens", "sample_seed")] == \
        ["--n-layers", "--n-heads", "--max-new-tokens", "--sample-seed"]
    assert flags.FLAGS["n_layers"].spellings == ("--n-layers", "--layers")
    assert flags.FLAGS["n_heads"].spellings == ("--n-heads", "--heads")
    assert flags.FLAGS["max_new_tokens"].spellings == ("--max-new-tokens", "--bytes", "--sample-bytes")
    # In train --seed seeds the model and the batches; sample, which builds no model, keeps --seed for its sampler.
    args = train.parse_args(["--seed", "3", "--sample-seed", "4"])
    assert (args.seed, args.sample_seed) == (3, 4)
    assert sample.parse_args(["ck", "--seed", "6"]).sample_seed == 6


@pytest.mark.parametrize("command", ["train", "compare", "sample"])
def test_help_describes_the_command_and_states_every_default(command):
    r = run(command, "--help")
    assert r.returncode == 0, r.stderr
    options = re.split(r"\n  (?=-)", r.stdout.split("options:", 1)[1].split("examples:")[0])[1:]
    undefaulted = {"-h, --help", "--resume DIR", "--stop-at STEP", "--stop ID", "--contexts N,N,..."}
    for option in options:
        head = option.split("  ")[0].strip()
        if head not in undefaulted:
            assert "(default: " in " ".join(option.split()), option
    says = {"train": "as bytes (vocabulary 256) or as byte-level BPE ids", "sample": "(byte-level or BPE",
            "compare": "measure the attention mechanisms' speed and memory across context lengths"}
    assert says[command] in " ".join(r.stdout.split())

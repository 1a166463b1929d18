"""A checkpoint written by an earlier version (format 1: Muon + AdamW, stopped at step 4 of 8) resumes
to exactly the losses the uninterrupted run had."""
import json
import pathlib
import shutil

import numpy as np

from cli import meta, run

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


def test_an_earlier_versions_checkpoint_resumes_to_the_uninterrupted_history(tmp_path):
    run_dir = tmp_path / "v1"
    shutil.copytree(FIXTURES / "v1_checkpoint", run_dir)
    stored = meta(run_dir)
    corpus = str((FIXTURES / "corpus.txt").resolve())
    stored["data"]["source"] = stored["data"]["files"][0] = corpus  # the corpus moved with the fixture
    (run_dir / "checkpoint.json").write_text(json.dumps(stored))
    assert stored["step"] == 4 and stored["variant"]["optimizer"] == "muon"

    r = run("train", "--resume", run_dir, "--eval-every", 2, "--sample-bytes", 0)
    assert r.returncode == 0, r.stderr
    expected = json.loads((FIXTURES / "v1_uninterrupted.json").read_text())
    resumed = meta(run_dir)
    assert resumed["history"] == expected["history"]
    assert resumed["adamw_t"] == expected["adamw_t"] == 8
    # The schedule, rebuilt by replaying the stored steps, is saved from now on: AdamW's group, then Muon's.
    assert resumed["schedule"]["step_count"] == 8
    assert resumed["schedule"]["base_lrs"] == [float(np.float32(1e-3)), float(np.float32(0.02))]

#!/usr/bin/env bash
# Asks the build backend for the metadata alone (which must not build),
# builds the wheel with pip, offline, checks its licence and metadata,
# installs it into a fresh venv, then imports the module and the flowloom
# package from another folder and runs a small graph through each. Last, an
# editable install into another venv must import the tree's own package.
set -euo pipefail
cd "$(dirname "$0")/.."
python="$(scripts/setup.sh --c-only >/dev/null && scripts/setup.sh | tail -n 1)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$PWD"

# Metadata without a build: the hook answers at once and writes no build folder.
"$python" - "$work/metadata" <<'PY'
import os, pathlib, sys
sys.path.insert(0, "build_backend")
import flowloom_build
name = flowloom_build.prepare_metadata_for_build_wheel(sys.argv[1])
metadata = (pathlib.Path(sys.argv[1]) / name / "METADATA").read_text()
assert "License: Apache-2.0" in metadata and "Description-Content-Type: text/markdown" in metadata, metadata[:400]
assert "# flowloom_tarn_core" in metadata, "the README is not the long description"
print("check-wheel: metadata hook", name)
PY

"$python" -m pip wheel --quiet --no-index --no-deps -w "$work/dist" "$PWD"
"$python" - "$work/dist" <<'PY'
import pathlib, sys, zipfile
(wheel,) = pathlib.Path(sys.argv[1]).glob("*.whl")
names = zipfile.ZipFile(wheel).namelist()
for expected in ("flowloom/__init__.py", "flowloom/py.typed", "flowloom_tarn_core.pyi"):
    assert expected in names, (expected, names)
assert any(n.endswith(".dist-info/LICENSE") for n in names), names
print("check-wheel:", wheel.name, len(names), "files")
PY

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$work"/dist/*.whl
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.metadata
import sys
from flowloom_tarn_core import PyTarnEngine

def callback(node, arg, state):
    if node == "hello":
        return {"update": {"greeting": '"hi"'}, "sends": [{"node": "bye"}]}
    return {"update": {"done": "true"}, "sends": []}

state = PyTarnEngine().run_graph_py("hello", "bye", {}, callback)
assert state == {"done": "true", "greeting": '"hi"'}, state

import flowloom

def values(node, arg, state):
    if node == "hello":
        return {"update": {"greeting": "hi", "count": state["count"] + 1}, "sends": [("bye", None)]}
    return {"update": {"done": True}}

run = flowloom.Engine().start("hello", "bye", {"count": 0}, values, max_steps=10)
values_state = run.result(timeout=30)
assert values_state == {"count": 1, "done": True, "greeting": "hi"}, values_state
assert flowloom.__file__.startswith(sys.prefix), flowloom.__file__  # the installed package, not the tree's
assert flowloom.__version__ == importlib.metadata.version("flowloom-tarn-core"), flowloom.__version__
print("check-wheel: flowloom-tarn-core", importlib.metadata.version("flowloom-tarn-core"), state, values_state)
PY

# Editable: the tree's package, the module built in build-editable/ (a
# Debug build: what is checked is the install, and it compiles in half the
# time of the wheel's optimised one).
"$python" -m venv "$work/editable"
"$work/editable/bin/python" -m pip install --quiet --no-index --config-settings build-type=Debug -e "$tree"
"$work/editable/bin/python" - "$tree" <<'PY'
import sys
import flowloom
assert flowloom.__file__.startswith(sys.argv[1] + "/src/python/"), flowloom.__file__
run = flowloom.Engine().start("a", "a", {}, lambda node, arg, state: {"update": {"ok": True}})
assert run.result(timeout=30) == {"ok": True}
print("check-wheel: editable install uses", flowloom.__file__)
PY

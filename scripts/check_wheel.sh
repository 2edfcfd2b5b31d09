#!/usr/bin/env bash
# Builds the wheel with pip, offline, installs it into a fresh venv, then
# imports the module from another folder and runs a small graph.
set -euo pipefail
cd "$(dirname "$0")/.."
python="$(scripts/setup.sh --c-only >/dev/null && scripts/setup.sh | tail -n 1)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$PWD"
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.metadata
from flowloom_tarn_core import PyTarnEngine

def callback(node, arg, state):
    if node == "hello":
        return {"update": {"greeting": '"hi"'}, "sends": [{"node": "bye"}]}
    return {"update": {"done": "true"}, "sends": []}

state = PyTarnEngine().run_graph_py("hello", "bye", {}, callback)
assert state == {"done": "true", "greeting": '"hi"'}, state
print("check-wheel: flowloom-tarn-core", importlib.metadata.version("flowloom-tarn-core"), state)
PY

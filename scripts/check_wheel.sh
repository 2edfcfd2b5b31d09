#!/usr/bin/env bash
# Builds the wheel with pip, offline, installs it into a fresh venv, then
# imports the module and the flowloom package from another folder and runs a
# small graph through each.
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
print("check-wheel: flowloom-tarn-core", importlib.metadata.version("flowloom-tarn-core"), state, values_state)
PY

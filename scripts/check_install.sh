#!/usr/bin/env bash
# Builds the C library alone (no Python, no tests), installs it into a
# temporary prefix, then builds and runs examples/consumer against the
# installed files twice: through find_package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --consumer
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DFLOWLOOM_BUILD_PYTHON=OFF -DFLOWLOOM_BUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j "${JOBS:-2}" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

echo "check-install: find_package"
cmake -S examples/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

echo "check-install: pkg-config"
pc_dir="$(dirname "$(find "$work/prefix" -name flowloom_tarn_core.pc | head -n 1)")"
# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c11 examples/consumer/consumer.c -o "$work/consumer_pc" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs flowloom_tarn_core)
"$work/consumer_pc"

#!/usr/bin/env bash
# Installs the Debian packages a build needs (when run as root) and finds
# Python 3.13. Usage: setup.sh [--c-only | --consumer | --fuzz]
#   (default)  everything `make build` needs; prints the Python 3.13
#              interpreter's path on the last line of stdout.
#   --c-only   only what the C library needs (no Python, no test packages).
#   --consumer that and pkg-config, to build programs against an install.
#   --fuzz     also clang and its fuzzer runtime, for `make fuzz`.
# Override the interpreter with FLOWLOOM_PYTHON=/path/to/python3.13.
set -euo pipefail

mode="${1:-}"
pkgs=(cmake g++ make nlohmann-json3-dev libasio-dev libsqlite3-dev libpq-dev)
case "$mode" in
  "") pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev postgresql) ;;
  --c-only) ;;
  --consumer) pkgs+=(pkgconf) ;;
  --fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 [--c-only | --consumer | --fuzz]" >&2; exit 2 ;;
esac

need_pkgs=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in "${pkgs[@]}"; do
  have_pkg "$pkg" || need_pkgs+=("$pkg")
done

if ((${#need_pkgs[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "setup: installing ${need_pkgs[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq "${need_pkgs[@]}" >&2
  else
    echo "setup: missing Debian packages: ${need_pkgs[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
fi
[[ -z "$mode" ]] || exit 0

python="${FLOWLOOM_PYTHON:-}"
if [[ -z "$python" ]]; then
  pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  command -v pyenv >/dev/null 2>&1 && pyenv_root="$(pyenv root)"
  python="$pyenv_root/versions/3.13.0/bin/python3.13"
fi
if [[ ! -x "$python" ]]; then
  echo "setup: Python 3.13 not found at $python (set FLOWLOOM_PYTHON to a python3.13 interpreter)" >&2
  exit 1
fi
if ! "$python" -c 'import sys, sysconfig, os; sys.exit(0 if sys.version_info[:2] == (3, 13) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)'; then
  echo "setup: $python is not a Python 3.13 with development headers" >&2
  exit 1
fi
echo "$python"

#!/usr/bin/env bash
# One idempotent setup step for every command of the Makefile: Debian
# packages (only those missing), the virtualenv, the Python dependencies,
# then the build and install of the package into the virtualenv.
set -euo pipefail
cd "$(dirname "$0")/.."

# One setup at a time: concurrent runs would build into the same directory.
mkdir -p build
exec 9> build/.setup.lock
flock 9

debian_packages=(libdeflate-dev libblosc-dev pkg-config libprotobuf-dev protobuf-compiler libabsl-dev libgtest-dev libgmock-dev
                 clang clang-format)
missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  python3 -m venv .venv
fi

# Reinstall the Python dependencies only when their list changed.
stamp=.venv/.requirements.sha
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python dependencies"
  .venv/bin/python -m pip install -q --upgrade pip 2>&1 | { grep -v "^WARNING: Location" || true; }
  .venv/bin/python -m pip install -q -r requirements.txt 2>&1 | { grep -v "^WARNING: Location" || true; }
  .venv/bin/python -c "import numpy, pybind11, scikit_build_core, google.protobuf, pytest"
  echo "$want" > "$stamp"
fi

echo "setup: building and installing vireo into .venv"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps . 2>&1 \
  | { grep -v "^WARNING: Location" || true; }
.venv/bin/python -c "import vireo, vireo_cc"

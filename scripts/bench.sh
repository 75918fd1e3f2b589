#!/usr/bin/env bash
# Runs the benchmark suite: `scripts/bench.sh full` (make bench) or
# `scripts/bench.sh quick` (make bench-quick). Installs the contenders listed
# in bench/requirements.txt into .venv when that list changed; a contender
# that cannot be installed is reported by the suite as not available and the
# others still run. Results go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-full}"
case "$mode" in
  full | quick) ;;
  *)
    echo "usage: $0 full|quick" >&2
    exit 2
    ;;
esac

[ -x .venv/bin/python ] || scripts/setup.sh

# One benchmark run at a time: runs share bench/results/.
mkdir -p build
exec 9> build/.bench.lock
if ! flock -n 9; then
  echo "bench: another benchmark run holds the lock; waiting"
  flock 9
fi

stamp=.venv/.bench-requirements.sha
want=$(sha256sum bench/requirements.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "bench: installing benchmark dependencies (log: build/bench-pip.log)"
  if .venv/bin/python -m pip install -q -r bench/requirements.txt > build/bench-pip.log 2>&1; then
    echo "$want" > "$stamp"
  else
    # Install what can be installed, one requirement at a time.
    echo "bench: installing them all at once failed; trying one by one"
    while IFS= read -r line; do
      req="${line%%#*}"
      req="${req//[[:space:]]/}"
      [ -z "$req" ] && continue
      if ! .venv/bin/python -m pip install -q "$req" >> build/bench-pip.log 2>&1; then
        echo "bench: could not install $req; its contender will be reported as not available"
      fi
    done < bench/requirements.txt
  fi
fi

exec .venv/bin/python bench/run.py --mode "$mode"

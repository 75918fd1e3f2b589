#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero on any failure.
#   1. GoogleTest suite, gcc, -Werror
#   2. the same suite under AddressSanitizer + UBSan
#   3. clang build checking the lock annotations (-Wthread-safety)
#   4. clang-format check
#   5. mypy --strict on the Python package and on the README's examples
#   6. pytest against the package installed in .venv
#   7. pytest again against the module built with ASan + UBSan
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake=.venv/bin/cmake
ctest=.venv/bin/ctest
failed=()

step() {  # step NAME COMMAND...
  local name=$1; shift
  echo "=== $name"
  if ! "$@"; then failed+=("$name"); fi
}

build_tree() {  # build_tree BUILD_DIR CMAKE_ARGS...: configure and build
  local dir=$1; shift
  $cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  $cmake --build "$dir" -j "$jobs" > "$dir.build.log" 2>&1 \
    || { grep -E "error|warning" -A3 "$dir.build.log" | head -80; return 1; }
}

cpp_suite() {  # cpp_suite BUILD_DIR CMAKE_ARGS...
  local dir=$1; shift
  build_tree "$dir" -DVIREO_BUILD_MODULE=OFF "$@" || return 1
  $ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1 | tail -n 25
  return "${PIPESTATUS[0]}"
}

tsa_build() {
  build_tree build/tsa -DVIREO_BUILD_MODULE=OFF -DCMAKE_CXX_COMPILER=clang++ \
    -DVIREO_THREAD_SAFETY=ON || return 1
  echo "clang -Wthread-safety build: clean"
}

format_check() {
  local files
  files=$(git ls-files 'src/*.cc' 'src/*.h' 'tests/cpp/*.cc' 'tests/cpp/*.h')
  clang-format --dry-run --Werror $files && echo "clang-format: clean"
}

typecheck() {
  # The README's Python blocks into one file that mypy checks with the
  # package: each example is the body of a function; a block that does not
  # start with an import continues the example before it.
  .venv/bin/python - <<'PY' || return 1
import pathlib, re
blocks = re.findall(r"^```python\n(.*?)^```", pathlib.Path("README.md").read_text(),
                    re.S | re.M)
lines = ["# The Python examples of README.md (written by scripts/run_tests.sh)."]
for i, block in enumerate(blocks, 1):
    if i == 1 or block.startswith(("import ", "from ")):
        lines += ["", "", f"def readme_example_{i}() -> None:"]
    lines += ["    " + line if line.strip() else "" for line in block.splitlines()]
pathlib.Path("build/readme_examples.py").write_text("\n".join(lines) + "\n")
print(f"{len(blocks)} README examples in build/readme_examples.py")
PY
  .venv/bin/mypy --strict python/vireo python/vireo_cc.pyi build/readme_examples.py
}

python_asan() {
  # The interpreter is not instrumented: the sanitizer runtime is preloaded,
  # and the package is staged beside the instrumented module.
  local dir=build/asan-py stage=build/asan-py/stage
  build_tree "$dir" -DVIREO_SANITIZE=ON -DVIREO_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" || return 1
  rm -rf "$stage" && mkdir -p "$stage/vireo"
  cp python/vireo/*.py "$dir/pygen/vireo/table_pb2.py" "$stage/vireo/"
  cp "$dir"/vireo_cc*.so "$stage/"
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    PYTHONPATH="$PWD/$stage" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
}

mkdir -p build
step "C++ tests (gcc)" cpp_suite build/cpp-test
step "C++ tests (ASan+UBSan)" cpp_suite build/asan -DVIREO_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "thread-safety analysis (clang)" tsa_build
step "clang-format" format_check
step "mypy --strict" typecheck
step "Python tests" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
step "Python tests (ASan+UBSan module)" python_asan

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"

# Sourced by the benchmark scripts: builds their targets and shows the build's
# output only when it fails, so a benchmark that cannot be built says why.
build_quietly() {
  local output
  if ! output=$(cmake --build "$@" 2>&1); then
    printf '%s\n' "$output" >&2
    echo "benchmark: the build failed (cmake --build $*)" >&2
    exit 1
  fi
}

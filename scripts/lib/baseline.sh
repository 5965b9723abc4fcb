# shellcheck shell=bash
# The one way the benchmarks get the build they measure beside this tree's; sourced, never run.
# A baseline is named by BASELINE_BIN (a program built before, used as it is) or BASELINE_REF (a
# commit), which is built here:
#   baseline_build REF DIR TARGET CMAKE_ARG... [-- PATH...]
#       Puts a tree in DIR/src and builds TARGET in DIR/build with the given CMake arguments:
#       without PATHs, the tree of commit REF; with PATHs ("--" first), this tree's HEAD with
#       those paths (folders or files) as REF has them, so that only they differ from HEAD.
#       The tree is taken with `git archive` (no worktree, nothing left in .git). DIR is made
#       afresh each time, since the files taken from git carry their commit's time and a build
#       folder kept from another baseline would keep what it built before. Output goes to
#       DIR/build.log, shown when the build fails.
#   baseline_program RELPATH TARGET DIR CMAKE_ARG... [-- PATH...]
#       Prints the program to measure beside this tree's: BASELINE_BIN when it is set; else
#       DIR/build/RELPATH built from BASELINE_REF by baseline_build; nothing when neither is set.
baseline_build() {
  local ref=$1 dir=$2 target=$3 args=() paths=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  [ $# -eq 0 ] || { shift; paths=("$@"); }
  git rev-parse --verify --quiet "$ref^{commit}" >/dev/null ||
    { echo "baseline: $ref names no commit" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$dir/src"
  if [ ${#paths[@]} -eq 0 ]; then
    git archive "$ref" | tar -x -C "$dir/src"
  else
    git archive HEAD | tar -x -C "$dir/src"
    (cd "$dir/src" && rm -rf "${paths[@]}")
    git archive "$ref" "${paths[@]}" | tar -x -C "$dir/src"
  fi
  { cmake -S "$dir/src" -B "$dir/build" "${args[@]}" &&
      cmake --build "$dir/build" -j"${jobs:-2}" --target "$target"; } >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log" >&2; echo "baseline: building $target of $ref failed" >&2; return 1; }
}

baseline_program() {
  local relpath=$1 target=$2 dir=$3
  shift 3
  if [ -n "${BASELINE_BIN:-}" ]; then
    echo "$BASELINE_BIN"
  elif [ -n "${BASELINE_REF:-}" ]; then
    baseline_build "$BASELINE_REF" "$dir" "$target" "$@" || return 1
    echo "$dir/build/$relpath"
  fi
}

#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, each an error) over the tree's own C++ sources,
# as the build compiles them, in parallel; fails when any file has a finding.
#
#   scripts/clang-tidy.sh [BUILD_DIR [FOLDER...]]
#       BUILD_DIR defaults to build/ (configured by CMake, which writes compile_commands.json
#       there); FOLDERs (server, alerts, ...) narrow the run to the sources under them.
# Environment: TIDY_JOBS (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
[ $# -gt 0 ] && shift
folders=("$@")
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "clang-tidy: no compile_commands.json in $build_dir (configure it with CMake first)" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed" >&2
  exit 2
fi
jobs=${TIDY_JOBS:-$(nproc)}

# The tracked sources (under the FOLDERs, when given) that this build compiles: not moc's or
# rcc's output, and not the fuzz targets, which only a clang build with ULVANE_FUZZ has.
pattern='.'
[ ${#folders[@]} -gt 0 ] && pattern="^($(IFS='|'; echo "${folders[*]}"))/"
mapfile -t files < <(comm -12 \
  <(cd "$root" && git ls-files '*.cpp' | grep -E "$pattern" | sed "s|^|$root/|" | sort) \
  <(grep -o '"file": *"[^"]*"' "$build_dir/compile_commands.json" |
    sed 's/^"file": *"//; s/"$//' | xargs -r realpath -m | sort -u))
if [ ${#files[@]} -eq 0 ]; then
  echo "clang-tidy: $build_dir compiles none of the tree's sources" >&2
  exit 2
fi

# Each file's findings printed in one piece, so that parallel runs do not interleave. The build
# may be GCC's: clang's -Wconversion would add -Wsign-conversion, which our build leaves out;
# clang-tidy-compat.h stands in for what clang 14 cannot read in GCC 12's library.
start=$SECONDS
status=0
# shellcheck disable=SC2016 # the inner script expands its own arguments
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  out=$("$0" -p "$1" --quiet --extra-arg=-Wno-sign-conversion \
    --extra-arg=-include --extra-arg="$2" "$3" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -v -e "^[0-9]* warnings\( and [0-9]* errors\)\? generated\.$" >&2
  exit 1' "$tidy" "$build_dir" "$root/scripts/clang-tidy-compat.h" || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (.clang-tidy says which checks run)" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean in $((SECONDS - start)) s"

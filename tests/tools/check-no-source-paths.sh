#!/usr/bin/env bash
# The built libraries and programs name no file by the absolute path of the source tree in their
# read-only data, where the file names of trace records and assertions (__FILE__) live: the build
# maps the tree to relative paths, whatever machine and folder it ran in.
#   check-no-source-paths.sh SOURCE_DIR FILE...
set -euo pipefail
source_dir=$1
shift
failures=0
scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT
for file in "$@"; do
  objcopy -O binary --only-section=.rodata "$file" "$scratch"
  [[ -s $scratch ]] || { echo "no read-only data in $file (not an ELF file?)"; exit 1; }
  if found=$(strings -a "$scratch" | grep -F "$source_dir/"); then
    echo "$file names source files by their absolute path:"
    echo "$found" | sort -u | head -n 5
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "no absolute source path in the read-only data of $# files"

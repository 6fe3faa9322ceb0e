#!/usr/bin/env bash
# Runs a resource generator into a scratch path and compares its output with the committed file.
# Usage: check-generator-output.sh PYTHON GENERATOR COMMITTED_FILE SCRATCH_OUTPUT
# Exit 77 (reported as skipped) only when the interpreter is missing.
set -euo pipefail
python=$1 generator=$2 committed=$3 output=$4

if [ ! -x "$python" ]; then
    echo "skipped: $python not found"
    exit 77
fi

mkdir -p "$(dirname "$output")"
rm -f "$output"
"$python" "$generator" "$output"
cmp "$committed" "$output"
echo "identical: $(basename "$committed") ($(stat -c %s "$output") bytes)"

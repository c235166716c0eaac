#!/usr/bin/env bash
# Identifier names against .clang-tidy, and the lock annotations with clang's
# -Wthread-safety, over a configured build tree (default: build). Skips those with a
# note where no clang-tidy 19 or newer is installed.
# Options as scripts/naming.py: --only/--skip '<path regex>', --fix.
# The spellings .clang-tidy cannot express (scripts/spelling.py) are checked
# with or without clang-tidy.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${1:-build}"
[ $# -gt 0 ] && shift
exec python3 "$here/naming.py" "$dir" "$@"

#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it.
# The version is pinned: another clang-format formats differently.
set -euo pipefail
cd "$(dirname "$0")/.."
want=14
ver=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$ver" != "$want" ]; then
  echo "check-format: clang-format $want is required (found: $(clang-format --version))" >&2
  exit 1
fi
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

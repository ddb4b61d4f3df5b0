#!/usr/bin/env bash
# Runs the shell blocks of the README's "Driving the programs" section, in order and in one shell,
# as a newcomer would paste them from the repository's root.
#   usage: readme_examples.sh <source dir> <build dir>
# The blocks name `build/`; when the build is elsewhere, they run in a scratch copy of the root
# whose `build` is a link to the real one.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"

script="$(mktemp)"
trap 'rm -f "$script"' EXIT
awk '
  /^## / { inside = ($0 == "## Driving the programs") ; next }
  inside && /^```sh$/ { block = 1; next }
  inside && /^```$/ { block = 0; print "echo \"readme_examples: block ended\""; next }
  inside && block { print }
' "$src/README.md" > "$script"
blocks="$(grep -c 'readme_examples: block ended' "$script" || true)"
if [ "$blocks" -eq 0 ]; then
  echo "readme_examples: no shell blocks found in the README's \"Driving the programs\"" >&2
  exit 1
fi

root="$src"
if [ "$build" != "$src/build" ]; then
  root="$(mktemp -d)"
  trap 'rm -f "$script"; rm -rf "$root"' EXIT
  for entry in "$src"/* ; do ln -s "$entry" "$root/$(basename "$entry")"; done
  rm -f "$root/build"
  ln -s "$build" "$root/build"
fi

cd "$root"
# The upload demo finds the addon beside its own source unless told; tell it this build's.
export ZELVAR_CORE_ADDON="$build/lib/zelvar_core.node"
bash -euo pipefail "$script"
echo "readme_examples: $blocks blocks ran"

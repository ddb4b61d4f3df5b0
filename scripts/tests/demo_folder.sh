#!/usr/bin/env bash
# Checks which folders the demo takes for its output and that it never deletes what it did not
# make. Each case runs scripts/demo.sh from a scratch copy of the root whose setup step only
# records that it was reached, so nothing is built and nothing outside the case's folder changes.
#   usage: demo_folder.sh <source dir>
set -euo pipefail
src="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/root/scripts"
cp "$src/scripts/demo.sh" "$scratch/root/scripts/"
printf '#!/usr/bin/env bash\necho "setup reached"\nexit 42\n' >"$scratch/root/scripts/setup.sh"

failures=0
fail() { echo "demo_folder: $case: $*" >&2; failures=$((failures + 1)); }
# A listing of every path below a folder with its type, size and content digest.
snapshot() {
  (cd "$1" && find . -printf '%p %y %s\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# case | how the folder is made | expected: refused, or taken
cases=(
  "home-like|mkdir -p D/.config D/Documents; echo secret >D/.config/keys; echo text >D/Documents/a.txt; echo x >D/recorder.log|refused"
  "hidden-file-only|mkdir D; echo x >D/.profile|refused"
  "a-file|echo not a folder >D|refused"
  "link-to-non-empty|mkdir T; echo x >T/a; ln -s T D|refused"
  "missing|:|taken"
  "empty|mkdir D|taken"
  "made-by-an-earlier-run|mkdir -p D/menubar; touch D/.zelvar-demo D/meeting.m4a D/recorder.log D/menubar/1.png; echo mine >D/notes.txt|taken"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case make expect <<<"$entry"
  dir="$scratch/$case"
  mkdir "$dir"
  (cd "$dir" && eval "$make")
  before="$(snapshot "$dir")"
  set +e
  output="$(cd "$scratch" && ZELVAR_DEMO_DIR="$dir/D" bash "$scratch/root/scripts/demo.sh" 2>&1)"
  code=$?
  set -e
  if [ "$expect" = refused ]; then
    [ "$code" -eq 2 ] || fail "exit $code, expected 2 (refused)"
    case "$output" in *"setup reached"*) fail "went on past the folder check" ;; esac
    grep -q 'ZELVAR_DEMO_DIR' <<<"$output" || fail "the refusal does not say what to do: $output"
    [ "$(snapshot "$dir")" = "$before" ] || fail "the folder changed"
  else
    [ "$code" -eq 42 ] || fail "exit $code, expected the setup step to be reached: $output"
    [ -d "$dir/D" ] && [ -f "$dir/D/.zelvar-demo" ] || fail "the folder is not marked as the demo's"
    if [ "$case" = made-by-an-earlier-run ]; then
      [ "$(cat "$dir/D/notes.txt" 2>/dev/null)" = mine ] || fail "a file the demo did not make was removed"
      [ ! -e "$dir/D/meeting.m4a" ] && [ ! -e "$dir/D/recorder.log" ] && [ ! -e "$dir/D/menubar" ] ||
        fail "the earlier run's files were not cleared"
    fi
  fi
done
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "demo_folder: ${#cases[@]} cases passed"

# Sourced by the bench scripts: runs a long step and says how far it is while it runs.
#
#   progress DESCRIBE command...
# runs the command (its standard streams as they are) and, every 10 s while it runs, writes to
# standard error how long it has run and what the function named DESCRIBE prints (for example how
# far an output file has grown). Returns the command's exit status.
progress() {
  local describe=$1
  shift
  local start=$SECONDS
  "$@" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local waited=0
    while [ "$waited" -lt 10 ] && kill -0 "$pid" 2>/dev/null; do
      sleep 1
      waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "  ... $((SECONDS - start)) s: $("$describe")" >&2
    fi
  done
  wait "$pid"
}

# megabytes FILE: the file's size in MB with one decimal (0.0 while it does not exist).
megabytes() {
  local bytes
  bytes=$(stat -c %s "$1" 2>/dev/null || echo 0)
  awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }'
}

#!/bin/sh
# Runs a command on a virtual X display of its own. Xvfb picks a free display number itself
# (-displayfd), so runs side by side never race for one; the display ends with the command,
# whose exit code this returns. The folder of Xvfb's display number and log is gone before
# the command starts, so a wrapper killed with it leaves nothing behind.
set -u
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 400 ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
  tries=$((tries + 1))
done
display=$(cat "$dir/display")
rm -rf "$dir"
DISPLAY=:$display "$@"

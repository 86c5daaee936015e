#!/bin/sh
# Runs the command under openbox on the current display: iconify, work areas
# and the window manager's side of minimum sizes need one.
ready=$(mktemp -u /tmp/tesk-openbox-XXXXXX)
openbox --sm-disable --startup "touch $ready" >/dev/null 2>&1 &
wm=$!
i=0
while [ ! -e "$ready" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
rm -f "$ready"
"$@"
status=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $status

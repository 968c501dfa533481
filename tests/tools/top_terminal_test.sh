#!/usr/bin/env bash
# tavrel-top in a real terminal: `scripts/run` typed into a shell in a tmux
# pane shows the header and process rows, redrawn in place. Beside a child
# busy a tenth of one processor (Linux), that child is shown above 0 and
# above every idle process; ? shows the help and any key hides it; / with a
# filter leaves only the rows whose path holds it, Esc clears it; at 40 and
# 61 columns every header line is whole. q, Ctrl-C and (Linux) Ctrl-\ each
# end it with exit status 0, the prompt back, the cursor shown, the table gone from
# the screen (on Linux: the alternate screen left) and the terminal's modes
# as they were. Every check waits, bounded, for what the screen shows.
#   top_terminal_test.sh ROOT BUILD_DIR [--windows | --busy-child PROGRAM]
# BUILD_DIR is the build tree scripts/run builds and runs (TAVREL_BUILD_DIR).
set -uo pipefail
root=$1 build=$2 windows= busy=
case ${3:-} in
  --windows) windows=--windows ;;
  --busy-child) busy=$4 ;;
esac

if ! command -v tmux >/dev/null; then
  echo "tmux is missing: scripts/setup installs it"
  exit 1
fi
work=$(mktemp -d)
tmux_() { tmux -S "$work/tmux" "$@"; }
child=
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; tmux_ kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT

screen() { tmux_ capture-pane -p -t top; }
pane() { tmux_ display-message -p -t top "$1"; }
fail() {
  echo "FAIL: $*"
  echo "---- screen"
  screen
  exit 1
}
# wait_for SECONDS DESCRIPTION PATTERN...: until the screen matches every
# extended regular expression ("!PATTERN": matches none of its lines).
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds)) pattern text
  while ((SECONDS < deadline)); do
    text=$(screen)
    for pattern in "$@"; do
      if [[ $pattern == '!'* ]]; then
        grep -Eq -- "${pattern:1}" <<<"$text" && continue 2
      else
        grep -Eq -- "$pattern" <<<"$text" || continue 2
      fi
    done
    return 0
  done
  fail "no $what within $seconds s"
}
# wait_until SECONDS DESCRIPTION COMMAND...: until COMMAND, given the screen
# on standard input, succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    screen | "$@" && return 0
  done
  fail "no $what within $seconds s"
}
prompt_is_last() { sed '/^[[:space:]]*$/d' | tail -n 1 | grep -Eq '^prompt\$ ?$'; }

# The header's lines, whole: the bars may be narrower, no word is cut.
header=('^tavrel-top   h: help   q: quit$' '^CPU +[0-9]+% \[[#.]+\] of [0-9]+ processors?$'
  '^Memory +[0-9]+% \[[#.]+\]$' '^Processes [0-9]+(   CPU% of one processor)?$'
  '^(Processes [0-9]+   )?CPU% of one processor$' '^    PID   CPU%  PATH$')
row='^ +[0-9]+ +([0-9]+\.[0-9]|-)  [^ ]'

# The busy child's row shows a share above 0, and no idle or new process
# comes before it.
busy_first() {
  awk -v pid="$child" '
    $1 == pid { found = ($2 != "-" && $2 + 0 > 0); exit }
    /^ +[0-9]+ +(0\.0|-)  / { exit }
    END { exit !found }'
}
# Rows are shown, and every one's path holds the filter.
only_filtered() {
  awk -v filter="$1" '
    /^ +[0-9]+ +([0-9]+\.[0-9]|-)  / { rows++; if (index(tolower($0), tolower(filter)) == 0) bad++ }
    END { exit !(rows > 0 && bad == 0) }'
}

tmux_ -f /dev/null new-session -d -s top -x 100 -y 60 \
  "env PS1='prompt\$ ' bash --norc --noprofile -i"
wait_for 10 "shell prompt" '^prompt\$'

run=(TAVREL_BUILD_DIR="'$build'" "'$root/scripts/run'")
[ "$windows" = --windows ] && run+=(--windows)
if [ -n "$busy" ]; then
  "$busy" &
  child=$!
  filter=$(basename "$busy")
else
  filter=tavrel-top  # under Wine the processes are Wine's own
fi

# Each run: the key that ends it and the columns it starts in. The first
# also takes the keys; the last starts wide and, on Linux, is made narrower
# while it runs (Wine's console on a terminal does not follow a resize).
runs=(q:100 C-c:40 q:61)
[ "$windows" = --windows ] || runs=(q:100 C-c:40 q:100:61 'C-\:80')
for run_spec in "${runs[@]}"; do
  IFS=: read -r key columns resized <<<"$run_spec"
  rm -f "$work/before" "$work/after"
  tmux_ resize-window -t top -x "$columns" -y 60
  tmux_ send-keys -t top "clear; stty -g >'$work/before'; ${run[*]}; echo exit=\$?; stty -g >'$work/after'" Enter
  wait_for 90 "header and process row at $columns columns" "${header[@]}" "$row"
  if [ "$windows" != --windows ]; then
    [ "$(pane '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
  fi
  [ "$(pane '#{cursor_flag}')" = 0 ] || fail "the cursor shows while drawing"
  if [ -n "$resized" ]; then
    tmux_ resize-window -t top -x "$resized" -y 30
    wait_for 20 "whole header at $resized columns" "${header[@]}" "$row"
  fi

  if [ "$run_spec" = "${runs[0]}" ]; then
    if [ -n "$child" ]; then
      wait_until 20 "busy child $child above 0 and above every idle process" busy_first
      echo "busy child: $(screen | grep -E "^ +$child ")"
    fi

    tmux_ send-keys -t top '?'
    wait_for 10 "help after ?" '^Keys$' '^  /      filter by path' '^Any key closes this help\.$' \
      '!^    PID   CPU%  PATH$'
    tmux_ send-keys -t top x
    wait_for 10 "rows after a key hid the help" '!^Keys$' '^    PID   CPU%  PATH$' "$row"

    tmux_ send-keys -t top / && tmux_ send-keys -t top -l "${filter^^}"
    wait_for 10 "filter typed" "^Filter: ${filter^^}_   Enter keeps, Esc clears$"
    wait_until 10 "only rows holding $filter" only_filtered "$filter"
    tmux_ send-keys -t top Enter
    wait_for 10 "filter kept" "^Filter: ${filter^^}   [0-9]+ shown   Esc clears$"
    tmux_ send-keys -t top Escape
    wait_for 10 "filter cleared" '!^Filter:' "${header[@]}"
    tmux_ send-keys -t top Z
    wait_for 10 "hint for an unknown key" '^Z: not a key here; h or \? lists them$'

    echo "keys, help and filter as they should be"
  fi

  tmux_ send-keys -t top "$key"
  wait_for 20 "exit status and prompt after $key" '^exit=[0-9]+$'
  for ((i = 0; i < 50; i++)); do [ -s "$work/after" ] && break; sleep 0.1; done
  grep -qx 'exit=0' <<<"$(screen)" || fail "exit status after $key is not 0"
  # The shell prints its prompt a moment after the last command of the line.
  wait_until 10 "prompt after $key" prompt_is_last
  [ "$(pane '#{alternate_on}')" = 0 ] || fail "still on the alternate screen after $key"
  [ "$(pane '#{cursor_flag}')" = 1 ] || fail "the cursor stays hidden after $key"
  ! screen | grep -q 'PID   CPU%' || fail "the table stays on the screen after $key"
  cmp -s "$work/before" "$work/after" ||
    fail "terminal modes differ after $key: $(cat "$work/before") / $(cat "$work/after")"
  echo "$run_spec: whole header and rows shown, stopped by $key with status 0, terminal restored"
done

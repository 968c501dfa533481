#!/usr/bin/env bash
# tavrel-top in a real terminal: `scripts/run` typed into a shell in a tmux
# pane shows the header and process rows, redrawn in place; q, and then
# Ctrl-C, each end it with exit status 0, the prompt back, the cursor shown,
# the table gone from the screen (on Linux: the alternate screen left) and
# the terminal's modes as they were. Every wait is bounded.
#   top_terminal_test.sh ROOT BUILD_DIR [--windows]
# BUILD_DIR is the build tree scripts/run builds and runs (TAVREL_BUILD_DIR).
set -uo pipefail
root=$1 build=$2 windows=${3:-}

if ! command -v tmux >/dev/null; then
  echo "tmux is missing: scripts/setup installs it"
  exit 1
fi
work=$(mktemp -d)
tmux_() { tmux -S "$work/tmux" "$@"; }
trap 'tmux_ kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT

screen() { tmux_ capture-pane -p -t top; }
pane() { tmux_ display-message -p -t top "$1"; }
fail() {
  echo "FAIL: $*"
  echo "---- screen"
  screen
  exit 1
}
# wait_for SECONDS DESCRIPTION PATTERN...: until the screen matches every
# extended regular expression.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds)) pattern text
  while ((SECONDS < deadline)); do
    text=$(screen)
    for pattern in "$@"; do
      grep -Eq -- "$pattern" <<<"$text" || continue 2
    done
    return 0
  done
  fail "no $what within $seconds s"
}
last_line() { screen | sed '/^[[:space:]]*$/d' | tail -n 1; }

tmux_ -f /dev/null new-session -d -s top -x 100 -y 30 \
  "env PS1='prompt\$ ' bash --norc --noprofile -i"
wait_for 10 "shell prompt" '^prompt\$'

row='^ +[0-9]+ +[0-9]+  [^ ]'
run=(TAVREL_BUILD_DIR="'$build'" "'$root/scripts/run'")
[ "$windows" = --windows ] && run+=(--windows)

for key in q C-c; do
  rm -f "$work/before" "$work/after"
  tmux_ send-keys -t top "clear; stty -g >'$work/before'; ${run[*]}; echo exit=\$?; stty -g >'$work/after'" Enter
  wait_for 90 "header and process row" '^tavrel-top ' '^CPU +[0-9]+% \[' '^Memory +[0-9]+% \[' \
    '^Processes [0-9]+' "$row"
  if [ "$windows" != --windows ]; then
    [ "$(pane '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
  fi
  [ "$(pane '#{cursor_flag}')" = 0 ] || fail "the cursor shows while drawing"

  tmux_ send-keys -t top "$key"
  wait_for 20 "exit status and prompt after $key" '^exit=[0-9]+$'
  for ((i = 0; i < 50; i++)); do [ -s "$work/after" ] && break; sleep 0.1; done
  grep -qx 'exit=0' <<<"$(screen)" || fail "exit status after $key is not 0"
  [[ $(last_line) =~ ^prompt\$\ ?$ ]] || fail "no prompt after $key"
  [ "$(pane '#{alternate_on}')" = 0 ] || fail "still on the alternate screen after $key"
  [ "$(pane '#{cursor_flag}')" = 1 ] || fail "the cursor stays hidden after $key"
  ! screen | grep -q 'PID  CPU%' || fail "the table stays on the screen after $key"
  cmp -s "$work/before" "$work/after" ||
    fail "terminal modes differ after $key: $(cat "$work/before") / $(cat "$work/after")"
  echo "$key: header and rows shown, stopped with status 0, terminal restored"
done

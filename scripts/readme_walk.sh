#!/usr/bin/env bash
# The README's demo walked as a newcomer walks it on a fresh clone: the demo
# serving (scripts/demo.sh, what `make demo` runs once it has built), then each
# command the README gives for a second terminal, checked to act on the
# program folder the demo serves and on no other. Then an entry is posted, the
# demo started again, and the entry is still in its Tally with no deletion
# reported by the change watch. CI runs it after the test programs.
#
#   scripts/readme_walk.sh [build folder]   (default build; CI gives build-asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
for f in runner tests/fakes/tally_sim tests/fakes/messages_fake; do
    [ -x "$build/$f" ] || { echo "readme walk: $build/$f is not built" >&2; exit 1; }
done
clone=$(mktemp -d "${TMPDIR:-/tmp}/kivo-readme.XXXXXX")
pids=()
stop_all() {
    for p in "${pids[@]}"; do
        kill -INT -- "-$p" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    pids=()
}
trap 'stop_all; rm -rf "$clone"' EXIT
fail() {
    echo "readme walk: FAIL: $*" >&2
    [ -f "$clone/demo.log" ] && { echo "--- the demo's output:" >&2; tail -n 40 "$clone/demo.log" >&2; }
    exit 1
}
pass() { echo "readme walk: ok: $*"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts a program in a process group of its own (so that stopping it stops
# what it started) and records it.
start() { setsid "$@" & pids+=($!); }

# A fresh clone as the demo sees one: the pages and the demo script of this
# tree, and a build folder holding the two programs the demo runs.
mkdir -p "$clone/scripts" "$clone/build/tests/fakes"
ln -s "$root/web" "$clone/web"
cp "$root/scripts/demo.sh" "$clone/scripts/"
ln -s "$build/runner" "$clone/build/runner"
ln -s "$build/tests/fakes/tally_sim" "$clone/build/tests/fakes/tally_sim"

# The AI service stand-in, so that `ask` shows whose settings it read.
answer="The walk's answer from the AI service."
start "$build/tests/fakes/messages_fake" --answer "$answer" >"$clone/ai.log" 2>&1
for _ in $(seq 1 100); do grep -q "^listening on" "$clone/ai.log" && break; sleep 0.1; done
ai_port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$clone/ai.log")
[ -n "$ai_port" ] || fail "the AI service stand-in did not start"

# The ports moved as the README says, in config.ini at the top of the clone.
tally_port=$(free_port)
web_port=$(free_port)
cat >"$clone/config.ini" <<EOF
[tally]
port = $tally_port
[server]
port = $web_port
[ai]
proxy_url = http://127.0.0.1:$ai_port/v1/messages
[daily_report]
enabled = no
open_browser = no
EOF

api() { curl -s --max-time "${3:-30}" ${2:+-H 'Content-Type: application/json' -d "$2"} "http://127.0.0.1:$web_port$1"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

demo_up() {
    start bash scripts/demo.sh build >>"$clone/demo.log" 2>&1
    for _ in $(seq 1 1200); do
        [ "$(api /api/status '' 2 | json 'd.get("ok", True)' 2>/dev/null)" = "True" ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || fail "the demo ended"
        sleep 0.25
    done
    # The sync the program starts with has run to its end once a sync asked
    # for here runs.
    for _ in $(seq 1 240); do
        [ "$(api /api/sync '{}' 600 | json 'd.get("ok")' 2>/dev/null)" = "True" ] && return
        sleep 0.5
    done
    fail "no sync ran in the demo"
}

echo "readme walk: the demo in $clone"
cd "$clone"
demo_up
pass "make demo serves on $web_port with Tally on $tally_port"

out=$(./runner companies 2>&1) || fail "./runner companies: $out"
grep -q "(books from .*, last voucher " <<<"$out" || fail "./runner companies lists no company: $out"
pass "./runner companies"

out=$(./runner sync --full 2>&1) || fail "./runner sync --full: $out"
[ -e build/data ] && fail "./runner sync --full wrote into build/data"
[ -e build/config.ini ] && fail "a command read or made build/config.ini"
ls data/*.db >/dev/null 2>&1 || fail "./runner sync --full left no copy in data/"
pass "./runner sync --full"

out=$(./runner ask "What were my sales this month?" 2>&1) || fail "./runner ask: $out"
grep -qF "$answer" <<<"$out" || fail "./runner ask did not use config.ini's AI settings: $out"
pass "./runner ask"

# The simulator alone, as the README gives it (on Tally's own port, when free).
if python3 -c 'import socket; socket.socket().bind(("127.0.0.1", 9000))' 2>/dev/null; then
    start build/tests/fakes/tally_sim --port 9000 --books build/demo/demo_books.json >"$clone/sim9000.log" 2>&1
    for _ in $(seq 1 100); do grep -q "^listening on 9000" "$clone/sim9000.log" && break; sleep 0.1; done
    grep -q "^listening on 9000" "$clone/sim9000.log" || fail "the simulator alone: $(cat "$clone/sim9000.log")"
    kill -INT -- "-${pids[-1]}"
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]'
    pass "build/tests/fakes/tally_sim --port 9000 --books build/demo/demo_books.json"
else
    echo "readme walk: port 9000 is taken here: the simulator alone is left out"
fi

# An entry posted into the demo, then the demo started again.
debtor=$(api /api/masters | json 'd["debtors"][0]')
today=$(date +%F)
narration="Posted in the README walk"
body=$(python3 -c 'import json,sys; print(json.dumps({"voucher_type": "Receipt", "date": sys.argv[1], "narration": sys.argv[2],
    "lines": [{"ledger": "Cash", "side": "dr", "amount": 1111}, {"ledger": sys.argv[3], "side": "cr", "amount": 1111}]}))' \
    "$today" "$narration" "$debtor")
id=$(api /api/entry/draft_voucher "$body" | json 'd["draft"]["id"]') || fail "no draft"
status=$(api /api/entry/confirm "{\"id\": \"$id\"}" 120 | json 'd["draft"]["status"]')
[ "$status" = "done" ] || fail "the entry was not posted: $status"
api /api/sync '{}' 600 >/dev/null || true
stop_all
demo_up
grep -qF "$narration" build/demo/imported.json || fail "the posted entry is not kept beside the demo books"
deleted=$(api "/api/cctv?days=30&kind=deleted" | json 'len(d["events"])')
[ "$deleted" = 0 ] || fail "the change watch reports $deleted deleted voucher(s) after the restart"
pass "an entry posted into the demo is there after it starts again"

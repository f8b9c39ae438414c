#!/usr/bin/env bash
# A user's first day with the Windows program, run under Wine against the
# peers running here on Linux: runner.exe says its version, lists the demo
# companies of the Tally simulator, syncs them into copies that must equal,
# row for row, the copies the Linux program makes of the same books, asks a
# question through the Messages API fake, and serves /api/status and the
# question page. The program folder's name holds Gujarati letters (so does
# the data folder inside it), config.ini is written as Windows editors write
# it (a byte-order mark, CR LF) and must read the same on both systems, and a
# secret protected by Windows data protection reads back.
#
# Then a PC's first day as a user has it, in a fresh program folder whose
# name holds a blank, "&" and Gujarati letters: `runner.exe install --auto`
# runs to its RESULT lines, the launcher it made (the target of the Desktop
# icon) run through cmd /c starts `runner.exe serve`, /api/status answers
# here, a second run of the launcher leaves the one server alone, and the
# Startup entry names the same folder and start file. Where Wine falls short
# of Windows the nearest thing is checked, and the line says so.
#
#   scripts/wine_smoke.sh [linux build folder] [windows build folder]
#
# The Linux build folder gives the simulator, the fake and the Linux program
# (build-asan by default); the Windows one runner.exe and platform_probe.exe
# (build-win, `make windows`). Wine runs headless with a prefix of its own in
# a temporary folder, removed at the end with everything else.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lin=$(cd "${1:-$here/build-asan}" && pwd)
win=$(cd "${2:-$here/build-win}" && pwd)
for f in "$lin/tests/fakes/tally_sim" "$lin/tests/fakes/messages_fake" "$lin/runner" "$lin/platform_probe" \
         "$win/runner.exe" "$win/platform_probe.exe"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f (build both: make build, make windows)" >&2; exit 1; }
done
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "Wine is not installed (scripts/install-deps.sh --windows)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-wine.XXXXXX")
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko set-up dialogs, no display.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY || true
# The Linux program's secrets key lives in the run's own folder.
export XDG_CONFIG_HOME="$work/xdg"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
started=$(date +%s)

# Starts a peer (a Linux program printing "listening on PORT") and prints the port.
start_peer() {
    local name=$1; shift
    local log="$work/$name.log"
    "$@" >"$log" 2>&1 &
    local pid=$!
    # Called inside $(...): the pid goes to a file the clean-up reads.
    echo "$pid" > "$work/$name.pid"
    for _ in $(seq 1 300); do
        if grep -q "^listening on" "$log"; then sed -n 's/^listening on //p' "$log" | head -n1; return 0; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "$name did not start:" >&2
    cat "$log" >&2
    exit 1
}

# Prints /api/status of the server on port $1 once it answers (nothing when
# it has not within $2 half seconds).
await_status() {
    local out=""
    for _ in $(seq 1 "$2"); do
        out=$(curl -s --max-time 5 "http://127.0.0.1:$1/api/status" || true)
        [ -n "$out" ] && break
        sleep 0.5
    done
    printf '%s' "$out"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- the peers: demo books on the simulator, the Messages API fake
books="$work/books.json"
"$lin/tests/fakes/tally_sim" --no-serve --seed 7 --vouchers 600 --companies 2 --end-date 2026-03-31 \
    --save "$books" >/dev/null
tally_port=$(start_peer tally_sim "$lin/tests/fakes/tally_sim" --port 0 --books "$books")
answer="The smoke test's answer: ₹1,23,456.78 receivable."
ai_port=$(start_peer messages_fake "$lin/tests/fakes/messages_fake" --answer "$answer")
serve_port=$(free_port)

# ---- the program folders: Gujarati letters in both names
gu_name="કિવો હિસાબ"
lin_dir="$work/linux/$gu_name"
win_dir="$work/windows/$gu_name"
mkdir -p "$lin_dir" "$win_dir"
cp -r "$here/web" "$lin_dir/web"
cp -r "$here/web" "$win_dir/web"
cp "$lin/runner" "$lin/platform_probe" "$lin_dir/"
cp "$win/runner.exe" "$win/platform_probe.exe" "$win_dir/"

# config.ini as a Windows editor saves it: a byte-order mark and CR LF.
write_ini() {
    printf '\xEF\xBB\xBF[tally]\r\nhost = 127.0.0.1\r\nport = %s\r\n\r\n[ai]\r\nproxy_url = http://127.0.0.1:%s/v1/messages\r\nreply_language = ગુજરાતી\r\n\r\n[server]\r\nport = %s\r\n\r\n[daily_report]\r\nenabled = no\r\nopen_browser = no\r\ntime = 07:30\r\n\r\n[backup]\r\nfolder = C:\\Users\\ભાવેશ\\Backups\r\n' \
        "$tally_port" "$ai_port" "$serve_port" > "$1"
}
write_ini "$lin_dir/config.ini"
write_ini "$win_dir/config.ini"

# Runs the Windows program from its folder (the folder is found from the
# program's own path, as on a user's PC).
winrun() { (cd "$win_dir" && "$wine" "$win_dir/$1" "${@:2}"); }
linrun() { (cd "$lin_dir" && "$lin_dir/$1" "${@:2}"); }

echo "--- preparing the Wine prefix"
t0=$(date +%s)
"$wine" wineboot --init >/dev/null 2>&1 || true
wineserver -w || true
echo "    ($(( $(date +%s) - t0 ))s)"

echo "--- runner.exe"
if out=$(winrun runner.exe version 2>&1) && [ -n "$out" ]; then pass "version: $out"; else fail "version: $out"; fi

companies_out=$(winrun runner.exe companies 2>&1) || true
lin_companies=$(linrun runner companies 2>&1) || true
if [ -n "$companies_out" ] && [ "$(printf '%s' "$companies_out" | tr -d '\r')" = "$lin_companies" ]; then
    pass "companies (the same list as on Linux)"
else
    fail "companies: Windows said
$companies_out
Linux said
$lin_companies"
fi

if winrun runner.exe sync >"$work/win-sync.log" 2>&1; then pass "sync"; else fail "sync: $(tail -n 20 "$work/win-sync.log")"; fi
if linrun runner sync >"$work/lin-sync.log" 2>&1; then pass "sync on Linux"; else fail "sync on Linux: $(tail -n 20 "$work/lin-sync.log")"; fi

# The copies, table by table and row by row. Only what records when the copy
# was made (the moments of the sync, its duration) may differ.
if python3 - "$lin_dir/data" "$win_dir/data" <<'EOF'
import glob, os, sqlite3, sys
lin, win = sys.argv[1], sys.argv[2]
names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(lin, "*.db")))
if not names or names != sorted(os.path.basename(p) for p in glob.glob(os.path.join(win, "*.db"))):
    print("the copies differ in name:", names); sys.exit(1)
def dump(path):
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    out = {}
    for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"):
        cols = [r[1] for r in db.execute(f'PRAGMA table_info("{t}")')]
        rows = db.execute(f'SELECT * FROM "{t}"').fetchall()
        out[t] = (cols, sorted(rows, key=repr))
    return out
bad = 0
total = 0
for n in names:
    a, b = dump(os.path.join(lin, n)), dump(os.path.join(win, n))
    if sorted(a) != sorted(b):
        print(n, "tables differ:", sorted(set(a) ^ set(b))); bad += 1; continue
    for t in a:
        cols, ra = a[t]
        rb = b[t][1]
        total += len(ra)
        if ra == rb: continue
        # Columns that hold the time of the sync itself.
        timed = [i for i, c in enumerate(cols) if any(w in c.lower() for w in ("time", "_at", "seconds", "elapsed", "duration"))]
        strip = lambda rows: sorted((tuple(v for i, v in enumerate(r) if i not in timed) for r in rows), key=repr)
        if timed and strip(ra) == strip(rb):
            continue
        # Key and value tables (meta): the keys that record the sync itself
        # (its moments, to the minute in "..._on", and the measured batch speed).
        if cols[:2] == ["key", "value"]:
            moment = lambda k: str(k).lower().endswith("_on") or any(w in str(k).lower() for w in ("last_", "_at", "time", "seconds", "duration", "elapsed", "rate"))
            kept = lambda rows: sorted((r for r in rows if not moment(r[0])), key=repr)
            if kept(ra) == kept(rb):
                continue
            print(f"{n}: {t} differs in", sorted({r[0] for r in set(ra) ^ set(rb)}))
        print(f"{n}: table {t} differs ({len(ra)} rows on Linux, {len(rb)} on Windows)"); bad += 1
print(f"{len(names)} copies, {total} rows compared")
sys.exit(1 if bad else 0)
EOF
then pass "the copies synced under Wine equal the Linux copies"; else fail "the copies differ"; fi

if out=$(winrun runner.exe ask "What is receivable today?" 2>&1) && grep -qF "$answer" <<<"$out"; then
    pass "ask (answered through the fake)"
else
    fail "ask: $out"
fi

echo "--- serving"
(cd "$win_dir" && exec "$wine" "$win_dir/runner.exe" serve --no-browser) >"$work/serve.log" 2>&1 &
pids+=($!)
status=$(await_status "$serve_port" 600)
if grep -q '"version"' <<<"$status"; then pass "/api/status"; else fail "/api/status: $status $(tail -n 20 "$work/serve.log")"; fi
page=$(curl -s --max-time 10 -w '\n%{http_code}' "http://127.0.0.1:$serve_port/" || true)
if [ "$(tail -n1 <<<"$page")" = "200" ] && grep -qi "<html" <<<"$page"; then pass "the question page"; else fail "the question page: $(tail -n1 <<<"$page")"; fi
wineserver -k >/dev/null 2>&1 || true

echo "--- a first day: install --auto, the launcher, the Startup entry"
# Where Wine 8 falls short of Windows: its findstr ends with 0 whether or not
# a line matched, so the launcher would always take the server for running.
# A stand-in with findstr's plain filtering goes first on Wine's PATH (cmd runs
# a pipeline's batch file in its own process, so it must be a program). Its
# netstat lists no socket, so the launcher always takes its start branch and
# one server is kept by start_zandrel.bat and runner.exe, which ends when its
# port is taken. PowerShell is a stub (no .lnk: the browser link is made), and
# cmd cannot read a batch file as UTF-8 (chcp 65001 is refused), so the
# Startup entry of a Gujarati folder is read here rather than run.
fd_start=$(date +%s)
mkdir -p "$work/shim"
cat > "$work/shim/findstr.c" <<'EOF_C'
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    char line[4096];
    int found = 0;
    if (argc < 2) return 2;
    while (fgets(line, sizeof line, stdin))
        if (strstr(line, argv[1])) { fputs(line, stdout); found = 1; }
    return found ? 0 : 1;
}
EOF_C
x86_64-w64-mingw32-gcc -O1 -o "$work/shim/findstr.exe" "$work/shim/findstr.c"
"$wine" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH /t REG_EXPAND_SZ \
    /d "$(winepath -w "$work/shim" | tr -d '\r');%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\system32\wbem;%SystemRoot%\system32\WindowsPowershell\v1.0" /f >/dev/null 2>&1
wineserver -k >/dev/null 2>&1 || true
fd_dir="$work/first day/Kivo & $gu_name"
fd_port=$(free_port)
mkdir -p "$fd_dir"
cp -r "$here/web" "$fd_dir/web"
cp "$win/runner.exe" "$fd_dir/"
printf '[tally]\r\nhost = 127.0.0.1\r\nport = %s\r\n\r\n[ai]\r\nproxy_url = http://127.0.0.1:%s/v1/messages\r\n\r\n[server]\r\nport = %s\r\n' \
    "$tally_port" "$ai_port" "$fd_port" > "$fd_dir/config.ini"
# The browser the program opens is this recorder (Wine hands URLs to it).
printf '#!/bin/sh\necho "$@" >> "%s/browser.log"\n' "$work" > "$work/browser.sh"
chmod +x "$work/browser.sh"
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser.sh" /f >/dev/null 2>&1 || true
fdrun() { (cd "$fd_dir" && "$wine" "$@"); }
servers() { pgrep -f 'runner\.exe serve' || true; }

t0=$(date +%s)
if fdrun "$fd_dir/runner.exe" install --auto >"$work/install.log" 2>&1 && grep -q "^STEP Done" "$work/install.log" &&
   [ "$(tr -d '\r' <"$work/install.log" | grep -E '^(STEP|RESULT) ' | tr '\n' '|')" = \
     "STEP Setting up Kivo AI...|STEP Finding Tally...|RESULT tally_ini=not_found|RESULT tally=ok|STEP Making the Desktop icon...|STEP Done|" ]; then
    pass "install --auto ran to its RESULT lines ($(( $(date +%s) - t0 ))s)"
else
    fail "install --auto: $(cat "$work/install.log")"
fi
for f in Kivo_AI.bat _runner.bat start_zandrel.bat; do
    [ -f "$fd_dir/$f" ] || fail "install --auto made no $f"
done

# The Desktop icon runs the launcher in the program folder.
fdrun cmd /c Kivo_AI.bat >"$work/launcher1.log" 2>&1 || true
status=$(await_status "$fd_port" 240)
first=$(servers)
if grep -q '"version"' <<<"$status" && [ "$(wc -w <<<"$first")" = 1 ]; then
    pass "the launcher started runner.exe serve and /api/status answers"
else
    fail "the launcher: status '$status', servers '$first', $(cat "$work/launcher1.log")"
fi
for _ in $(seq 1 20); do [ -s "$work/browser.log" ] && break; sleep 0.5; done
if grep -qF "http://localhost:$fd_port" "$work/browser.log" 2>/dev/null; then
    pass "the first start opened the browser on http://localhost:$fd_port/"
else
    echo "note the browser was not seen opening (Wine's browser hand-over)"
fi

# A second start: at most a short-lived runner.exe that finds its port taken.
fdrun cmd /c Kivo_AI.bat >"$work/launcher2.log" 2>&1 || true
seen_second=no
for _ in $(seq 1 40); do
    n=$(servers | wc -w)
    [ "$n" -gt 1 ] && seen_second=yes
    [ "$seen_second" = yes ] && [ "$n" -le 1 ] && break
    sleep 0.5
done
if [ "$(servers)" = "$first" ] && curl -s --max-time 5 "http://127.0.0.1:$fd_port/api/status" | grep -q '"version"'; then
    pass "a second launcher run left the one server (a second runner.exe started: $seen_second)"
else
    fail "a second launcher run: servers before '$first', now '$(servers)'"
fi

startup=$(find "$WINEPREFIX/drive_c/users" -ipath '*/Start Menu/Programs/Startup/Kivo AI.bat' | head -n1)
fd_win=$(winepath -w "$fd_dir" 2>/dev/null | tr -d '\r')
if [ -n "$startup" ] && [ "$(tr -d '\r' <"$startup")" = "@echo off
chcp 65001 >nul
cd /d \"$fd_win\"
start \"Kivo AI Server\" /min cmd /c .\\start_zandrel.bat --no-browser" ] && [ -f "$fd_dir/start_zandrel.bat" ]; then
    pass "the Startup entry names the program folder and its start_zandrel.bat (read, not run)"
else
    fail "the Startup entry ($startup): $(cat "$startup" 2>/dev/null) for $fd_win"
fi
wineserver -k >/dev/null 2>&1 || true
echo "    ($(( $(date +%s) - fd_start ))s)"

echo "--- settings and secrets"
lin_cfg=$(linrun platform_probe config "$lin_dir/config.ini" 2>/dev/null) || true
win_cfg=$(winrun platform_probe.exe config 'config.ini' 2>/dev/null | tr -d '\r') || true
if [ -n "$win_cfg" ] && [ "$win_cfg" = "$lin_cfg" ] && grep -q "ગુજરાતી" <<<"$win_cfg"; then
    pass "config.ini with a byte-order mark and CR LF reads the same on both"
else
    fail "config.ini: Linux read
$lin_cfg
Windows read
$win_cfg"
fi
if out=$(winrun platform_probe.exe round-trip "sk-ant-smoke-ગુજરાતી-0123" 2>&1) && [ "$(tr -d '\r' <<<"$out")" = "ok" ]; then
    pass "Windows data protection round-trips a secret"
else
    fail "data protection: $out"
fi
linux_secret=$(linrun platform_probe protect "sk-ant-made-on-linux")
out=$(winrun platform_probe.exe unprotect "$linux_secret" 2>&1 | tr -d '\r') || true
if grep -q "please type it again" <<<"$out"; then
    pass "a secret protected on Linux asks to be typed again on Windows"
else
    fail "a Linux secret on Windows: $out"
fi

echo "--- $(( $(date +%s) - started ))s in all"
if [ "$failures" -gt 0 ]; then
    echo "$failures step(s) failed"
    exit 1
fi
echo "all steps passed"

#!/usr/bin/env bash
# `make demo`: demo books served by the Tally simulator on the configured Tally
# port, then the program against it. Usage: scripts/demo.sh [build folder]
#
# The program's folder is the one that holds `web/`: for a build of this source
# tree that is the source folder itself, so the settings (config.ini) and
# everything the program keeps (data/) are read and written there, not in the
# build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
sim="$build/tests/fakes/tally_sim"
if [ ! -x "$sim" ] || [ ! -x "$build/runner" ]; then
    echo "The program or the Tally simulator is not built: run 'make demo' (it builds both)." >&2
    exit 1
fi
ini="$here/config.ini"

# The Tally port of config.ini (section [tally], key port), 9000 when not set.
port=9000
if [ -f "$ini" ]; then
    p=$(awk -F'[=:]' '/^[[:space:]]*\[/{s=$0} s~/^[[:space:]]*\[tally\]/ && tolower($1)~/^[[:space:]]*port[[:space:]]*$/{gsub(/[[:space:]]/,"",$2); v=$2} END{print v}' "$ini")
    if [[ "$p" =~ ^[0-9]+$ ]] && [ "$p" -ge 1 ] && [ "$p" -le 65535 ]; then port=$p; fi
fi

# The demo books live in the build folder: they are made afresh each time.
demo="$build/demo"
mkdir -p "$demo"
books="$demo/demo_books.json"
today=$(date +%F)
echo "Making demo books up to today ($today): $books"
"$sim" --no-serve --seed 1 --vouchers 5000 --companies 2 --end-date "$today" --save "$books"

log="$demo/tally_sim.log"
"$sim" --port "$port" --books "$books" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    if grep -q "^listening on" "$log" 2>/dev/null; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "The Tally simulator did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done
echo "Tally simulator $(head -n1 "$log") with the demo books"
echo "Settings: $ini   Data: $here/data/"

# The program takes the folder it stands in as its own; the build folder has
# no web/, so it is started under the name of a program in this folder.
program() { (exec -a "$here/runner" "$build/runner" "$@"); }
# A failure to list the companies is shown, and the demo goes on to serve.
program companies || true
# The program itself: it syncs the demo books, then serves the question page
# until Ctrl+C.
program serve

#!/usr/bin/env bash
# `make demo`: demo books served by the Tally simulator on the configured Tally
# port, then the program against it. Usage: scripts/demo.sh [build folder]
#
# The program's folder is the folder of the program as it was started. The
# demo puts the program into this source folder (`runner`, a link to the one
# built), so that it and every command word run from a second terminal as
# `./runner ...` read the settings (config.ini) and keep their data (data/)
# here, beside `web/`, and never in the build folder.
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

# The program in this folder. A file of that name that is not the demo's own
# link is left alone: the demo does not overwrite what it did not make.
link="$here/runner"
if [ -e "$link" ] && [ ! -L "$link" ]; then
    echo "$link is not the demo's link to the built program: move it away and run 'make demo' again." >&2
    exit 1
fi
ln -sfn "$(realpath -s --relative-to="$here" "$build/runner")" "$link"

# The demo books live in the build folder: they are made afresh each time, up
# to today. What was posted into them is kept beside them (imported.json) and
# put back each time, so the entries made in the demo stay in its Tally.
demo="$build/demo"
mkdir -p "$demo"
books="$demo/demo_books.json"
today=$(date +%F)
echo "Making demo books up to today ($today): $books"
"$sim" --no-serve --seed 1 --vouchers 5000 --companies 2 --end-date "$today" --save "$books"

log="$demo/tally_sim.log"
"$sim" --port "$port" --books "$books" --keep "$demo/imported.json" >"$log" 2>&1 &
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

program() { "$link" "$@"; }
# A failure to list the companies is shown, and the demo goes on to serve.
program companies || true
# The program itself: it syncs the demo books, then serves the question page
# until Ctrl+C.
program serve

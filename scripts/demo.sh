#!/usr/bin/env bash
# `make demo`: demo books served by the Tally simulator on the configured Tally
# port, then the program against it. Usage: scripts/demo.sh [build folder]
set -euo pipefail
build=${1:-build}
sim="$build/tests/fakes/tally_sim"
if [ ! -x "$sim" ]; then
    echo "The Tally simulator is not built: configure with -DKIVO_TESTS=ON (the default) and build." >&2
    exit 1
fi

# The Tally port of config.ini (section [tally], key port), 9000 when not set.
port=9000
for ini in "$build/config.ini" config.ini; do
    if [ -f "$ini" ]; then
        p=$(awk -F= '/^[[:space:]]*\[/{s=tolower($0)} s~/\[tally\]/ && tolower($1)~/^[[:space:]]*port[[:space:]]*$/{gsub(/[[:space:]]/,"",$2); print $2; exit}' "$ini")
        if [[ "$p" =~ ^[0-9]+$ ]]; then port=$p; fi
        break
    fi
done

demo="$build/demo"
mkdir -p "$demo"
books="$demo/demo_books.json"
echo "Making demo books: $books"
"$sim" --no-serve --seed 1 --vouchers 5000 --companies 2 --save "$books"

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

"$build/runner" companies
# The program itself: it syncs the demo books, then serves the question page
# until Ctrl+C. Run it from the build folder's copy so the demo keeps its
# settings and data apart from a real installation.
"$build/runner" serve

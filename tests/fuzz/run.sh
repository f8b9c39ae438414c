#!/usr/bin/env bash
# Builds the request-parser fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for a bounded time over the seed corpus.
#   tests/fuzz/run.sh [seconds]   (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-60}"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
mkdir -p "$out" "$out/corpus"
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing (apt-get install clang)" >&2
  exit 1
fi
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
clang++ "${flags[@]}" -o "$out/fuzz_http_request" \
  "$here/fuzz_http_request.cpp" \
  "$root/src/web/http_parse.cpp" "$root/src/web/http_text.cpp" "$root/src/util/text.cpp" \
  $(pkg-config --cflags --libs libutf8proc)
cp -n "$here"/corpus/* "$out/corpus/" 2>/dev/null || true
"$out/fuzz_http_request" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus"

# The reminder template filler: a user's template is outside input.
tsecs=$(( secs < 30 ? secs : 30 ))
mkdir -p "$out/corpus_template"
clang++ "${flags[@]}" -o "$out/fuzz_template" \
  "$here/fuzz_template.cpp" "$root/src/receivables/template_fill.cpp" "$root/src/util/text.cpp" \
  $(pkg-config --cflags --libs libutf8proc)
cp -n "$here"/corpus_template/* "$out/corpus_template/" 2>/dev/null || true
"$out/fuzz_template" -max_total_time="$tsecs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus_template"

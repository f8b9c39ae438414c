#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time over its seed corpus:
#   fuzz_http_request  the request head parser and the body reader
#   fuzz_tally_answer  Tally's answers: the collection read and the fast read
#   fuzz_ini           config.ini and its "%(name)s" references
#   fuzz_template      the reminder template filler (a user's template)
#   fuzz_json_body     a request body through the text decoding, the JSON
#                      reader's nesting bound and the writer
#   tests/fuzz/run.sh [seconds per target]   (default 40; the template
#   filler, a small unit, gets at most 30)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-40}"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing (apt-get install clang)" >&2
  exit 1
fi
mkdir -p "$out/obj"
pkgs="libutf8proc libpcre2-8 expat libcurl"
cflags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -I"$root/src"
        $(pkg-config --cflags $pkgs))
libs=($(pkg-config --libs $pkgs))

# The units the targets read through, each built once (instrumented for the
# fuzzer, not linked with its main) and rebuilt only when its source changed.
units=(web/http_parse web/http_text util/text util/regex util/dates util/numbers util/files util/json
       tally/codec tally/collections tally/transport tally/html_entities tally/values tally/vouchers tally/xml util/xml_parser core/data_folder
       platform/posix/files_posix core/ini receivables/template_fill util/curl_lib platform/posix/system_library_posix)
build_unit() {
  local u="$1" o="$out/obj/${1//\//_}.o"
  if [ ! -f "$o" ] || [ "$root/src/$u.cpp" -nt "$o" ] || [ -n "$(find "$root/src" -name '*.hpp' -newer "$o" -print -quit)" ]; then
    clang++ "${cflags[@]}" -fsanitize=fuzzer-no-link -c "$root/src/$u.cpp" -o "$o"
  fi
}
export -f build_unit
export root out
export cflags_str="${cflags[*]}"
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c 'cflags=($cflags_str); build_unit {}'
obj() { for u in "$@"; do printf '%s ' "$out/obj/${u//\//_}.o"; done; }

link() {
  local name="$1"; shift
  clang++ "${cflags[@]}" -fsanitize=fuzzer -o "$out/$name" "$here/$name.cpp" $(obj "$@") "${libs[@]}"
}
link fuzz_http_request web/http_parse web/http_text util/text
link fuzz_tally_answer tally/codec tally/collections tally/transport tally/html_entities tally/values \
  tally/vouchers tally/xml util/xml_parser core/data_folder util/text util/regex util/dates util/numbers util/files platform/posix/files_posix util/json \
  util/curl_lib platform/posix/system_library_posix
link fuzz_ini core/ini util/text
link fuzz_template receivables/template_fill util/text
link fuzz_json_body util/json util/numbers util/text web/http_text web/http_parse

run() {
  local name="$1" max_len="$2" time="${3:-$secs}"
  mkdir -p "$out/corpus-$name"
  cp -n "$here/corpus/$name"/* "$out/corpus-$name/" 2>/dev/null || true
  # A finding (crash-, slow-unit-, timeout-...) is written into the fuzz
  # build folder, never into the folder the run was started from.
  "$out/$name" -artifact_prefix="$out/" -max_total_time="$time" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$out/corpus-$name"
}
run fuzz_http_request 8192
run fuzz_tally_answer 65536
run fuzz_ini 16384
run fuzz_template 4096 $(( secs < 30 ? secs : 30 ))
run fuzz_json_body 65536

#!/usr/bin/env bash
# Builds the libraries the Windows program links, as static libraries for
# x86_64-w64-mingw32, from Debian's source packages (the same versions the
# Linux build links), and prints the folder that holds them (include/, lib/).
#
# Everything lives outside the source tree, so a fresh clone (CI clones
# afresh) reuses what an earlier run fetched and built:
#   ${KIVO_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/kivo-win-deps}
#     apt/       apt's state for the build's own deb-src list (not the machine's)
#     sources/   the fetched source packages, checked by SHA-256
#     build/     unpacked trees while a library builds (removed after)
#     logs/      each library's build output and times
#     prefix/    include/ and lib/ of the built libraries, one stamp per library
#     times.txt  how long each library took to build
#
# A library is built again only when its pin or its recipe below changes.
# Nothing here is fetched when the program runs. Jobs: KIVO_WIN_JOBS (2).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KIVO_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo-win-deps}"
jobs="${KIVO_WIN_JOBS:-2}"
triple=x86_64-w64-mingw32
export CC="$triple-gcc-posix" CXX="$triple-g++-posix" AR="$triple-ar" RANLIB="$triple-ranlib"
toolchain="$root/cmake/toolchain-mingw64.cmake"
prefix="$cache/prefix"

# Source package, version, SHA-256 of its .dsc. The .dsc lists the SHA-256 of
# every other file of the package, and dpkg-source checks them on unpacking,
# so one pinned checksum holds the whole source. Versions from Debian 12's
# main archive (its point releases), where they stay until the next one.
pins=(
  "sqlite3 3.40.1-2+deb12u2 ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23"
  "zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
  "expat 2.5.0-1+deb12u2 6fc87dbd01f49999ed368cfb37c08d35e41348dda2281d60642f3aa14cb77e32"
  "pcre2 10.42-1 726dafe7a8d07332d4df61edf23f384ddb158b2b263846273d1103b6b9a7c176"
  "utf8proc 2.8.0-1 6ce2b0ab12fe7d0c3fd0a40d4eb886ae82bf6ea356e4db1a0a9f76582947625c"
  "fmtlib 9.1.0+ds1-2 1c8982464f1281f5b7d42ca24e058d80d71db7c381b278cc22cbdb40c534f0c5"
  "nlohmann-json3 3.11.2-2 70bec2cd47a992e0fcf5b92d820d264b871c15278cce68edcc05dbb579d795a0"
  "openssl 3.0.17-1~deb12u2 8eff0f04976f65df9a00507f286c18f42644d73124e3844258f037ff47c4f6cf"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4"
)

log() { echo "[win-deps] $*" >&2; }

mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" \
         "$cache/sources" "$cache/build" "$prefix/include" "$prefix/lib"

apt_opts=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
cat > "$cache/apt/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
EOF
apt_updated=0

# The file name apt gives a .dsc: the version without its epoch.
dsc_name() { echo "$1_${2#*:}.dsc"; }

sha_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

fetch() {  # package version sha256
    local dsc; dsc="$(dsc_name "$1" "$2")"
    sha_ok "$cache/sources/$dsc" "$3" && return 0
    if [ "$apt_updated" = 0 ]; then
        log "reading Debian's source lists"
        apt-get "${apt_opts[@]}" -qq update >&2
        apt_updated=1
    fi
    log "fetching $1 $2"
    (cd "$cache/sources" && apt-get "${apt_opts[@]}" -qq source --download-only "$1=$2" >&2)
    if ! sha_ok "$cache/sources/$dsc" "$3"; then
        log "$dsc does not match its pinned SHA-256; refusing to build it"
        exit 1
    fi
}

# Unpacks the package (checking every file against the .dsc, applying
# Debian's patches) into a fresh build folder and prints its path.
unpack() {  # package version
    local dir="$cache/build/$1"
    rm -rf "$dir"
    dpkg-source --no-copy -x "$cache/sources/$(dsc_name "$1" "$2")" "$dir" >/dev/null 2>&1 \
        || { log "unpacking $1 failed"; dpkg-source -x "$cache/sources/$(dsc_name "$1" "$2")" "$dir" >&2; exit 1; }
    echo "$dir"
}

cmake_configure() {  # source-dir build-dir cmake-args...
    local src="$1" bld="$2"; shift 2
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKIVO_WIN_DEPS="$prefix" \
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
          -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "$@" >/dev/null
}

cmake_build_install() {  # build-dir
    cmake --build "$1" -j "$jobs" >/dev/null
    cmake --install "$1" >/dev/null
}

cmake_cross() {  # source-dir build-dir cmake-args...
    cmake_configure "$@"
    cmake_build_install "$2"
}

# Compiles C files into one static library: cc_lib name flags -- files...
cc_lib() {
    local name="$1"; shift
    local flags=() objs=() f
    while [ "$1" != "--" ]; do flags+=("$1"); shift; done
    shift
    for f in "$@"; do
        objs+=("${f%.c}.o")
        printf '%s\0' "$f"
    done | xargs -0 -P "$jobs" -I{} "$CC" -O2 "${flags[@]}" -c {} -o {}.o
    rm -f "$prefix/lib/lib$name.a"
    "$AR" rcs "$prefix/lib/lib$name.a" "${@/%/.o}"
}

# ---- the recipes (one per library; editing one rebuilds that library)

build_sqlite3() {
    local src; src="$(unpack sqlite3 "$1")"
    # The amalgamation is generated by the source tree's own tools, which run
    # here (natively) with the host's compiler and tclsh.
    (cd "$src" && CC=gcc ./configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null 2>&1)
    cc_lib sqlite3 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_FTS3 \
        -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_COLUMN_METADATA \
        -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_UNLOCK_NOTIFY \
        -DSQLITE_SECURE_DELETE -DSQLITE_MAX_VARIABLE_NUMBER=250000 -- "$src/sqlite3.c"
    cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
}

build_zlib() {
    local src; src="$(unpack zlib "$1")"
    local files=() n
    for n in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
             inftrees trees uncompr zutil; do files+=("$src/$n.c"); done
    cc_lib z -D_LARGEFILE64_SOURCE=1 -- "${files[@]}"
    cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
    # minizip (zip and unzip with the Windows file functions), as Debian's
    # libminizip: headers under include/minizip.
    local mz="$src/contrib/minizip"
    cc_lib minizip -I"$src" -- "$mz/ioapi.c" "$mz/iowin32.c" "$mz/unzip.c" "$mz/zip.c" "$mz/mztools.c"
    mkdir -p "$prefix/include/minizip"
    cp "$mz"/{ioapi.h,iowin32.h,unzip.h,zip.h,mztools.h,crypt.h} "$prefix/include/minizip/"
}

build_expat() {
    local src; src="$(unpack expat "$1")"
    cmake_configure "$src/expat" "$src/_build" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
        -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF \
        -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_SHARED_LIBS=OFF
    # Debian's security fixes test "#if XML_DTD == 1", which autotools'
    # header satisfies and CMake's (a bare "#define XML_DTD") does not.
    sed -i 's/^#define XML_DTD$/#define XML_DTD 1/; s/^#define XML_GE$/#define XML_GE 1/' "$src/_build/expat_config.h"
    cmake_build_install "$src/_build"
}

build_pcre2() {
    local src; src="$(unpack pcre2 "$1")"
    cmake_cross "$src" "$src/_build" -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
        -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
        -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_UNICODE=ON
}

build_utf8proc() {
    local src; src="$(unpack utf8proc "$1")"
    cc_lib utf8proc -DUTF8PROC_STATIC -- "$src/utf8proc.c"
    cp "$src/utf8proc.h" "$prefix/include/"
}

build_fmtlib() {
    local src; src="$(unpack fmtlib "$1")"
    cmake_cross "$src" "$src/_build" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
}

build_nlohmann_json3() {
    local src; src="$(unpack nlohmann-json3 "$1")"
    rm -rf "$prefix/include/nlohmann"
    cp -r "$src/include/nlohmann" "$prefix/include/"
}

build_openssl() {
    local src; src="$(unpack openssl "$1")"
    # libcrypto alone (TLS is Schannel's) with what the program calls: SHA-256
    # and SHA-512, the random source, AES-256-GCM and Ed25519 (the EC family
    # holds it); no engines, modules, apps, tests or manuals, no other
    # algorithm, no sockets, no error texts (the program reads none) and
    # none of the deprecated calls.
    # Configure puts the prefix before CC, AR and RANLIB itself: the
    # environment's full names would be prefixed twice.
    (cd "$src" && env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 --cross-compile-prefix="$triple-" no-shared no-tests \
        no-engine no-dso no-module no-legacy no-ui-console no-autoload-config \
        no-ssl3 no-dtls no-srp no-psk no-comp no-ct no-ocsp no-ts no-cms no-async \
        no-aria no-bf no-camellia no-cast no-des no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rmd160 \
        no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash no-scrypt \
        no-cmp no-dh no-dsa no-ec2m no-gost no-rfc3779 no-blake2 no-chacha no-poly1305 no-ocb \
        no-siv no-cmac no-srtp no-sock no-err no-deprecated no-multiblock no-nextprotoneg \
        no-filenames \
        CC=gcc-posix CXX=g++-posix >/dev/null \
     && make -j "$jobs" build_generated >/dev/null && make -j "$jobs" libcrypto.a >/dev/null)
    rm -rf "$prefix/include/openssl"
    cp -r "$src/include/openssl" "$prefix/include/"
    cp "$src/libcrypto.a" "$prefix/lib/"
}

build_curl() {
    local src; src="$(unpack curl "$1")"
    # HTTP(S) to the AI and the relay, SMTP(S) for mail; TLS by Schannel with
    # Windows' own certificate store.
    cmake_cross "$src" "$src/_build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
        -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
        -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
        -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON \
        -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON \
        -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON \
        -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_FILE=ON -DENABLE_UNIX_SOCKETS=OFF
}

# ---- build what is missing or out of date
#
# The sources are fetched first, one at a time, then the libraries build side
# by side: much of their time is one process at a time (SQLite's single
# amalgamation, the configure steps' checks), so alone they would leave a core
# idle. Only curl needs another (zlib), so it follows zlib in the same job.
# times.txt gets each library's own wall time (beside the others) and the
# processor time it used, then the whole.

recipe_hash() { declare -f "build_${1//-/_}" | sha256sum | cut -c1-16; }

mkdir -p "$cache/logs"

build_one() {  # package version sha256
    local pkg="$1" version="$2" sha="$3" rc wall user sys
    local want="$version $sha $(recipe_hash "$pkg")" logf="$cache/logs/$pkg.log" tf="$cache/logs/$pkg.time"
    log "building $pkg $version with $jobs jobs"
    local TIMEFORMAT='%R %U %S'
    set +e
    { time { ( set -e; "build_${pkg//-/_}" "$version" ) >"$logf" 2>&1 ; } ; } 2>"$tf"
    rc=$?
    set -e
    if [ "$rc" != 0 ]; then
        log "building $pkg failed:"
        tail -n 40 "$logf" >&2
        return 1
    fi
    read -r wall user sys < "$tf" || true
    rm -rf "$cache/build/$pkg"
    echo "$want" > "$prefix/.stamp-$pkg"
    awk -v p="$pkg" -v v="$version" -v w="$wall" -v c="$user + $sys" -v j="$jobs" 'BEGIN {
        split(c, t, " [+] "); printf "%s %s %.0fs (cpu %.0fs, jobs %s, beside the others)\n", p, v, w, t[1] + t[2], j
    }' >> "$cache/times.txt"
    log "built $pkg in ${wall%.*}s"
}

todo=()
for pin in "${pins[@]}"; do
    read -r pkg version sha <<<"$pin"
    stamp="$prefix/.stamp-$pkg"
    want="$version $sha $(recipe_hash "$pkg")"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        continue
    fi
    fetch "$pkg" "$version" "$sha"
    todo+=("$pin")
done

if [ ${#todo[@]} -gt 0 ]; then
    start=$(date +%s)
    declare -A wanted=()
    for pin in "${todo[@]}"; do read -r pkg _ <<<"$pin"; wanted[$pkg]="$pin"; done
    pids=()
    # The longest first, so they start before the small ones take the cores.
    for pkg in openssl sqlite3 zlib expat pcre2 utf8proc fmtlib nlohmann-json3 curl; do
        [ -n "${wanted[$pkg]:-}" ] || continue
        [ "$pkg" = curl ] && [ -n "${wanted[zlib]:-}" ] && continue   # runs after zlib below
        if [ "$pkg" = zlib ] && [ -n "${wanted[curl]:-}" ]; then
            ( build_one ${wanted[zlib]} && build_one ${wanted[curl]} ) &
        else
            build_one ${wanted[$pkg]} &
        fi
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ "$failed" = 0 ] || { log "a library failed to build (logs in $cache/logs)"; exit 1; }
    echo "all ${#todo[@]} side by side $(( $(date +%s) - start ))s (jobs $jobs)" >> "$cache/times.txt"
fi
echo "$prefix"

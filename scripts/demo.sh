#!/usr/bin/env bash
# Runs the program from the build folder.
set -euo pipefail
build=${1:-build}
"$build/runner" version

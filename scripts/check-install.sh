#!/usr/bin/env bash
# The library as a stranger embedding it meets it: installs the build to a
# temporary prefix, checks the exported symbols against the public headers,
# compiles every public header on its own (C++17, the C header as C11),
# builds the example host programs from the prefix with CMake and with
# pkg-config (and the README's host programs with pkg-config), loads the
# installed Python module from the prefix, and runs them (C++, C and Python)
# and the installed kvcomm against the simulator.
#
#   bash scripts/check-install.sh          # uses build/ (BUILD_DIR), builds it if needed
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || bash scripts/build.sh
cmake --build "$build" -j"${JOBS:-6}" --target kvcmu kvcomm kvsim-run >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kvcmu-install.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

echo "== install to a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libkvcmu.so.*.*' -type f | head -n 1)
[ -n "$lib" ] || { echo "check-install: no libkvcmu.so installed"; exit 1; }
libdir=$(dirname "$lib")
soname=$(objdump -p "$lib" | awk '/SONAME/ { print $2 }')
[ "$soname" = libkvcmu.so.0 ] || { echo "check-install: SONAME is '$soname'"; exit 1; }
for f in "$libdir/libkvcmu.so" "$libdir/libkvcmu.so.0" "$libdir/pkgconfig/kvcmu.pc" \
  "$libdir/cmake/KvCmu/KvCmuConfig.cmake" "$prefix/include/kvcmu/kvcmu.h" "$prefix/include/kvcmu/kvcmu_c.h" \
  "$prefix/bin/kvcomm" "$prefix/bin/kvsim" "$prefix/share/man/man1/kvcomm.1" \
  "$prefix/share/bash-completion/completions/kvcomm"; do
  [ -e "$f" ] || { echo "check-install: missing $f"; exit 1; }
done
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
env -u LD_LIBRARY_PATH "$prefix/bin/kvcomm" --help >/dev/null || { echo "check-install: the installed kvcomm does not run"; exit 1; }

echo "== exported symbols"
python3 scripts/check-symbols.py "$lib" "$prefix/include"

echo "== every public header compiles on its own"
for h in "$prefix"/include/kvcmu/*.h; do
  name=kvcmu/$(basename "$h")
  printf '#include "%s"\n#include "%s"\n' "$name" "$name" >"$work/one.cpp"
  g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$work/one.cpp"
done
printf '#include "kvcmu/kvcmu_c.h"\n' >"$work/one.c"
gcc -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$prefix/include" "$work/one.c"
echo "ok: $(ls "$prefix"/include/kvcmu/*.h | wc -l) headers as C++17, kvcmu_c.h as C11"

echo "== examples built from the prefix with CMake"
cmake -S examples -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" -j"${JOBS:-6}" >/dev/null
echo "== examples built from the prefix with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
mkdir -p "$work/pc-build"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc-build/host_download" examples/host_download.cpp \
  $(pkg-config --cflags --libs kvcmu) -Wl,-rpath,"$(pkg-config --variable=libdir kvcmu)"
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror -o "$work/pc-build/host_download_c" examples/host_download.c \
  $(pkg-config --cflags --libs kvcmu) -Wl,-rpath,"$(pkg-config --variable=libdir kvcmu)"
# The host programs of the README's "Using the library" (C++, C, Python),
# as they stand there.
readme_block() {
  awk -v lang="$1" '/^## Using the library/ { section = 1 } section && $0 == "```" lang { code = 1; next }
    code && /^```/ { exit } code' README.md >"$2"
  [ -s "$2" ] || { echo "check-install: no $1 program under the README's Using the library"; exit 1; }
}
readme_block cpp "$work/readme.cpp"
readme_block c "$work/readme.c"
readme_block python "$work/readme.py"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc-build/readme" "$work/readme.cpp" \
  $(pkg-config --cflags --libs kvcmu) -Wl,-rpath,"$(pkg-config --variable=libdir kvcmu)"
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror -o "$work/pc-build/readme_c" "$work/readme.c" \
  $(pkg-config --cflags --libs kvcmu) -Wl,-rpath,"$(pkg-config --variable=libdir kvcmu)"

echo "== the Python module from the prefix"
pymodule=$(find "$prefix" -path '*/kvcmu/__init__.py' | head -n 1)
[ -n "$pymodule" ] || { echo "check-install: no Python module kvcmu installed"; exit 1; }
pysite=$(dirname "$(dirname "$pymodule")")
# It finds the installed library on its own (no KVCMU_LIBRARY, no loader path).
(cd "$work" && env -u KVCMU_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$pysite" python3 -c \
  'import kvcmu, sys; sys.exit(0 if kvcmu.version() else 1)') ||
  { echo "check-install: the installed module kvcmu does not load its library"; exit 1; }
echo "ok: kvcmu in ${pysite#"$prefix"/}"

echo "== the examples against the simulator"
mkdir -p "$work/disk" "$work/home" "$work/default"
printf 'ORDER;1;42\r\nORDER;2;7\r\n' >"$work/orders.dat"
"$prefix/bin/kvsim" --disk "$work/disk" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
device=$(head -n 1 "$work/sim.out")
[ -n "$device" ] || { echo "check-install: the simulator printed no device"; cat "$work/sim.err"; exit 1; }
# The programs keep their store in KVCOMM_HOME; the default folders point at
# a tree that must stay empty.
run() {
  local name=$1; shift
  local target=$1; shift
  rm -f "$work/disk/$target"
  if ! env KVCOMM_HOME="$work/home" HOME="$work/default" XDG_CONFIG_HOME="$work/default/config" \
    XDG_STATE_HOME="$work/default/state" timeout 120 "$@" "$device" "$work/orders.dat" "A::\\$target" \
    >"$work/$name.log" 2>&1; then
    echo "check-install: $name failed:"; cat "$work/$name.log"; exit 1
  fi
  cmp "$work/orders.dat" "$work/disk/$target" || { echo "check-install: $name: the portable's file differs"; exit 1; }
  echo "ok: $name ($(grep -c '^notification' "$work/$name.log") notifications, $target on the portable)"
}
run cmake-cpp CMAKECPP.DAT "$work/cmake-build/host_download"
run cmake-c CMAKEC.DAT "$work/cmake-build/host_download_c"
run pkgconfig-cpp PCCPP.DAT "$work/pc-build/host_download"
run pkgconfig-c PCC.DAT "$work/pc-build/host_download_c"
run readme README.DAT "$work/pc-build/readme"
run readme-c READMEC.DAT "$work/pc-build/readme_c"
run python PYTHON.DAT env -u KVCMU_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$pysite" python3 examples/host_download.py
cmp "$work/orders.dat" "$work/orders.dat.back" || { echo "check-install: python: the uploaded copy differs"; exit 1; }
run readme-python READMEPY.DAT env -u KVCMU_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$pysite" python3 "$work/readme.py"
# The installed kvcomm on the same portable, with its own --home.
if ! env -u KVCOMM_HOME -u LD_LIBRARY_PATH HOME="$work/default" XDG_CONFIG_HOME="$work/default/config" \
  XDG_STATE_HOME="$work/default/state" KVCOMM_LOCK_DIR="$work/locks" timeout 120 \
  "$prefix/bin/kvcomm" --home "$work/kvcomm-home" --device "$device" dir >"$work/kvcomm.log" 2>&1; then
  echo "check-install: the installed kvcomm failed:"; cat "$work/kvcomm.log"; exit 1
fi
grep -q PYTHON.DAT "$work/kvcomm.log" || { echo "check-install: kvcomm dir lists no PYTHON.DAT:"; cat "$work/kvcomm.log"; exit 1; }
echo "ok: the installed kvcomm lists the portable"
if [ -n "$(find "$work/default" -mindepth 1 -print -quit 2>/dev/null)" ]; then
  echo "check-install: the default folders were written:"; find "$work/default"; exit 1
fi
echo "check-install: passed"

#!/usr/bin/env bash
# check_install.sh BUILD_DIR TREE CC EMULATOR MULTIARCH SRC_DIR [SANITIZE] [SDK_LIBDIR]
# Installs the build into TREE, then builds and runs the C program consumer.c against the
# installed headers and libraries, found through pkg-config only. SDK_LIBDIR (device builds)
# is where the vendor's SDK libraries lie, which libovra needs and the tree does not hold:
# on the camera they come with the platform.
set -euo pipefail
build=$1 tree=$2 cc=$3 emulator=$4 multiarch=$5 src=$6 sanitize=${7:-} sdk_libdir=${8:-}

rm -rf "$tree"
cmake --install "$build" --prefix "$tree" >/dev/null
# The bus tool comes with its manual page and its bash completion.
if [ -e "$tree/bin/kiro" ]; then
  for f in share/man/man1/kiro.1 share/bash-completion/completions/kiro; do
    [ -s "$tree/$f" ] || { echo "the install lacks $f"; exit 1; }
  done
fi

libdir=$(dirname "$(find "$tree" -name talo.pc -print -quit)")
export PKG_CONFIG_PATH="$libdir"
if [ -n "$multiarch" ]; then
  # A cross build resolves json-c and the C library from the target's multiarch directory.
  export PKG_CONFIG_LIBDIR="/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig"
fi

flags=$(pkg-config --cflags --libs talo kiro ovra)
# A sanitizer build's libraries need the sanitizer runtime in the program too.
[ -n "$sanitize" ] && flags="$flags -fsanitize=$sanitize"
libpath="$(dirname "$libdir")"
if [ -n "$sdk_libdir" ]; then
  flags="$flags -Wl,-rpath-link,$sdk_libdir"
  libpath="$libpath:$sdk_libdir"
fi
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -o "$tree/consumer" "$src/consumer.c" $flags \
  -Wl,-rpath,"$(dirname "$libdir")"
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libpath" $emulator "$tree/consumer"

#!/usr/bin/env bash
# install_test.sh COMMAND ARGS...: the installed tree as an application developer meets it.
#   tree                  installs the build into $CAM_TREE, a prefix outside the system paths
#   consumer LIB          builds consumer_LIB.c against the tree, once through pkg-config
#                         (naming LIB only) and once as a CMake project (find_package(LIB)),
#                         and runs both with no environment; checks that the headers' version,
#                         the library's, pkg-config's, CMake's and the SONAME agree
#   tool                  runs the installed bin/kiro with no environment
#   staged                (cross builds) installs for /usr into a staging sysroot with DESTDIR,
#                         builds consumer_ovra.c from it (PKG_CONFIG_SYSROOT_DIR) and runs it
#                         under the emulator with the sysroot
#   example NAME [--netns] [--check SCRIPT] PKG... [-- ARGS...]
#                         builds examples/NAME/*.c against the tree with
#                         `pkg-config --cflags --libs PKG...` and runs it with ARGS (inside a
#                         private network namespace with --netns, the tree's bin/ on PATH);
#                         with --check, runs `bash SCRIPT PROGRAM ARGS...` there instead, a
#                         check that runs the program (under $CAM_EMULATOR in cross builds)
#                         as it needs and fails when its output is not what it should be
# The build's facts come from the environment (tests/install/CMakeLists.txt): CAM_BUILD,
# CAM_TREE, CAM_SOURCE, CAM_CC, CAM_EMULATOR, CAM_MULTIARCH, CAM_SANITIZE, CAM_VERSION,
# CAM_READELF, CAM_TOOLCHAIN, and in device builds CAM_SDK_LIBDIR: where the vendor's SDK
# libraries lie, which libovra needs and the tree does not hold (the camera has them in its
# system paths).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
read -r -a emulator <<<"${CAM_EMULATOR:-}"
sanitize_flags=()
[ -n "${CAM_SANITIZE:-}" ] && sanitize_flags=("-fsanitize=$CAM_SANITIZE")
skip=77

# A cross build's programs need the target's json-c and C library, from its multiarch tree.
if [ -n "${CAM_MULTIARCH:-}" ]; then
  export PKG_CONFIG_LIBDIR="/usr/lib/$CAM_MULTIARCH/pkgconfig:/usr/share/pkgconfig"
fi

tree_libdir() { dirname "$(dirname "$(find "$CAM_TREE" -name talo.pc -print -quit)")"; }

# Runs a program as a user would: no LD_LIBRARY_PATH or other loader variable, but for the
# platform's SDK libraries of a device build, which the camera has in its system paths.
sdk_flags=()
sdk_env=(-u LD_LIBRARY_PATH)
if [ -n "${CAM_SDK_LIBDIR:-}" ]; then
  sdk_flags=("-Wl,-rpath-link,$CAM_SDK_LIBDIR")
  sdk_env=("LD_LIBRARY_PATH=$CAM_SDK_LIBDIR")
fi
run_plain() { env -u LD_PRELOAD "${sdk_env[@]}" "${emulator[@]}" "$@"; }

fail() { echo "FAIL: $*"; exit 1; }

cmd=$1
shift
case "$cmd" in
tree)
  rm -rf "$CAM_TREE"
  cmake --install "$CAM_BUILD" --prefix "$CAM_TREE" >/dev/null
  echo "installed into $CAM_TREE"
  ;;

consumer)
  lib=$1
  libdir=$(tree_libdir)
  work="$CAM_TREE.work/$lib"
  rm -rf "$work"
  mkdir -p "$work"
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  pc_version=$(pkg-config --modversion "$lib")
  flags=$(pkg-config --cflags --libs "$lib")
  echo "pkg-config $lib: version $pc_version, flags: $flags"
  # One include directory, the tree's; the libraries of the headers the program includes.
  includes=$(pkg-config --cflags-only-I "$lib" | wc -w)
  links=$(pkg-config --libs-only-l "$lib" | xargs)
  want_links="-l$lib"
  [ "$lib" = kiro ] && want_links="-lkiro -ltalo"
  [ "$includes" -eq 1 ] || fail "pkg-config --cflags $lib gives $includes include directories"
  [ "$links" = "$want_links" ] || fail "pkg-config --libs $lib links '$links', not '$want_links'"
  # shellcheck disable=SC2086 # the flags are words
  "$CAM_CC" -std=c11 -Wall -Wextra -Werror "${sanitize_flags[@]}" -o "$work/pc_consumer" \
    "$here/consumer_$lib.c" $flags "${sdk_flags[@]}" -Wl,-rpath,"$libdir"
  pc_out=$(run_plain "$work/pc_consumer") || fail "the pkg-config consumer of $lib: $pc_out"
  echo "$pc_out"

  cmake_args=(-S "$here/cmake_consumer" -B "$work/cmake" -G Ninja -DLIB="$lib"
              -DSOURCE="$here/consumer_$lib.c" -DVERSION="$CAM_VERSION"
              -DCMAKE_PREFIX_PATH="$CAM_TREE" -DCMAKE_C_COMPILER="$CAM_CC"
              -DCMAKE_C_FLAGS="${sanitize_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sdk_flags[*]}")
  [ -n "${CAM_TOOLCHAIN:-}" ] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$CAM_TOOLCHAIN")
  cmake "${cmake_args[@]}" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "CMake consumer of $lib"; }
  grep -F -- '-- consumer:' "$work/cmake.log" || true
  cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "CMake build of $lib"; }
  cmake_out=$(run_plain "$work/cmake/consumer") || fail "the CMake consumer of $lib: $cmake_out"
  echo "$cmake_out"

  soname=$("$CAM_READELF" -d "$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  want_soname="lib$lib.so.${CAM_VERSION%%.*}"
  [ "$soname" = "$want_soname" ] || fail "SONAME $soname, not $want_soname"
  [ "$pc_version" = "$CAM_VERSION" ] || fail "pkg-config says $pc_version, the project $CAM_VERSION"
  # Each consumer prints "version: run time R, headers H, CMake package C".
  want="version: run time $CAM_VERSION, headers $CAM_VERSION"
  [[ $pc_out == *"$want, CMake package none"* ]] || fail "pkg-config consumer's versions differ"
  [[ $cmake_out == *"$want, CMake package $CAM_VERSION"* ]] || fail "CMake consumer's versions differ"
  echo "$lib $CAM_VERSION: headers, library, pkg-config, CMake package and $soname agree"
  ;;

tool)
  kiro=$CAM_TREE/bin/kiro
  out=$(run_plain "$kiro" --version) || fail "$kiro --version: $out"
  echo "$out"
  [ "$out" = "kiro $CAM_VERSION (libkiro $CAM_VERSION)" ] || fail "kiro --version says '$out'"
  run_plain "$kiro" --help | grep -q '^  kiro logd' || fail "$kiro --help"
  # The tool comes with its manual page and its bash completion.
  for f in share/man/man1/kiro.1.gz share/bash-completion/completions/kiro; do
    [ -s "$CAM_TREE/$f" ] || fail "the install lacks $f"
  done
  ;;

staged)
  stage="$CAM_TREE.sysroot"
  work="$CAM_TREE.work/staged"
  rm -rf "$stage" "$work"
  mkdir -p "$work"
  DESTDIR="$stage" cmake --install "$CAM_BUILD" --prefix /usr >/dev/null
  pcdir=$(dirname "$(find "$stage" -name ovra.pc -print -quit)")
  export PKG_CONFIG_SYSROOT_DIR="$stage"
  export PKG_CONFIG_LIBDIR="$pcdir"
  flags=$(pkg-config --cflags --libs ovra)
  echo "pkg-config ovra in the sysroot: $flags"
  [[ $flags == *"-I$stage/usr/include"* ]] || fail "the flags do not point into the sysroot"
  # shellcheck disable=SC2086
  "$CAM_CC" -std=c11 -Wall -Wextra -Werror "${sanitize_flags[@]}" -o "$work/consumer" \
    "$here/consumer_ovra.c" $flags "${sdk_flags[@]}"
  # The program looks for its libraries where the camera has them (/usr/lib...): the
  # emulator finds them in the sysroot.
  out=$(env "${sdk_env[@]}" "${emulator[@]}" -L "$stage" "$work/consumer") || fail "$out"
  echo "$out"
  ;;

example)
  name=$1
  shift
  netns=0
  check=
  pkgs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case "$1" in
      --netns) netns=1 ;;
      --check) check=$2; shift ;;
      *) pkgs+=("$1") ;;
    esac
    shift
  done
  [ $# -gt 0 ] && shift
  if [ $netns -eq 1 ]; then
    if [ ${#emulator[@]} -gt 0 ]; then
      echo "SKIP: examples/$name needs netlink or namespaces, which qemu-user does not translate"
      exit $skip
    fi
    if [ "$(id -u)" -ne 0 ]; then
      echo "SKIP: examples/$name runs in a private network namespace, which needs root"
      exit $skip
    fi
  fi
  libdir=$(tree_libdir)
  for pkg in "${pkgs[@]}"; do
    case "$pkg" in
      talo|kiro|ovra) ;;
      *) pkg-config --exists "$pkg" || { echo "SKIP: examples/$name needs $pkg, not installed for this target"; exit $skip; } ;;
    esac
  done
  work="$CAM_TREE.work/example_$name"
  rm -rf "$work"
  mkdir -p "$work"
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  flags=$(pkg-config --cflags --libs "${pkgs[@]}")
  echo "examples/$name: pkg-config --cflags --libs ${pkgs[*]}: $flags"
  # shellcheck disable=SC2086
  "$CAM_CC" -std=c11 -pthread -Wall -Wextra -Werror "${sanitize_flags[@]}" -o "$work/$name" \
    "$CAM_SOURCE/examples/$name"/*.c $flags "${sdk_flags[@]}" -Wl,-rpath,"$libdir"
  cd "$work"
  export PATH="$CAM_TREE/bin:$PATH"
  run=("./$name")
  [ -n "$check" ] && run=(bash "$check" "./$name")
  if [ $netns -eq 1 ]; then
    unshare --net sh -c 'ip link set lo up && exec env -u LD_LIBRARY_PATH "$@"' sh "${run[@]}" "$@"
  elif [ -n "$check" ]; then
    env -u LD_PRELOAD "${sdk_env[@]}" "${run[@]}" "$@"
  else
    run_plain "${run[@]}" "$@"
  fi
  ;;

*)
  echo "install_test.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac

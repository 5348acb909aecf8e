#!/usr/bin/env bash
# fresh_root.sh COMMAND ...: checks in a fresh Debian 12 root (debootstrap, minbase), as root.
#   debs DIR      installs the packages DIR/*.deb (apt-get install ./*.deb), builds C programs
#                 with pkg-config there and runs them, checks the versions, then purges the
#                 packages and checks that nothing of them is left
#   libs SRC      copies the source tree SRC (its committed files) into the root, runs
#                 scripts/bootstrap --libs there and builds the libs preset: the libraries
#                 and the bus tool need nothing else
#   release SRC   likewise with scripts/bootstrap and the release preset (large: every
#                 dependency of the tests and benchmarks)
# The minbase root is made once and cached under build/debian-root/ (CAM_DEBIAN_ROOT); each
# check works on a copy of it, removed afterwards. The mirror is the first Debian one of apt's
# sources (CAM_DEBIAN_MIRROR overrides it).
set -euo pipefail
cd "$(dirname "$0")/../.."
src_dir=$PWD

cache=${CAM_DEBIAN_ROOT:-$src_dir/build/debian-root}
base=$cache/bookworm-minbase

[ "$(id -u)" -eq 0 ] || { echo "fresh_root.sh: needs root (debootstrap, chroot)" >&2; exit 2; }

mirror() {
  if [ -n "${CAM_DEBIAN_MIRROR:-}" ]; then echo "$CAM_DEBIAN_MIRROR"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}')
  [ -z "$uri" ] && uri=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' \
                         /etc/apt/sources.list 2>/dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

make_base() {
  [ -x "$base/usr/bin/apt-get" ] && return
  command -v debootstrap >/dev/null || scripts/bootstrap --packaging
  rm -rf "$base.new"
  mkdir -p "$cache"
  echo "== debootstrap --variant=minbase bookworm from $(mirror)"
  debootstrap --variant=minbase bookworm "$base.new" "$(mirror)" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; exit 1; }
  mv "$base.new" "$base"
}

root=""
cleanup() {
  [ -n "$root" ] || return 0
  for m in "$root/dev" "$root/proc"; do
    mountpoint -q "$m" && umount "$m"
  done
  rm -rf "$root"
}
trap cleanup EXIT

new_root() {
  make_base
  root=$(mktemp -d "$cache/work.XXXXXX")
  cp -a "$base/." "$root/"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
}

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
              DEBIAN_FRONTEND=noninteractive "$@"; }

apt_in_root() { in_root apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@"; }

# Every file and link of the root, outside what apt, dpkg and the system change by running.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache \
     -o -path ./var/log -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./root \) -prune \
     -o -print | LC_ALL=C sort)
}

check_debs() {
  local dir=$1 version
  version=$(dpkg-deb -f "$(ls "$dir"/libtalo[0-9]*_*.deb | head -1)" Version)
  new_root
  echo "== in a fresh root: the compiler and pkg-config for the test programs"
  apt_in_root update >/dev/null
  apt_in_root install gcc libc6-dev pkg-config >/dev/null
  snapshot >"$root.before"

  echo "== apt-get install ./*.deb ($(cd "$dir" && ls ./*.deb | tr '\n' ' '))"
  mkdir -p "$root/tmp/debs" "$root/tmp/src"
  cp "$dir"/*.deb "$root/tmp/debs/"
  cp tests/install/consumer_*.c tests/install/consumer_common.h examples/talo/beacon.c "$root/tmp/src/"
  in_root sh -c 'cd /tmp/debs && apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends ./*.deb' \
    >"$root.install.log" 2>&1 || { cat "$root.install.log"; exit 1; }
  grep -E '^(Setting up|Unpacking) ' "$root.install.log" | sed 's/^/  /'

  echo "== programs built with pkg-config in the root"
  local lib flags expect running package pc
  for lib in talo kiro ovra; do
    # A system install gives no -I or -L; kiro also names talo, whose lists <kiro.h> includes.
    flags=$(in_root pkg-config --cflags --libs $lib | xargs)
    expect="-l$lib"
    [ $lib = kiro ] && expect="-lkiro -ltalo"
    echo "  pkg-config --cflags --libs $lib: $flags"
    [ "$flags" = "$expect" ] || { echo "FAIL: expected '$expect'"; exit 1; }
    in_root sh -c "cd /tmp/src && gcc -std=c11 -Wall -Wextra -Werror consumer_$lib.c $flags \
                   -o consumer_$lib && ./consumer_$lib" | sed 's/^/  /'
    running=$(in_root /tmp/src/consumer_$lib | sed -n 's/^version: run time \([^,]*\),.*/\1/p')
    package=$(in_root dpkg-query -W -f '${Version}' "lib${lib}${version%%.*}")
    pc=$(in_root pkg-config --modversion $lib)
    if [ "$running" != "$version" ] || [ "$package" != "$version" ] || [ "$pc" != "$version" ]; then
      echo "FAIL: $lib versions: library $running, package $package, pkg-config $pc, expected $version"
      exit 1
    fi
  done
  in_root sh -c 'cd /tmp/src && gcc -std=c11 -pthread beacon.c $(pkg-config --cflags --libs talo) -o beacon && ./beacon' |
    sed 's/^/  /'
  in_root kiro --version | sed 's/^/  /'
  [ "$(in_root kiro --version)" = "kiro $version (libkiro $version)" ] || { echo "FAIL: kiro --version"; exit 1; }

  echo "== apt-get purge, then autoremove"
  rm -rf "$root/tmp/src" "$root/tmp/debs"
  local packages
  packages=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Package; done | tr '\n' ' ')
  # shellcheck disable=SC2086
  apt_in_root purge $packages >/dev/null
  apt_in_root autoremove --purge >/dev/null
  local left
  left=$(in_root dpkg-query -W -f '${Package} ${Status}\n' $packages 2>/dev/null | grep -v 'not-installed' || true)
  [ -z "$left" ] || { echo "FAIL: still known to dpkg: $left"; exit 1; }
  if in_root ldconfig -p | grep -E 'lib(talo|kiro|ovra)\.so'; then
    echo "FAIL: the loader's cache still names the libraries"; exit 1
  fi
  snapshot >"$root.after"
  if ! diff "$root.before" "$root.after" >"$root.diff"; then
    echo "FAIL: the root differs from before the install:"; cat "$root.diff"; exit 1
  fi
  echo "== nothing left: the root's files are those from before the install"
  rm -f "$root.before" "$root.after" "$root.diff" "$root.install.log"
}

# The committed tree, as a fresh clone has it, into the root's /src.
copy_source() {
  mkdir -p "$root/src"
  git -C "$1" ls-files -z | (cd "$1" && xargs -0 cp --parents -t "$root/src")
}

check_build() {
  local src=$1 bootstrap_args=$2 preset=$3
  new_root
  copy_source "$src"
  echo "== in a fresh root: scripts/bootstrap $bootstrap_args"
  in_root sh -c "cd /src && scripts/bootstrap $bootstrap_args" >"$root.log" 2>&1 ||
    { cat "$root.log"; exit 1; }
  echo "== cmake --preset $preset && cmake --build --preset $preset"
  in_root sh -c "cd /src && cmake --preset $preset >/dev/null && cmake --build --preset $preset -j ${JOBS:-$(nproc)}" \
    >"$root.log" 2>&1 || { tail -40 "$root.log"; exit 1; }
  tail -1 "$root.log"
  rm -f "$root.log"
}

case "${1:-}" in
  debs) check_debs "$(cd "$2" && pwd)" ;;
  libs) check_build "$(cd "${2:-.}" && pwd)" --libs libs ;;
  release) check_build "$(cd "${2:-.}" && pwd)" "" release ;;
  *) echo "usage: fresh_root.sh debs DIR | libs SRC | release SRC" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# check_debs.sh DIR ARCH VERSION MULTIARCH BUILD: the Debian packages in DIR are the
# expected set for ARCH, each of version VERSION with the files it must hold (run-time
# packages named by their library's SONAME, whose ELF files are built for ARCH), with the
# dependencies dpkg-shlibdeps found; together they hold every file that installing the
# build BUILD gives; and lintian reports no error on them.
set -euo pipefail
dir=$1 arch=$2 version=$3 multiarch=$4 build=$5
major=${version%%.*}
lib=usr/lib/$multiarch
status=0
fail() { echo "FAIL: $*"; status=1; }

case "$arch" in
  amd64) machine="X86-64" ;;
  armhf) machine="ARM" ;;
  *) machine="" ;;
esac

declare -A want=(
  [libtalo$major]="./$lib/libtalo.so.$major ./usr/share/doc/libtalo$major/copyright"
  [libtalo-dev]="./usr/include/talo.h ./usr/include/talo/list.h ./usr/include/talo/version.h ./$lib/libtalo.so ./$lib/pkgconfig/talo.pc ./$lib/cmake/talo/taloConfig.cmake"
  [libkiro$major]="./$lib/libkiro.so.$major ./usr/share/doc/libkiro$major/changelog.gz"
  [libkiro-dev]="./usr/include/kiro.h ./usr/include/kiro/version.h ./$lib/libkiro.so ./$lib/pkgconfig/kiro.pc ./$lib/cmake/kiro/kiroConfig.cmake"
  [libovra$major]="./$lib/libovra.so.$major"
  [libovra-dev]="./usr/include/ovra.h ./usr/include/ovra_host_npu.h ./usr/include/ovra/version.h ./$lib/libovra.so ./$lib/pkgconfig/ovra.pc ./$lib/cmake/ovra/ovraConfig.cmake"
  [kiro-tools]="./usr/bin/kiro"
)

for package in "${!want[@]}"; do
  deb="$dir/${package}_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb")"
    continue
  fi
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb names another package"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$package: architecture $(dpkg-deb -f "$deb" Architecture)"
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in ${want[$package]}; do
    grep -qxF "$path" <<<"$contents" || fail "$package lacks ${path#./}"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$package $version $arch: $(wc -l <<<"$contents") entries; Depends: $depends"
done

# The run-time packages: the ELF files for ARCH, the SONAME in the name, libc found by
# dpkg-shlibdeps (so it ran for ARCH), the dynamic linker's trigger.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in talo kiro ovra; do
  deb="$dir/lib${name}${major}_${version}_${arch}.deb"
  [ -f "$deb" ] || continue
  dpkg-deb -x "$deb" "$work/$name"
  so="$work/$name/$lib/lib$name.so.$major"
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.$major" ] || fail "lib$name$major holds SONAME '$soname'"
  if [ -n "$machine" ] && ! readelf -h "$so" | grep -q "Machine:.*$machine"; then
    fail "lib$name.so.$major is not built for $arch: $(readelf -h "$so" | grep Machine:)"
  fi
  dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "lib$name$major: no libc6 dependency"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "lib$name$major does not trigger ldconfig"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -qx "lib$name $major lib$name$major (>= $version)" ||
    fail "lib$name$major: shlibs file"
done

# Nothing installed is left out of the packages (an install rule without its component).
DESTDIR="$work/installed" cmake --install "$build" >/dev/null
missing=$(comm -23 <(cd "$work/installed" && find . ! -type d | LC_ALL=C sort) \
                   <(for deb in "$dir"/*.deb; do dpkg-deb -c "$deb"; done | awk '$1 !~ /^d/ {print $6}' |
                     LC_ALL=C sort -u))
[ -z "$missing" ] || fail "installed but in no package: $(echo $missing)"

echo "== lintian (warnings are listed; an error fails)"
lintian_status=0
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$dir"/*.deb 2>&1) || lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_out" || true
[ $lintian_status -eq 0 ] || fail "lintian reports errors"
[ $status -eq 0 ] && echo "packages for $arch as expected"
exit $status

#!/usr/bin/env bash
# The Debian package as a user gets it: builds a Release tree with g++
# (warnings as errors), makes doved_<version>_<arch>.deb with cpack,
# installs it with dpkg, uses what it installed (qorctl, optolink-sim,
# pkg-config, man, a C host built against it), then removes and purges it
# and checks that nothing of it is left. Needs root: it installs into /usr.
# Refuses to run where a doved package or any of its files is already
# installed, so that it never removes what it did not install.
#   PACKAGE_BUILD_DIR (default build/package), JOBS (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${PACKAGE_BUILD_DIR:-build/package}
jobs=${JOBS:-2}

fail() { echo "test-package: $*" >&2; exit 1; }
# contains NEEDLE ITEM...: whether NEEDLE is one of the ITEMs.
contains() {
  local needle=$1 item
  shift
  for item; do [[ $item == "$needle" ]] && return 0; done
  return 1
}
((EUID == 0)) || fail "installing the package needs root"
status=$(dpkg-query -W -f='${Status}' doved 2>/dev/null || true)
[[ -z $status || $status == "unknown ok not-installed" ]] ||
  fail "a doved package is on this machine already ($status); remove it first"

echo "== Release build with g++ for the package in $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DDOVED_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/doved_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$dir/doved_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $deb; cpack made: $(ls "$dir"/*.deb 2>/dev/null)"
[[ $(dpkg-deb -f "$deb" Package) == doved ]] || fail "package name $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
for needed in libc6 libstdc++6; do
  grep -qxF "$needed" <<<"$depends_names" || fail "Depends lacks $needed: $depends"
done
echo "$(basename "$deb"): Depends: $depends"

# Every path in the package, and which of them the system has already:
# those that are not the shared folders (/usr, /usr/bin, ...) must not exist.
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$')
libdir=$(dirname "$(printf '%s\n' "${paths[@]}" | grep '/libdoved\.so$')")
for wanted in "$libdir/libdoved.so" "$libdir/libqorhost.so" /usr/include/doved/qor_interface.h \
  /usr/include/doved/qorhost.h "$libdir/pkgconfig/doved.pc" /usr/bin/qorctl /usr/bin/optolink-sim \
  /usr/share/man/man1/qorctl.1.gz /usr/share/man/man1/optolink-sim.1.gz /usr/share/doc/doved/copyright; do
  contains "$wanted" "${paths[@]}" || fail "the package lacks $wanted"
done
present_before=()
for path in "${paths[@]}"; do
  if [[ -e $path && ! -d $path ]]; then fail "$path exists already; it would be overwritten"; fi
  [[ -e $path ]] && present_before+=("$path")
done
mapfile -t conffiles < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)

! command -v qorctl >/dev/null || fail "another qorctl is on PATH already: $(command -v qorctl)"

# Whatever happens below, the package does not stay installed.
installed=0
workdir=$(mktemp -d)
cleanup() {
  if ((installed)); then dpkg -P doved >/dev/null 2>&1 || true; fi
  rm -rf "$workdir"
}
trap cleanup EXIT

echo "== dpkg -i"
installed=1
dpkg -i "$deb"
[[ $(dpkg-query -W -f='${Status}' doved) == "install ok installed" ]] || fail "dpkg did not install doved"

[[ $(command -v qorctl) == /usr/bin/qorctl ]] || fail "qorctl on PATH is $(command -v qorctl)"
[[ $(qorctl --version) == "qorctl (DOVED) $version" ]] || fail "qorctl --version: $(qorctl --version)"
[[ $(optolink-sim --version) == "optolink-sim (DOVED) $version" ]] ||
  fail "optolink-sim --version: $(optolink-sim --version)"
# The installed qorctl finds the installed driver by itself.
driver=$(env -u QORCTL_PORT qorctl info | sed -n 's/^driver  *//p')
[[ -n $driver && $(realpath "$driver") == "$(realpath "$libdir/libdoved.so")" ]] ||
  fail "the installed qorctl loaded ${driver:-no driver}, not $libdir/libdoved.so"
[[ $(env -u PKG_CONFIG_PATH pkg-config --modversion doved) == "$version" ]] ||
  fail "pkg-config --modversion doved: $(pkg-config --modversion doved)"
for page in qorctl optolink-sim; do
  [[ $(man -w "$page") == "/usr/share/man/man1/$page.1.gz" ]] || fail "man -w $page: $(man -w "$page")"
done
rendered=$(MANWIDTH=80 man -P cat qorctl 2>&1)
grep -q "qorctl - read, write and watch DUPLINE gates" <<<"$rendered" ||
  fail "man qorctl does not render its NAME line: $(head -n 5 <<<"$rendered")"
echo "qorctl --version: $(qorctl --version); pkg-config --modversion doved: $version; man -w qorctl: $(man -w qorctl)"

# A C host built against the installed package alone, found by the
# loader without a run path.
# shellcheck disable=SC2046
cc -Wall -Werror -o "$workdir/host" tests/qorctl/installed_host.c $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs doved)
loaded=$(ldd "$workdir/host" | awk '/libdoved\.so/ {print $3}')
[[ $(realpath "$loaded") == "$(realpath "$libdir/libdoved.so")" ]] || fail "the host loads $loaded"
output=$("$workdir/host")
[[ $output == "GetQorInfo 0 context size 708" ]] || fail "host printed: $output"
echo "C host against the package: $output"

# left_over PATH...: the package's paths that exist, beyond those given.
left_over() {
  local path
  for path in "${paths[@]}"; do
    [[ -e $path ]] || continue
    contains "$path" "$@" || printf '%s\n' "$path"
  done
}

echo "== dpkg -r, then dpkg -P"
dpkg -r doved
# dpkg -r keeps the configuration files, and so their folders.
kept=("${present_before[@]}")
for path in "${conffiles[@]}"; do
  while [[ $path != / ]]; do kept+=("$path"); path=$(dirname "$path"); done
done
left=$(left_over "${kept[@]}")
[[ -z $left ]] || fail "left after dpkg -r:"$'\n'"$left"
dpkg -P doved
installed=0
left=$(left_over "${present_before[@]}")
[[ -z $left ]] || fail "left after dpkg -P:"$'\n'"$left"
status=$(dpkg-query -W -f='${Status}' doved 2>/dev/null || true)
[[ -z $status || $status == "unknown ok not-installed" ]] || fail "dpkg still knows doved: $status"
hash -r
! command -v qorctl >/dev/null || fail "qorctl still on PATH after removal"
! env -u PKG_CONFIG_PATH pkg-config --exists doved || fail "pkg-config still finds doved after removal"
! man -w qorctl >/dev/null 2>&1 || fail "man still finds qorctl after removal"
cache=$(ldconfig -p)
! grep -q 'libdoved\.so' <<<"$cache" || fail "the loader's cache still lists libdoved.so"
echo "removed: none of the package's ${#paths[@]} paths left beyond the ${#present_before[@]} shared folders"

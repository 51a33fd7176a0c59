#!/usr/bin/env bash
# Installs the build tree into a fresh prefix: the gateway, its systemd
# unit, the example configuration and the manual pages are there, and the
# installed gateway, with the installed driver, finds the example good.
# Argument: the build directory.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/doved-gateway lib/systemd/system/doved-gateway.service share/doved/gateway.example.toml \
            share/man/man8/doved-gateway.8.gz share/man/man5/doved-gateway.toml.5.gz; do
  [[ -e $prefix/$file ]] || { echo "$file not installed"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/doved-gateway --config $prefix/etc/doved/gateway.toml" \
  "$prefix/lib/systemd/system/doved-gateway.service" || {
  echo "the unit does not run the installed gateway:"; cat "$prefix/lib/systemd/system/doved-gateway.service"; exit 1; }

out=$("$prefix/bin/doved-gateway" --check --config "$prefix/share/doved/gateway.example.toml")
echo "$out"
[[ $out == "$prefix/share/doved/gateway.example.toml: good: 1 port(s), 4 gate(s)" ]]

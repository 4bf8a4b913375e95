#!/usr/bin/env bash
# The tunnel service's unit as systemd judges it: written from its template as the install step
# writes it, systemd-analyze's offline exposure must be 3.0 or less.
#   UnitSecurityTest.sh UNIT_TEMPLATE
set -euo pipefail

template=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit="$work/brindlevpn-tunnel.service"
sed 's|@BINARY@|/usr/libexec/brindlevpn/KelvoTunnel|; s|@DOCS@|/usr/share/doc/brindlevpn|' "$template" >"$unit"

systemd-analyze security --offline=yes "$unit" >"$work/security" 2>&1 || true
score=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security")
[ -n "$score" ] || { cat "$work/security"; echo "FAIL: systemd-analyze gave no score"; exit 1; }
echo "offline exposure: $score"
awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' ||
    { grep '✗' "$work/security"; echo "FAIL: the unit's exposure $score is above 3.0"; exit 1; }

#!/usr/bin/env bash
# The Debian package as a machine meets it: made by CPack from this build, its files and control
# fields, its programs' hardening, lintian's and desktop-file-validate's verdicts, installed with apt (offline: its dependencies are installed already), the tunnel service
# started from its installed program where systemd does not run, the group, folders and modes, the
# application's check against the installed service (as root, as a member of the group and as a
# stranger), an upgrade over the installed package that stops the running service and keeps the
# stored configurations, a removal that stops it, masks the unit and keeps the configurations and
# an administrator's choice, a purge that leaves nothing while a member writes into the shared
# folder or at the bottom of its own folder deeper than PATH_MAX, and installs refused over a link
# or another user's folder. It installs into /usr, so it wants a machine that may be changed (CI's)
# and root. Whatever happens, it purges what it installed.
#   PackageInstallTest.sh BUILD_DIR CHECK_PROGRAM VERSION BUILD_NUMBER
set -euo pipefail

build=$1 check=$2 version=$3 build_number=$4
unit=brindlevpn-tunnel.service
program=/usr/libexec/brindlevpn/KelvoTunnel
socket=/run/brindlevpn/tunnel.sock
wants=/etc/systemd/system/multi-user.target.wants/$unit
apt_get=(apt-get -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends)

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
arch=$(dpkg --print-architecture)
# A machine that has Brindle VPN installed keeps it: this test would replace and purge it.
if dpkg-query -W -f='${db:Status-Status}' brindlevpn 2>/dev/null | grep -qv '^not-installed$' ||
    getent group brindlevpn >/dev/null || [ -e /var/lib/brindlevpn ] || [ -e /etc/systemd/system/$unit ]; then
    skip "Brindle VPN is installed on this machine"
fi

# What carries the product's names outside the checkout, before and after.
traces() { find /etc /usr /var/lib /run -xdev \( -iname '*brindlevpn*' -o -name 'KelvoTunnel*' \) 2>/dev/null | sort; }

work=$(mktemp -d)
member=kelvo-pkg$$
service=""
stop_service() {
    if [ -n "$service" ]; then
        kill "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
        service=""
    fi
}
admin_unit=""
deep_pid=""
# resolvconf's folder, which the install makes and the purge leaves to resolvconf: the test
# removes it again where it made it.
[ -e /run/resolvconf ] && made_resolvconf="" || made_resolvconf=yes
cleanup() {
    stop_service
    [ -z "$deep_pid" ] || kill "$deep_pid" 2>/dev/null || true
    [ -z "$admin_unit" ] || rm -rf "$admin_unit" "$admin_unit.d"
    if dpkg-query -W brindlevpn >/dev/null 2>&1; then
        "${apt_get[@]}" purge brindlevpn >/dev/null 2>&1 || dpkg --purge brindlevpn >/dev/null 2>&1 || true
    fi
    if getent passwd "$member" >/dev/null; then userdel "$member" || true; fi
    [ -z "$made_resolvconf" ] || rmdir /run/resolvconf 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
traces >"$work/traces-before"

# One request to the installed service; prints the reply's result (or error) as compact JSON.
ask() {
    python3 - "$socket" "$@" <<'PY'
import json, socket, sys
path, method = sys.argv[1], sys.argv[2]
request = {"v": 1, "id": 1, "method": method}
if len(sys.argv) > 3:
    request["params"] = json.loads(sys.argv[3])
connection = socket.socket(socket.AF_UNIX)
connection.settimeout(10)
connection.connect(path)
connection.sendall((json.dumps(request) + "\n").encode())
data = b""
while not data.endswith(b"\n"):
    chunk = connection.recv(65536)
    if not chunk:
        break
    data += chunk
reply = json.loads(data)
print(json.dumps(reply.get("result", reply.get("error")), separators=(",", ":"), ensure_ascii=False))
PY
}

# Where systemd runs, the maintainer scripts started the service; elsewhere it is started by hand,
# as the unit would, from the installed program with its real paths.
start_service() {
    if [ ! -d /run/systemd/system ]; then
        "$program" >>"$work/service.log" 2>&1 &
        service=$!
    fi
    for _ in $(seq 100); do
        ask version >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    cat "$work/service.log" 2>/dev/null || true
    fail "the installed service opened no socket at $socket"
}

# The program the test started is gone (the package stopped it).
expect_stopped() {
    [ -n "$service" ] || return 0
    kill -0 "$service" 2>/dev/null && [ "$(readlink "/proc/$service/exe" 2>/dev/null)" != "" ] &&
        fail "$1 left the running service running"
    wait "$service" 2>/dev/null || true
    service=""
}

expect_modes() {
    local path expected actual
    while read -r path expected; do
        actual=$(stat -c '%U:%G %a' "$path" 2>/dev/null) || fail "$path is missing"
        [ "$actual" = "$expected" ] || fail "$path is $actual, not $expected"
    done
}

expect_installed_layout() {
    getent group brindlevpn >/dev/null || fail "no group brindlevpn"
    local gid
    gid=$(getent group brindlevpn | cut -d: -f3)
    [ "$gid" -lt 1000 ] || fail "the group brindlevpn is no system group (gid $gid)"
    expect_modes <<LAYOUT
/var/lib/brindlevpn root:root 755
/var/lib/brindlevpn/group root:brindlevpn 3770
/var/lib/brindlevpn/group/Library root:brindlevpn 3770
/var/lib/brindlevpn/group/Library/Logs root:brindlevpn 3770
/var/lib/brindlevpn/group/Library/Logs/ConnectionDiagnostics root:brindlevpn 3770
/run/brindlevpn root:brindlevpn 750
/run/resolvconf root:root 755
$program root:root 755
LAYOUT
    # (deb-systemd-helper links it through /lib, which is /usr/lib on a merged /usr.)
    [ "$(readlink -f "$wants")" = "$(readlink -f "/usr/lib/systemd/system/$unit")" ] || fail "the unit is not enabled"
    [ "$(dpkg-query -W -f='${Version}' brindlevpn)" = "$version" ] || fail "dpkg knows another version"
}

# The package, made from this build into a private folder.
started=$SECONDS
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "CPack made no package"; }
deb="$work/out/brindlevpn_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $(basename "$deb")"; }
echo "package made in $((SECONDS - started)) s: $(du -h "$deb" | cut -f1)"

# Exactly these files, root's, with these modes (folders aside).
dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
diff -u - "$work/files" <<FILES || fail "the package holds other files"
-rw-r--r-- root/root ./usr/lib/systemd/system/$unit
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/brindlevpn.conf
-rw-r--r-- root/root ./usr/share/applications/org.brindlevpn.BrindleVPN.desktop
-rw-r--r-- root/root ./usr/share/doc/brindlevpn/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/brindlevpn/copyright
-rw-r--r-- root/root ./usr/share/doc/brindlevpn/tunnel-service-protocol.md
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/org.brindlevpn.BrindleVPN.svg
-rwxr-xr-x root/root ./usr/bin/brindlevpn
-rwxr-xr-x root/root .$program
FILES
while read -r path line; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "$path" | grep -qxF "$line" || fail "$path lacks the line $line"
done <<LINES
./usr/lib/systemd/system/$unit ExecStart=$program
./usr/lib/systemd/system/$unit Documentation=file:///usr/share/doc/brindlevpn/tunnel-service-protocol.md
./usr/share/applications/org.brindlevpn.BrindleVPN.desktop Exec=brindlevpn %u
./usr/share/applications/org.brindlevpn.BrindleVPN.desktop MimeType=x-scheme-handler/brindlevpn;
LINES

while read -r name expected; do
    [ "$(dpkg-deb -f "$deb" "$name")" = "$expected" ] || fail "$name is $(dpkg-deb -f "$deb" "$name"), not $expected"
done <<FIELDS
Package brindlevpn
Version $version
Architecture $arch
Section net
Recommends gnome-keyring | libkf5wallet-bin | keepassxc
Suggests systemd-resolved | resolvconf
FIELDS
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# From the programs' shared libraries, and the group tools of the maintainer scripts.
for package in libc6 libssl3 libsystemd0 libqt6core6 libqt6widgets6 libqt6webenginecore6 passwd; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] || fail "Depends lacks $package"
done
[[ "$depends" != *openvpn* ]] || fail "the package depends on an OpenVPN program"

# Both programs as Debian's hardening flags build them: position-independent, relocations
# read-only and bound at start, the stack protector and the checked string and memory calls.
dpkg-deb -x "$deb" "$work/files-root"
for binary in "$work/files-root/usr/bin/brindlevpn" "$work/files-root$program"; do
    name=$(basename "$binary")
    readelf -h "$binary" | grep -Eq 'Type: +DYN' || fail "$name is no position-independent executable"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$name has no read-only relocations"
    readelf -dW "$binary" | grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' || fail "$name is not bound at start (BIND_NOW)"
    readelf --dyn-syms -W "$binary" >"$work/symbols"
    grep -q ' __stack_chk_fail' "$work/symbols" || fail "$name has no stack protector"
    grep -Eo ' __[a-z0-9_]+_chk\b' "$work/symbols" | grep -qv __stack_chk || fail "$name uses no checked calls (_FORTIFY_SOURCE)"
    # No path of the machine that built it: neither the sources' folder nor the build's.
    strings -a "$binary" >"$work/strings"
    for folder in "$(cd "$(dirname "$0")/../.." && pwd)" "$(cd "$build" && pwd)"; do
        ! grep -qF "$folder/" "$work/strings" || fail "$name holds the build path $folder"
    done
done

# The long description within 80 columns, the changelog's newest entry of this version.
dpkg-deb -f "$deb" Description | awk 'length > 80 { bad = 1; print } END { exit bad }' ||
    fail "the description has lines over 80 columns"
changelog=$(gzip -dc "$work/files-root/usr/share/doc/brindlevpn/changelog.gz" | head -1)
[[ "$changelog" == "brindlevpn ($version) "* ]] || fail "the changelog's newest entry is $changelog"
# Every version's entry, newest first, down to the first package.
gzip -dc "$work/files-root/usr/share/doc/brindlevpn/changelog.gz" >"$work/changelog"
versions=$(dpkg-parsechangelog -l "$work/changelog" --format rfc822 --all 2>&1 | sed -n 's/^Version: //p')
newer=""
for entry in $versions; do
    [ -z "$newer" ] || dpkg --compare-versions "$newer" gt "$entry" ||
        fail "the changelog's entries are not newest first: ${versions//$'\n'/ }"
    newer=$entry
done
[ "$newer" = 1.0.0 ] || fail "the changelog's entries end at ${newer:-nothing}, not at the first package's 1.0.0"

# Judged as Debian judges packages: no errors from lintian (its warnings are printed), and the
# desktop entry valid for Debian's desktop-file-validate.
# lintian leaves files of its own in the temporary folder: it gets one inside the work folder.
mkdir -p "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --allow-root --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"
desktop-file-validate "$work/files-root/usr/share/applications/org.brindlevpn.BrindleVPN.desktop" ||
    fail "the desktop entry is not valid"

# Installed with apt, as a user would.
"${apt_get[@]}" install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt could not install it"; }
for line in "    sudo usermod -aG brindlevpn USER" "The membership takes effect at the user's next login: log out and log in again."; do
    # (apt runs dpkg on a terminal of its own: its lines end in carriage returns.)
    tr -d '\r' <"$work/install.log" | grep -qxF "$line" || { cat "$work/install.log"; fail "the install did not say: $line"; }
done
expect_installed_layout
start_service
expect_modes <<<"$socket root:brindlevpn 660"
reply=$(ask version)
[ "$reply" = "{\"protocol\":1,\"identifier\":\"org.brindlevpn.BrindleVPN.tunnel\",\"version\":\"$version\",\"build\":\"$build_number\"}" ] ||
    fail "the installed service reports $reply"

# The application's check: root and a user added to the group as the install says (after a new
# login) are accepted, anybody else is told to log in again after joining it. The check runs from
# a copy every user may run.
chmod 0711 "$work"
install -m 0755 "$check" "$work/check"
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$member"
usermod -aG brindlevpn "$member"
accepted="accepted"
stranger="Brindle VPN can’t use its tunnel service yet. Log out and back in after installing it, then connect again."
while IFS='|' read -r who expected command; do
    # shellcheck disable=SC2086
    answer=$($command "$work/check" 2>"$work/check.log") || true
    [ "$answer" = "$expected" ] || { cat "$work/check.log"; fail "the check as $who said: $answer"; }
done <<CHECKS
root|$accepted|env
a member of the group|$accepted|setpriv --reuid=$member --regid=$member --init-groups
a stranger|$stranger|setpriv --reuid=nobody --regid=nogroup --clear-groups
CHECKS

# A stored configuration survives an upgrade over the installed package.
configuration='{"configuration":{"localizedDescription":"Brindle VPN · Kept","isEnabled":true,"isOnDemandEnabled":false,"protocolConfiguration":{"providerBundleIdentifier":"org.brindlevpn.BrindleVPN.tunnel","serverAddress":"198.51.100.7","disconnectOnSleep":false,"includeAllNetworks":false,"enforceRoutes":false,"excludeLocalNetworks":false}}}'
saved=$(ask save "$configuration")
id=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["configuration"]["id"])' "$saved") ||
    fail "the service did not store the configuration: $saved"
# Older builds let the first member's application make the shared levels of the diagnostics
# (the member's, 2770): the upgrade takes them over and keeps each member's folder in them.
shared=/var/lib/brindlevpn/group/Library/Logs/ConnectionDiagnostics
own="$shared/$(id -u "$member")"
rm -rf /var/lib/brindlevpn/group/Library
# shellcheck disable=SC2016 # the member's shell expands them
setpriv --reuid="$member" --regid=brindlevpn --clear-groups sh -c \
    'umask 007 && mkdir -p "$1" && chmod 2770 /var/lib/brindlevpn/group/Library "${1%/*/*}" "${1%/*}" && chmod 00700 "$1"' _ "$own"
[ "$(stat -c %U "$shared")" = "$member" ] || fail "the member could not make the shared levels as an older build did"
# Where systemd does not run, the package stops the running program itself before it replaces it.
"${apt_get[@]}" install --reinstall "$deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "apt could not install it again"; }
expect_stopped "the upgrade"
expect_installed_layout
expect_modes <<<"$own $member:brindlevpn 700"
expect_modes <<<"/var/lib/brindlevpn/configurations.json root:root 600"
start_service
[[ "$(ask loadAll)" == *"\"id\":\"$id\",\"localizedDescription\":\"Brindle VPN · Kept\""* ]] ||
    fail "the upgrade lost the stored configuration: $(ask loadAll)"

# Removal of a running service that an administrator disabled: the service stops, the programs
# and the unit go, the unit is masked; the stored configurations, the group and the administrator's
# choice stay, so a new install leaves the service disabled.
systemctl disable "$unit" >/dev/null 2>&1
"${apt_get[@]}" remove brindlevpn >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt could not remove it"; }
expect_stopped "the removal"
for path in /usr/bin/brindlevpn "$program" "/usr/lib/systemd/system/$unit" "$wants"; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path outlived the removal"
done
[ "$(readlink "/etc/systemd/system/$unit")" = /dev/null ] || fail "the removal did not mask the unit"
[ -f /var/lib/brindlevpn/configurations.json ] || fail "the removal took the stored configurations"
getent group brindlevpn >/dev/null || fail "the removal took the group"
"${apt_get[@]}" install "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "apt could not install it again"; }
[ ! -e "/etc/systemd/system/$unit" ] && [ ! -L "/etc/systemd/system/$unit" ] || fail "the unit stayed masked"
[ ! -L "$wants" ] || fail "a reinstall enabled the unit the administrator had disabled"

# Purge, while a member keeps making entries in the shared folder and, from inside it (where the
# container's mode no longer reaches), in its own folder: nothing is left.
writer() {
    local n=0
    while n=$((n + 1)); do mkdir -p "/var/lib/brindlevpn/group/w$n" 2>/dev/null || true; done
}
# Works in the folder it was started in, for good.
inside() {
    local n=0
    while n=$((n + 1)); do
        mkdir -p "d$n/e" 2>/dev/null || true
        { : >"d$n/e/f"; } 2>/dev/null || true
    done
}
export -f writer inside
setpriv --reuid="$member" --regid=brindlevpn --clear-groups bash -c writer &
writer_pid=$!
(cd "$own" && exec setpriv --reuid="$member" --regid=brindlevpn --clear-groups bash -c inside) &
inside_pid=$!
sleep 0.5
"${apt_get[@]}" purge brindlevpn >"$work/purge.log" 2>&1 ||
    { kill "$writer_pid" "$inside_pid"; cat "$work/purge.log"; fail "apt could not purge it"; }
kill "$writer_pid" "$inside_pid"
wait "$writer_pid" "$inside_pid" 2>/dev/null || true
[ -d /run/resolvconf ] || fail "the purge took resolvconf's folder"

# The same race a hundred times over, with the package's own purge step: a member at work in its
# folder from before the purge began never makes it fail or leave anything behind.
dpkg-deb -e "$deb" "$work/control"
failed=0 left=0
for _ in $(seq 100); do
    install -d -m 0755 /var/lib/brindlevpn
    install -d -m 3770 /var/lib/brindlevpn/group /var/lib/brindlevpn/group/Library \
        /var/lib/brindlevpn/group/Library/Logs "$shared"
    install -d -o "$member" -m 0700 "$own"
    (cd "$own" && exec setpriv --reuid="$member" --regid="$member" --clear-groups bash -c inside) &
    inside_pid=$!
    sleep 0.05
    "$work/control/postrm" purge >>"$work/purge-race.log" 2>&1 || failed=$((failed + 1))
    { [ -e /var/lib/brindlevpn ] && left=$((left + 1)); } || true
    kill "$inside_pid"
    wait "$inside_pid" 2>/dev/null || true
    rm -rf /var/lib/brindlevpn
done
[ "$failed" -eq 0 ] && [ "$left" -eq 0 ] ||
    { tail -5 "$work/purge-race.log"; fail "the purge failed $failed and left the state behind $left of 100 times"; }

# A member's folder deeper than any whole path may be (a thousand levels of six characters), with
# the member's process at work at the bottom all through the purge: it goes all the same.
install -d -m 0755 /var/lib/brindlevpn
install -d -m 3770 /var/lib/brindlevpn/group /var/lib/brindlevpn/group/Library \
    /var/lib/brindlevpn/group/Library/Logs "$shared"
install -d -o "$member" -m 0700 "$own"
[ "$(getconf PATH_MAX /)" -lt 6000 ] || fail "a thousand levels are no deeper than PATH_MAX"
# shellcheck disable=SC2016 # perl's variables
exec {deep}< <(cd "$own" && exec setpriv --reuid="$member" --regid="$member" --clear-groups perl -e '
    $| = 1;
    for (1 .. 1000) { mkdir("level") && chdir("level") or die "$!\n" }
    print "ready\n";
    for (my $n = 1;; $n++) { mkdir("d$n"); mkdir("d$n/e"); open(my $file, ">", "d$n/e/f") }')
deep_pid=$!
read -r -t 120 -u "$deep" ready || true
[ "$ready" = ready ] || { kill "$deep_pid"; fail "the member could not make its deep folder"; }
sleep 0.5
# (It takes seconds; a purge still at work after two minutes has lost the race.)
purge_started=$SECONDS
purged=yes
timeout 120 "$work/control/postrm" purge >"$work/purge-deep.log" 2>&1 || purged=no
kill "$deep_pid"
deep_pid=""
exec {deep}<&-
echo "the deep folder purged in $((SECONDS - purge_started)) s"
[ "$purged" = yes ] && ! grep -qF brindlevpn: "$work/purge-deep.log" && [ ! -e /var/lib/brindlevpn ] ||
    { cat "$work/purge-deep.log"; rm -rf /var/lib/brindlevpn; fail "the purge of a deep folder failed, or left it behind"; }
! getent group brindlevpn >/dev/null || fail "the group outlived the purge"
[ "$(dpkg-query -W -f='${db:Status-Status}' brindlevpn 2>/dev/null || true)" != config-files ] ||
    fail "dpkg still keeps the package's configuration"
traces | diff -u "$work/traces-before" - || fail "the purge left these behind"

# The maintainer scripts neither follow a link where a folder of theirs belongs nor take over
# another user's folder: the install fails, names the path, and changes nothing there.
home="$work/home"
install -d -o "$member" -g "$member" -m 0700 "$home"
while IFS='|' read -r path setup; do
    eval "$setup"
    dpkg -i "$deb" >"$work/refused.log" 2>&1 && fail "the install over $path succeeded"
    grep -qF "brindlevpn: $path " "$work/refused.log" || { cat "$work/refused.log"; fail "the refusal does not name $path"; }
    [ "$(stat -c '%U:%G %a' "$home")" = "$member:$member 700" ] || fail "the install over $path changed $home"
    rm -rf /var/lib/brindlevpn/group /var/lib/brindlevpn /run/brindlevpn
    dpkg --purge brindlevpn >/dev/null 2>&1 || fail "dpkg could not purge the refused install"
done <<CASES
/var/lib/brindlevpn|ln -s "$home" /var/lib/brindlevpn
/var/lib/brindlevpn/group|install -d -m 0755 /var/lib/brindlevpn && ln -s "$home" /var/lib/brindlevpn/group
/run/brindlevpn|install -d -o "$member" -m 0755 /run/brindlevpn
CASES
traces | diff -u "$work/traces-before" - || fail "the refused installs left these behind"

# scripts/install-service over an administrator's own unit and override in /etc: it installs the
# package it has just made (the file scripts/package names) and leaves both as they are.
admin_unit="/etc/systemd/system/$unit"
printf '[Service]\nExecStart=/usr/local/sbin/our-own-tunnel\n' >"$admin_unit"
mkdir "$admin_unit.d"
printf '[Service]\nNice=5\n' >"$admin_unit.d/override.conf"
BUILD_DIR="$build" "$(dirname "$0")/../../scripts/install-service" --user "$member" >"$work/install-service.log" 2>&1 ||
    { cat "$work/install-service.log"; fail "scripts/install-service failed"; }
kept=$(cat "$admin_unit" "$admin_unit.d/override.conf" 2>/dev/null || true)
rm -rf "$admin_unit" "$admin_unit.d"
[ "$kept" = $'[Service]\nExecStart=/usr/local/sbin/our-own-tunnel\n[Service]\nNice=5' ] ||
    fail "scripts/install-service changed the administrator's unit or override"
[ "$(dpkg-query -W -f='${Version}' brindlevpn)" = "$version" ] || fail "scripts/install-service installed no package"
"${apt_get[@]}" purge brindlevpn >/dev/null 2>&1 || fail "apt could not purge what scripts/install-service installed"
traces | diff -u "$work/traces-before" - || fail "scripts/install-service left these behind"
echo "package installed, checked, upgraded, removed and purged in $((SECONDS - started)) s"

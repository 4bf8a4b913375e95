#!/usr/bin/env bash
# The package under a real systemd: this machine's own system booted with systemd-nspawn as PID 1
# of a container whose root is a throw-away overlay of this machine's (so the package's
# dependencies are there, and nothing reaches the machine itself), in the client namespace of the
# OpenVPN test bed. The package is installed with apt inside; its unit must start under its
# sandbox, a member of the group reaches the service with the application's own check, and a
# tunnel comes up against the test bed's server and goes down through a table of DNS setups (a
# plain resolv.conf, one replaced by rename while the service runs, a link replaced by a file,
# resolvconf, systemd-resolved installed while a tunnel is up, running, beside a link to its list
# of servers, and stopped), each resolving a name through the test bed's DNS servers behind the
# tunnel and on the LAN; then stop, removal (service stopped, unit masked) and purge (nothing
# left, unmasked).
#   SystemdUnitTest.sh BUILD_DIR CHECK_PROGRAM VERSION
set -euo pipefail

build=$1 check=$2 version=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
unit=brindlevpn-tunnel.service
program=/usr/libexec/brindlevpn/KelvoTunnel
socket=/run/brindlevpn/tunnel.sock

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (scripts/setup installs it)"
command -v openvpn >/dev/null || skip "Debian's openvpn is missing"
[ -x /lib/systemd/systemd ] || skip "this machine has no systemd to boot"

# Every mount of this test lives in a mount namespace of its own and goes with it.
if [ -z "${KELVO_SYSTEMD_TEST_NS:-}" ]; then
    exec env KELVO_SYSTEMD_TEST_NS=1 unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
machine=kelvo-unit$$
nspawn=""
testbed=""
responder=""
cleanup() {
    [ -z "$responder" ] || kill "$responder" 2>/dev/null || true
    if [ -n "$nspawn" ]; then
        kill -TERM "$nspawn" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn" 2>/dev/null || true
    fi
    [ -z "$testbed" ] || "$source_dir/scripts/ovpn-testbed" down "$testbed" >/dev/null 2>&1 || true
    umount -R "$work/root" 2>/dev/null || true
    umount "$work/layer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

started=$SECONDS
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "CPack made no package"; }
deb="$work/out/brindlevpn_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb")"

# The test bed: Debian's OpenVPN server in one namespace, the container in the other.
pki="$build/test-pki-rsa"
"$source_dir/scripts/test-pki" "$pki" --keyalg rsa >/dev/null
testbed="$work/testbed"
OVTB_PKI="$pki" OVTB_OWNER_PID=$$ "$source_dir/scripts/ovpn-testbed" server "$testbed" >"$work/testbed.env" ||
    fail "the test bed did not start"
value() { sed -n "s/^$1=//p" "$work/testbed.env"; }
client_ns=$(value NS_CLIENT) server_ns=$(value NS_SERVER) server_ip=$(value SERVER_IP)
tunnel_server=$(value TUN_SERVER_IP)
# Two DNS servers in the server's namespace: the tunnel's on the server's tunnel address (the one
# it pushes), the LAN's on an address of its own beside the server's on the LAN, named by the
# container's resolv.conf. Each logs who asked: the client's tunnel address when the query went
# through the tunnel, its LAN address when it leaked.
lan_dns=192.0.2.53
lan_link=$(ip -n "$server_ns" -o -4 addr show | awk -v ip="$server_ip/24" '$4 == ip { print $2; exit }')
ip -n "$server_ns" addr add "$lan_dns/24" dev "${lan_link%@*}"
ip netns exec "$server_ns" python3 "$source_dir/tests/package/dns-responder.py" "$work/dns.log" \
    "$tunnel_server" "$lan_dns" >"$work/dns.out" 2>&1 &
responder=$!
for _ in $(seq 100); do grep -qx ready "$work/dns.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$work/dns.out" || { cat "$work/dns.out"; fail "the test bed's DNS servers did not start"; }
blocks=""
for pair in ca:ca.crt cert:client.crt key:client.key tls-crypt:tc.key; do
    blocks+="<${pair%%:*}>"$'\n'"$(cat "$pki/${pair#*:}")"$'\n'"</${pair%%:*}>"$'\n'
done

# The container's root: this machine's, with every change kept in memory.
mkdir -p "$work/layer" "$work/root"
mount -t tmpfs tmpfs "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/root"
mkdir -p /run/systemd/nspawn
mount -t tmpfs tmpfs /run/systemd/nspawn
cp "$deb" "$work/root/root/brindlevpn.deb"
install -m 0755 "$check" "$work/root/usr/local/bin/kelvo-installed-check"
install -m 0755 "$source_dir/tests/package/tunnel-session.py" "$work/root/usr/local/bin/kelvo-tunnel-session"
# A machine made from an image for containers may forbid maintainer scripts to start services
# (policy-rc.d); the container is a booted system, where they may.
rm -f "$work/root/usr/sbin/policy-rc.d"
# A plain resolv.conf of the container's own, which the service's file backend replaces.
rm -f "$work/root/etc/resolv.conf"
echo "nameserver $lan_dns" >"$work/root/etc/resolv.conf"

# No systemd runs here: the container gets no unit of its own (--keep-unit), registers nowhere and
# links no journal; it gets the TUN device and CAP_NET_ADMIN in the test bed's namespace.
systemd-nspawn --quiet --boot --directory="$work/root" --machine="$machine" --keep-unit --register=no \
    --link-journal=no --uuid="$(tr -d - </proc/sys/kernel/random/uuid)" --resolv-conf=off --timezone=off \
    --network-namespace-path="/run/netns/$client_ns" --capability=CAP_NET_ADMIN --bind=/dev/net/tun \
    --console=passive \
    </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
inside() { nsenter --target "$init" --all "$@"; }
init="" state=""
for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log"; fail "the container did not boot"; }
    init=$(pgrep -P "$nspawn" -x systemd || true)
    if [ -n "$init" ]; then
        state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
        [ -n "$state" ] && [ "$state" != starting ] && [ "$state" != initializing ] && break
    fi
    sleep 0.1
done
[ "$state" = running ] || [ "$state" = degraded ] || { cat "$work/console.log"; fail "systemd in the container is $state"; }
diagnose() {
    inside systemctl status "$unit" --no-pager --lines=30 || true
}
echo "systemd booted in $((SECONDS - started)) s ($state)"

# Installed with apt: the maintainer scripts enable and start the unit, which then runs sandboxed.
inside apt-get install -y -q --no-install-recommends /root/brindlevpn.deb >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt could not install the package"; }
[ "$(inside systemctl is-enabled "$unit")" = enabled ] || fail "the unit is not enabled"
[ "$(inside systemctl is-active "$unit")" = active ] || { diagnose; fail "the unit is not active"; }
main=$(inside systemctl show -P MainPID "$unit")
[ "$main" -gt 0 ] || fail "the unit has no main process"
status=$(inside cat "/proc/$main/status")
grep -qx $'CapBnd:\t0000000000001000' <<<"$status" || fail "the service's capabilities are not CAP_NET_ADMIN alone: $(grep Cap <<<"$status")"
grep -qx $'NoNewPrivs:\t1' <<<"$status" || fail "the service may gain privileges"
grep -qx $'Seccomp:\t2' <<<"$status" || fail "the service has no system call filter"
inside nsenter --target "$main" --mount test -w /usr/lib && fail "the service may write /usr/lib"
inside nsenter --target "$main" --mount test -w /var/lib/brindlevpn || fail "the service cannot write its state"
[ "$(inside stat -c '%U:%G %a' "$socket")" = "root:brindlevpn 660" ] || fail "the socket is $(inside stat -c '%U:%G %a' "$socket")"
# resolvconf's folder, made by the install (the boot's tmpfiles ran before the package was there)
# as resolvconf makes it, so that a resolvconf installed later is used at once.
[ "$(inside stat -c '%U:%G %a' /run/resolvconf 2>&1)" = "root:root 755" ] ||
    fail "/run/resolvconf is $(inside stat -c '%U:%G %a' /run/resolvconf 2>&1)"

# A member reaches the service with the application's own check, a stranger is turned away, and
# the member's tunnel comes up against the test bed with its DNS server in resolv.conf.
member=kelvo-unit
inside useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$member"
inside usermod -aG brindlevpn "$member"
as_member=(setpriv --reuid="$member" --regid="$member" --init-groups)
[ "$(inside "${as_member[@]}" kelvo-installed-check)" = accepted ] || fail "the member's check was not accepted"
[ "$(inside setpriv --reuid=nobody --regid=nogroup --clear-groups kelvo-installed-check)" != accepted ] ||
    fail "a stranger's check was accepted"
# The member's tunnel through a table of DNS setups, in this one container: each row makes its
# setup while the service runs, brings the tunnel up, pings the test bed's server through it,
# checks the DNS as the row's backend sets it, brings it down and finds resolv.conf (a link and
# its target included), the journal and the links as they were. A failing row does not end the
# table, so one run tells every row's result.
# What a command printed, errors included, whatever its status (for checks and messages).
said() { inside "$@" 2>&1 || true; }
resolv_state() {
    said sh -c 'if [ -L /etc/resolv.conf ]; then echo "link to $(readlink /etc/resolv.conf)"; fi
        cat /etc/resolv.conf'
}
journal_entries() {
    inside python3 -c 'import json, os, sys
path = "/var/lib/brindlevpn/journal.json"
print(len(json.load(open(path))["entries"]) if os.path.exists(path) else 0)'
}
service_log_since() { inside journalctl -q -o cat -u "$unit" --since "@$1" --no-pager 2>/dev/null || true; }
# Rows that install packages take them from apt's cache on this machine or from the package
# archive (reachable from here, not from inside the test bed's namespace).
debs="$work/root/root/debs"
mkdir -p "$debs"
fetched() { # PACKAGE VERSION: the .deb in $debs, or a reason on stdout and status 1
    local file="${1}_${2//:/%3a}_"
    ls "$debs/$file"*.deb >/dev/null 2>&1 && return 0
    if ls /var/cache/apt/archives/"$file"*.deb >/dev/null 2>&1; then
        cp /var/cache/apt/archives/"$file"*.deb "$debs/"
        return 0
    fi
    (cd "$debs" && timeout 120 apt-get download -q -o APT::Sandbox::User=root "$1=$2" >"$work/download-$1.log" 2>&1) ||
        { echo "$1 $2 is neither in apt's cache nor downloadable: $(tail -n1 "$work/download-$1.log")"; return 1; }
}
candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
passed=() skipped=() failed=()
skip_row() { echo "row $1: skipped: $2"; skipped+=("$1"); }
# Polls a command every 0.1 s until it succeeds; status 1 after SECONDS.
within() { # SECONDS COMMAND...
    local limit=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$limit" ] || return 1
        sleep 0.1
    done
}
# A program of the container's own in the background (at most a minute), as a desktop runs one.
in_background() { inside setsid -f timeout 60 sh -c "$1" </dev/null >/dev/null 2>&1; }
# Where the service's log stands (its last entry), and how many of its lines after the row's
# mark hold the text: finer than a time in seconds, which an earlier row's lines may share.
log_mark() {
    inside journalctl -q -u "$unit" -n 1 --show-cursor --no-pager 2>/dev/null | sed -n 's/^-- cursor: //p' || true
}
logged() {
    if [ -n "$mark" ]; then
        inside journalctl -q -o cat -u "$unit" --after-cursor "$mark" --no-pager 2>/dev/null
    else
        service_log_since "$since"
    fi | grep -cF -- "$1" || true
}
has_logged() { [ "$(logged "$1")" -ge 1 ]; }
# Sets `problem` when the DNS is not as BACKEND must set it for the row's device.
dns_as_set() {
    case $1 in
        file)
            inside grep -qx 'nameserver 10\.8\.0\.1' /etc/resolv.conf ||
                problem="resolv.conf lacks the tunnel's DNS: $(resolv_state)" ;;
        resolvconf)
            if ! inside grep -qx 'nameserver 10\.8\.0\.1' "/run/resolvconf/interface/$device.brindlevpn" 2>/dev/null; then
                problem="resolvconf has no record $device.brindlevpn: $(said ls /run/resolvconf/interface)"
            elif ! inside grep -qx 'nameserver 10\.8\.0\.1' /etc/resolv.conf; then
                problem="resolvconf did not put the tunnel's DNS in resolv.conf: $(resolv_state)"
            fi ;;
        resolved)
            if ! grep -q '10\.8\.0\.1' <<<"$(said resolvectl dns "$device")"; then
                problem="systemd-resolved has not the tunnel's DNS: $(said resolvectl dns "$device")"
            elif ! grep -q '~\.' <<<"$(said resolvectl domain "$device")"; then
                problem="systemd-resolved routes no names to the tunnel: $(said resolvectl domain "$device")"
            fi ;;
    esac
}
# Sets `problem` unless a name looked up now in the container (getent, through the machine's
# resolver) was asked of the tunnel's DNS server from the tunnel's address alone, and answered by
# it. Each lookup asks a new name, so that no cache answers it.
lookups=0
resolves_through_tunnel() {
    local name answer heard address
    lookups=$((lookups + 1))
    name=lookup$lookups.kelvo.test
    address=$(said ip -4 -o addr show dev "$device" | awk '{ sub("/.*", "", $4); print $4; exit }')
    answer=$(said timeout 30 getent ahostsv4 "$name" | awk '{ print $1; exit }')
    heard=$(awk -v name="$name" '$3 == name { print $1 " from " $2 }' "$work/dns.log" 2>/dev/null | sort -u | paste -sd ' ')
    if [ "$heard" != "$tunnel_server from $address" ] || [ "$answer" != "$tunnel_server" ]; then
        problem="$name did not go through the tunnel: answered ${answer:-by nobody}, asked of ${heard:-no server} (the tunnel's DNS server: $tunnel_server, the LAN's: $lan_dns, the tunnel's address: ${address:-none}); resolv.conf: $(resolv_state)"
    fi
}
# True once resolv.conf is a file of the service's, no link, with the tunnel's DNS.
holds_tunnel_dns() { inside sh -c '[ ! -L /etc/resolv.conf ] && grep -qx "nameserver 10\.8\.0\.1" /etc/resolv.conf'; }
# Sets `problem` unless the tunnel's DNS is back in resolv.conf (a file of the service's, no link)
# after another program's WHAT, and the service said so once.
tunnel_dns_back() { # WHAT
    if ! within 5 holds_tunnel_dns; then
        problem="the tunnel's DNS was not put back after $1: $(resolv_state)"
    elif ! within 5 has_logged "Another program replaced /etc/resolv.conf" ||
        [ "$(logged "Another program replaced /etc/resolv.conf")" != 1 ]; then
        problem="the service did not log $1 once: $(logged "Another program replaced /etc/resolv.conf") times"
    fi
}
# row NAME BACKEND [CHECK]: the tunnel up and down with the setup the row made; BACKEND is how its
# DNS must be set (file, resolvconf or resolved). CHECK, a function, checks the DNS instead while
# the tunnel is up (and may act as another program would), setting `problem`; then a name must
# resolve through the tunnel, unless the row sets `lookup=no`. After the down, resolv.conf must be
# as before, or as `expected_after` says where the row sets it (or as one of the states in
# `also_after`).
also_after=()
row() {
    local name=$1 backend=$2 since before configuration="" device problem="" mark
    since=$(inside date +%s)
    mark=$(log_mark)
    before=$(resolv_state)
    if ! configuration=$(inside "${as_member[@]}" kelvo-tunnel-session "$socket" up "$server_ip" <<<"$blocks" 2>&1); then
        problem="the tunnel did not come up: $configuration"
        configuration=""
    fi
    device=$(grep -o 'tunbvpn[0-9]*' <<<"$(said ip -o link show)" | head -n1 || true)
    if [ -z "$problem" ]; then
        if ! grep -q "^0.0.0.0/1 dev $device " <<<"$(said ip -4 route show)"; then
            problem="no tunnel route: $(said ip -4 route show)"
        elif ! inside ping -c 1 -W 5 "$tunnel_server" >/dev/null 2>&1; then
            problem="no ping through the tunnel to $tunnel_server"
        fi
    fi
    if [ -z "$problem" ]; then
        if [ -n "${3:-}" ]; then "$3"; else dns_as_set "$backend"; fi
    fi
    if [ -z "$problem" ] && [ "${lookup:-yes}" = yes ]; then resolves_through_tunnel; fi
    lookup=""
    if [ -z "$problem" ] && ! grep -q "DNS through $backend" <<<"$(service_log_since "$since")"; then
        problem="the service's log does not say DNS goes through $backend"
    fi
    if [ -n "$configuration" ]; then
        inside "${as_member[@]}" kelvo-tunnel-session "$socket" down "$configuration" >/dev/null 2>&1 ||
            problem=${problem:-"the tunnel did not go down"}
    fi
    local after=${expected_after:-$before} state one as_must=no
    local afters=("$after" "${also_after[@]}")
    expected_after="" also_after=()
    if [ -z "$problem" ]; then
        state=$(resolv_state)
        for one in "${afters[@]}"; do [ "$state" != "$one" ] || as_must=yes; done
        if [ "$as_must" = no ]; then
            local listed=$after
            for one in "${afters[@]:1}"; do listed+=" (or) $one"; done
            problem="resolv.conf is not as it must be after the down: $state, must be: $listed (was: $before)"
        elif [ "$backend" = resolvconf ] && inside test -e "/run/resolvconf/interface/$device.brindlevpn"; then
            problem="the resolvconf record stayed"
        elif [ "$(journal_entries)" != 0 ]; then
            problem="the journal still holds $(journal_entries) changes"
        elif grep -q tunbvpn <<<"$(said ip -o link show)"; then
            problem="the tunnel device stayed"
        fi
    fi
    if [ -n "$problem" ]; then
        echo "row $name: FAILED: $problem"
        service_log_since "$since" | tail -n 15 | sed 's/^/    /'
        [ "$backend" != resolved ] || said systemctl status systemd-resolved --no-pager --lines=15 | sed 's/^/    /'
        failed+=("$name")
    else
        echo "row $name: passed (DNS through $backend)"
        passed+=("$name")
    fi
}

# 1. A plain resolv.conf nothing touches.
row "plain file" file

# 2. Replaced by rename while the service runs (the usual atomic update): the file the unit
# started with is gone from under the service.
inside sh -c 'echo "nameserver 192.0.2.54" >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf'
row "file replaced by rename" file

# 3. A link as the service starts (to a network manager's file), swapped for a plain file while
# it runs, as a network manager changing mode does.
inside sh -c 'mkdir -p /run/NetworkManager && echo "nameserver 192.0.2.55" >/run/NetworkManager/resolv.conf &&
    ln -s /run/NetworkManager/resolv.conf /etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf'
inside systemctl restart "$unit"
inside sh -c 'echo "nameserver 192.0.2.56" >/etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf'
row "link swapped for a file" file

# 4. Another program renames its file over the tunnel's while the tunnel is up (a network
# manager writing a regular resolv.conf): the tunnel's DNS is put back at once, and the other
# program's file is what the down restores.
renamed_while_up() {
    dns_as_set file
    [ -z "$problem" ] || return 0
    inside sh -c 'echo "nameserver 192.0.2.57" >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf'
    tunnel_dns_back "a rename over it"
}
expected_after="nameserver 192.0.2.57"
row "file renamed over while up" file renamed_while_up

# 5. A link to a manager's file, whose manager writes /etc/resolv.conf itself once it finds a
# regular file there (as NetworkManager's rc-manager=symlink does): the tunnel's DNS is put back,
# and the down restores the link.
inside sh -c 'mkdir -p /run/NetworkManager && echo "nameserver 192.0.2.55" >/run/NetworkManager/resolv.conf &&
    ln -s /run/NetworkManager/resolv.conf /etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf &&
    rm -f /run/kelvo-manager.wrote'
in_background 'echo $$ >/run/kelvo-manager.pid
    until [ -f /etc/resolv.conf ] && [ ! -L /etc/resolv.conf ]; do sleep 0.05; done
    cp /run/NetworkManager/resolv.conf /etc/resolv.conf.nm && mv /etc/resolv.conf.nm /etc/resolv.conf &&
    touch /run/kelvo-manager.wrote'
manager_wrote() {
    if ! within 10 inside test -e /run/kelvo-manager.wrote; then
        problem="the manager did not write resolv.conf: $(resolv_state)"
    else
        tunnel_dns_back "the manager's write"
    fi
}
row "link whose manager writes the file" file manager_wrote
inside sh -c 'kill "$(cat /run/kelvo-manager.pid)" 2>/dev/null; rm -f /run/kelvo-manager.pid /run/kelvo-manager.wrote' || true

# 6. A program that writes its own resolv.conf again whenever it changes: the service puts the
# tunnel's DNS back a few times, then leaves the file to it for the rest of its window with a
# warning that says how often it was rewritten; no endless exchange, and the tunnel stays up.
inside sh -c 'echo "nameserver 192.0.2.58" >/etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf &&
    rm -f /run/kelvo-rewriter.count'
in_background 'echo $$ >/run/kelvo-rewriter.pid; n=0
    while :; do
        if [ "$(cat /etc/resolv.conf)" != "nameserver 192.0.2.58" ]; then
            echo "nameserver 192.0.2.58" >/etc/resolv.conf.rw && mv /etc/resolv.conf.rw /etc/resolv.conf
            n=$((n + 1)); echo $n >/run/kelvo-rewriter.count
        fi
        sleep 0.05
    done'
rewrites() { said cat /run/kelvo-rewriter.count; }
rewrites_bounded() {
    local first
    if ! within 10 has_logged "Another program rewrote /etc/resolv.conf"; then
        problem="no warning that names the file; the program rewrote it $(rewrites) times, resolv.conf: $(resolv_state)"
        return 0
    fi
    sleep 2
    first=$(rewrites)
    sleep 1
    if [ "$(rewrites)" != "$first" ]; then
        problem="the exchange goes on after the warning: $first, then $(rewrites) rewrites"
    elif [ "$first" -gt 6 ]; then
        problem="the program rewrote the file $first times"
    elif [ "$(logged "Another program rewrote /etc/resolv.conf")" != 1 ] ||
        [ "$(logged "Another program replaced /etc/resolv.conf")" != 5 ]; then
        problem="the log holds $(logged "Another program replaced /etc/resolv.conf") put-backs and $(logged "Another program rewrote") warnings"
    elif ! inside grep -qx 'nameserver 192\.0\.2\.58' /etc/resolv.conf; then
        problem="resolv.conf is not left to the program: $(resolv_state)"
    elif ! inside ping -c 1 -W 5 "$tunnel_server" >/dev/null 2>&1; then
        problem="the tunnel did not stay up"
    fi
}
lookup=no
row "program rewriting on every change" file rewrites_bounded
inside sh -c 'kill "$(cat /run/kelvo-rewriter.pid)"; rm -f /run/kelvo-rewriter.pid /run/kelvo-rewriter.count' || true

# 7. A burst of changes by another program (a network manager writing for IPv4 and IPv6, a roam,
# two interfaces: 7 in 4 s, each naming the LAN's DNS server), more than the service puts back
# in a row, then quiet for longer than its bound lasts, then one more change: a few seconds
# after it the tunnel's DNS is back and names go through the tunnel again; that program's last
# file comes back at the down.
inside sh -c "echo 'nameserver $lan_dns' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf"
burst_then_change() {
    dns_as_set file
    [ -z "$problem" ] || return 0
    inside sh -c "for n in 1 2 3 4 5 6 7; do
        printf '# change %s\nnameserver $lan_dns\n' \$n >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf
        sleep 0.55; done"
    sleep 35
    inside sh -c "printf '# after the quiet\nnameserver $lan_dns\n' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf"
    within 5 holds_tunnel_dns || true
}
expected_after=$'# after the quiet\nnameserver '$lan_dns
row "burst, quiet, one more change" file burst_then_change

# 8. On a desktop with a plain resolv.conf, another program puts a link in its place while the
# tunnel is up, then a regular file: the down leaves that file, a regular file, not the link.
inside sh -c "echo 'nameserver $lan_dns' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf"
link_then_file() {
    dns_as_set file
    [ -z "$problem" ] || return 0
    inside sh -c 'mkdir -p /run/NetworkManager && echo "nameserver 192.0.2.55" >/run/NetworkManager/resolv.conf &&
        ln -s /run/NetworkManager/resolv.conf /etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf'
    if ! within 5 holds_tunnel_dns; then
        problem="the tunnel's DNS was not put back after the link: $(resolv_state)"
        return 0
    fi
    inside sh -c 'echo "nameserver 192.0.2.59" >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf'
    within 5 holds_tunnel_dns || problem="the tunnel's DNS was not put back after the file: $(resolv_state)"
}
expected_after="nameserver 192.0.2.59"
row "link, then a file" file link_then_file

# 9. resolvconf installed while the service runs (it makes resolv.conf a link to its own file).
resolvconf_debs=""
for package in lsb-base resolvconf; do
    if ! reason=$(fetched "$package" "$(candidate "$package")"); then resolvconf_debs=""; break; fi
    resolvconf_debs+=" /root/debs/${package}_*.deb"
done
if [ -z "$resolvconf_debs" ]; then
    skip_row resolvconf "$reason"
elif ! inside sh -c "DEBIAN_FRONTEND=noninteractive dpkg -i $resolvconf_debs" >"$work/resolvconf.log" 2>&1; then
    skip_row resolvconf "resolvconf could not be installed in the container: $(tail -n1 "$work/resolvconf.log")"
else
    # Its records and resolv.conf settled, as on a machine booted with it.
    inside resolvconf -u
    row "resolvconf installed" resolvconf
    inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg --purge resolvconf' >>"$work/resolvconf.log" 2>&1 ||
        { cat "$work/resolvconf.log"; fail "resolvconf could not be removed from the container"; }
fi

# The resolved rows: systemd-resolved installed while a tunnel is up, then running as a machine
# booted with it has it, beside a link to its list of servers, beside a plain file, and stopped.
resolved_rows=("systemd-resolved installed while up" "systemd-resolved running"
    "link to systemd-resolved's list of servers" "systemd-resolved beside a plain file" "systemd-resolved stopped")
skip_resolved_rows() { for name in "${resolved_rows[@]}"; do skip_row "$name" "$1"; done; }
# systemd-resolved on the bus once the bus has read its policy (new with the package).
resolved_answers() {
    inside sh -c 'systemctl reload dbus && systemctl restart systemd-resolved &&
        for i in $(seq 50); do timeout 2 resolvectl status >/dev/null 2>&1 && exit 0; sleep 0.2; done; exit 1' \
        >>"$work/resolved.log" 2>&1
}
link_resolv_conf() { # TARGET: /etc/resolv.conf made a link to TARGET, as a manager replaces it
    inside sh -c "ln -s '$1' /etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf"
}
stub=../run/systemd/resolve/stub-resolv.conf
# The container's link to the LAN (the way to the VPN server).
lan_device=$(said ip -4 -o route get "$server_ip" | sed -n 's/.* dev \([^ ]*\).*/\1/p')
if ! reason=$(fetched systemd-resolved "$(dpkg-query -W -f='${Version}' systemd)"); then
    skip_resolved_rows "$reason"
else
    # 10. systemd-resolved installed while a tunnel is up, over a plain resolv.conf, as its
    # package installs it: the postinst moves resolv.conf aside, links the stub file, which does
    # not exist before systemd-resolved runs, then starts it; the LAN's DNS server is then set on
    # the LAN's link. The tunnel's DNS must be back while the link leads nowhere, and names go
    # through the tunnel for the rest of it. After the down resolv.conf has the machine's form
    # from before the tunnel, a regular file, with the latest content of the other program: the
    # stub's.
    inside sh -c "echo 'nameserver $lan_dns' >/etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf"
    resolved_installed_while_up() {
        dns_as_set file
        [ -z "$problem" ] || return 0
        if ! inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /root/debs/systemd-resolved_*.deb' \
            >"$work/resolved.log" 2>&1; then
            problem="systemd-resolved could not be installed: $(tail -n1 "$work/resolved.log")"
        elif [ "$(said readlink /etc/resolv.conf)" != "$stub" ] && ! holds_tunnel_dns; then
            problem="systemd-resolved's install did not link its stub: $(resolv_state)"
        elif ! resolved_answers; then
            problem="systemd-resolved does not answer on its bus: $(tail -n1 "$work/resolved.log")"
        elif ! inside resolvectl dns "$lan_device" "$lan_dns"; then
            problem="the LAN's DNS server could not be set on $lan_device"
        else
            # Where the tunnel's DNS is not back, the lookup tells where names go.
            within 5 holds_tunnel_dns || true
            local stub_text
            stub_text=$(said cat /run/systemd/resolve/stub-resolv.conf)
            expected_after=$stub_text
        fi
    }
    row "systemd-resolved installed while up" file resolved_installed_while_up
    # The LAN's DNS server stays set on the LAN's link for the rows below, as a network manager
    # sets it.
    if ! resolved_answers || ! inside resolvectl dns "$lan_device" "$lan_dns"; then
        for name in "${resolved_rows[@]:1}"; do
            skip_row "$name" "systemd-resolved does not answer on its bus: $(tail -n1 "$work/resolved.log")"
        done
    else
        # 11. Running, resolv.conf a link to its stub: the tunnel's servers go to systemd-resolved,
        # for every name.
        link_resolv_conf "$stub"
        row "systemd-resolved running" resolved
        # 12. Running, resolv.conf a link to its list of the servers it knows: glibc asks those
        # servers itself, in the list's order, and the tunnel's routing domain means nothing there;
        # the link is replaced by the tunnel's file like any other and comes back at the down.
        # The LAN's server is a global one of systemd-resolved's here, which it lists first.
        inside sh -c "mkdir -p /etc/systemd/resolved.conf.d &&
            printf '[Resolve]\nDNS=$lan_dns\n' >/etc/systemd/resolved.conf.d/kelvo-lan.conf"
        resolved_answers
        link_resolv_conf ../run/systemd/resolve/resolv.conf
        looked_up_then_file() {
            resolves_through_tunnel
            [ -n "$problem" ] || dns_as_set file
        }
        lookup=no
        row "link to systemd-resolved's list of servers" file looked_up_then_file
        inside rm /etc/systemd/resolved.conf.d/kelvo-lan.conf
        resolved_answers
        # 13. Running, but resolv.conf an administrator's plain file naming the LAN's DNS server:
        # the machine's names do not go through systemd-resolved, so the tunnel's DNS goes into
        # the file. (The name is looked up first: where the tunnel's DNS went elsewhere, it tells
        # where.)
        inside sh -c "echo 'nameserver $lan_dns' >/etc/resolv.conf.new && mv -T /etc/resolv.conf.new /etc/resolv.conf"
        lookup=no
        row "systemd-resolved beside a plain file" file looked_up_then_file
        link_resolv_conf "$stub"
        # 14. Installed but stopped (and not started on demand): off the bus, its resolvconf stand-in
        # cannot take the service's record, so the file is replaced.
        inside systemctl disable --now systemd-resolved >/dev/null 2>&1
        row "systemd-resolved stopped" file
    fi
fi
echo "DNS rows: ${#passed[@]} passed, ${#skipped[@]} skipped, ${#failed[@]} failed"
# A failed row fails the test at its end: the checks below do not depend on the rows' results,
# so one run tells them too.
[ ${#failed[@]} -eq 0 ] || diagnose
# The service recorded the member's tunnel apart from other users', where only root reads, and
# hands the member its lines over the socket.
diagnostics=/var/lib/brindlevpn/diagnostics/$(inside id -u "$member")/tunnel.jsonl
inside test -s "$diagnostics" || { diagnose; fail "the service wrote no diagnostics to $diagnostics"; }
[ "$(inside stat -c '%U %a' "$diagnostics")" = "root 600" ] || fail "the diagnostics are $(inside stat -c '%U %a' "$diagnostics")"
inside "${as_member[@]}" cat "$diagnostics" >/dev/null 2>&1 && fail "the member reads the service's file itself"
echo "the member's tunnel came up and went down in the container"

# The sandbox as the service has it: in its mount namespace, with its user, groups and capability
# (CAP_NET_ADMIN, checked above), it writes exactly what the unit and the protocol document list:
# its state, its socket's folder, resolvconf's records, its own /tmp and /var/tmp, and /etc but
# for what the unit keeps read-only there (neither written nor replaced by rename, as ldconfig
# replaces its cache); nothing else of /run, the machine's shared memory included. Started again
# first, so that every file the unit names is bound (the rows' packages
# added accounts, and the account tools' new passwd is not the one the running service had bound).
sandbox_check() {
    local writable=(/var/lib/brindlevpn /run/brindlevpn /run/resolvconf /etc /tmp /var/tmp)
    # Whatever else the unit keeps read-only in /etc, these stay so where they exist: the accounts,
    # the ways to root and what root runs or loads by itself.
    local kept=(/etc/passwd /etc/shadow /etc/group /etc/sudoers /etc/sudoers.d /etc/pam.d /etc/systemd
        /etc/cron.d /etc/ld.so.conf /etc/ld.so.conf.d /etc/ld.so.cache /etc/profile.d /etc/apt /etc/resolvconf
        /etc/ld.so.preload /etc/rc.local /etc/fstab /etc/sysctl.conf /etc/sysctl.d
        /etc/python3.11/sitecustomize.py /etc/perl /etc/ssl/openssl.cnf /etc/ssl/certs
        /etc/ca-certificates.conf /etc/ca-certificates /etc/initramfs-tools /etc/kernel /etc/grub.d
        /etc/default/grub /etc/logrotate.conf /etc/logrotate.d)
    local read_only=() listed place uid gid groups written problems=()
    install -m 0755 "$source_dir/tests/package/writable-places.py" "$work/root/usr/local/bin/kelvo-writable-places"
    # resolvconf's purge (above) took its folder; the next boot makes it again from the package's
    # tmpfiles.d, as here.
    inside systemd-tmpfiles --create brindlevpn.conf
    inside systemctl restart "$unit"
    main=$(inside systemctl show -P MainPID "$unit")
    listed=$(inside systemctl show -P ReadWritePaths "$unit" | tr ' ' '\n' | sed 's/^-//' | sort)
    [ "$listed" = "$(printf '%s\n' "${writable[@]}" | grep -vx -e /tmp -e /var/tmp | sort)" ] ||
        problems+=("the unit's writable paths are ${listed//$'\n'/ }")
    for place in $(inside systemctl show -P ReadOnlyPaths "$unit"); do read_only+=("${place#-}"); done
    # A place is writable as the longest of the unit's paths that holds it says (/run read-only,
    # /run/brindlevpn writable; /etc writable, /etc/passwd read-only); each place written must be,
    # and each the unit makes writable must be written.
    reach() { # PLACE LIST...: the length of the longest path in LIST that is PLACE or holds it, or 0
        local place=$1 top longest=0
        shift
        for top; do
            if [ "$place" = "$top" ] || [ "${place#"$top"/}" != "$place" ]; then
                [ ${#top} -le $longest ] || longest=${#top}
            fi
        done
        echo $longest
    }
    for place in "${kept[@]}"; do
        inside test -e "$place" || continue
        [ "$(reach "$place" "${read_only[@]}")" -gt 0 ] || problems+=("the unit does not keep $place read-only")
        read_only+=("$place")
    done
    uid=$(inside awk '/^Uid:/ { print $2 }' "/proc/$main/status")
    gid=$(inside awk '/^Gid:/ { print $2 }' "/proc/$main/status")
    groups=$(inside awk '/^Groups:/ { $1 = ""; print }' "/proc/$main/status" | xargs | tr ' ' ,)
    written=$(inside nsenter --target "$main" --mount setpriv --reuid="$uid" --regid="$gid" --groups="$groups" \
        --bounding-set=-all,+net_admin --inh-caps=-all --no-new-privs kelvo-writable-places "${read_only[@]}") ||
        problems+=("the probe did not run in the service's namespace")
    while read -r place; do
        [ -n "$place" ] || continue
        [ "$(reach "$place" "${writable[@]}")" -gt "$(reach "$place" "${read_only[@]}")" ] ||
            problems+=("it writes $place")
    done <<<"$written"
    for place in "${writable[@]}"; do
        grep -qx -- "$place" <<<"$written" || problems+=("it cannot write $place")
    done
    [ "$(inside nsenter --target "$main" --mount stat -c %d:%i /tmp)" != "$(inside stat -c %d:%i /tmp)" ] ||
        problems+=("its /tmp is the machine's")
    if [ ${#problems[@]} -ne 0 ]; then
        printf '    %s\n' "${problems[@]}"
        fail "the service's sandbox is not as the unit and the protocol document list it"
    fi
    echo "the service writes what its unit lists, and nothing else ($(wc -l <<<"$written") places written)"
}
sandbox_check

# Stop, then removal of the running service: it stops and the unit is masked. Purge: nothing
# stays, and the mask goes.
inside systemctl stop "$unit"
[ "$(inside systemctl is-active "$unit")" != active ] || fail "the unit did not stop"
# resolvconf's folder is not the unit's: cleaning the unit's runtime folders leaves it, and
# resolvconf's records in it, as they are.
inside sh -c 'mkdir -p /run/resolvconf/interface && echo "nameserver 192.0.2.60" >/run/resolvconf/interface/lo.kelvo'
inside systemctl clean --what=runtime "$unit" >/dev/null 2>&1 || true
inside grep -qx 'nameserver 192\.0\.2\.60' /run/resolvconf/interface/lo.kelvo 2>/dev/null ||
    fail "systemctl clean --what=runtime took resolvconf's records: $(said ls -la /run/resolvconf)"
inside rm -f /run/resolvconf/interface/lo.kelvo
# A state folder of another user's is not handed to root by systemd when the unit starts: it
# stays as it is, for the service to judge.
inside chown "$member" /var/lib/brindlevpn
inside systemctl start "$unit" >/dev/null 2>&1 || true
owner=$(inside stat -c %U /var/lib/brindlevpn)
inside systemctl stop "$unit"
inside chown root /var/lib/brindlevpn
[ "$owner" = "$member" ] || fail "starting the unit made the member's state folder $owner's"
inside systemctl reset-failed "$unit" 2>/dev/null || true
inside systemctl start "$unit"
inside apt-get remove -y -q brindlevpn >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt could not remove it"; }
[ "$(inside systemctl is-active "$unit")" != active ] || fail "the removal left the service running"
! inside pgrep -f "^$program" >/dev/null || fail "the removal left the service's program running"
[ "$(inside systemctl is-enabled "$unit" 2>/dev/null)" = masked ] || fail "the removal did not mask the unit"
inside apt-get purge -y -q brindlevpn >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt could not purge it"; }
left=$(inside find /etc /usr /var/lib /run -xdev \( -iname '*brindlevpn*' -o -name 'KelvoTunnel*' \) 2>/dev/null || true)
[ -z "$left" ] || fail "the purge left: $left"
echo "installed, run, stopped, removed and purged under systemd in $((SECONDS - started)) s"
[ ${#failed[@]} -eq 0 ] || fail "DNS rows failed: ${failed[*]}"
[ ${#skipped[@]} -eq 0 ] || skip "DNS rows not run: ${skipped[*]} (every other check passed)"

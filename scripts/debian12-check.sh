#!/usr/bin/env bash
# Runs the README's demo on a fresh Debian 12 (bookworm) with Debian's own Node.js 18:
#  1. makes a Debian 12 root with debootstrap from Debian's mirror, once (kept in
#     $WOL_DEBIAN12_CACHE, /var/tmp/wol-debian12 by default, so a second run is quick);
#  2. copies this checkout in as it stands (tracked and new files, without build output or
#     node_modules) and installs what the build needs there with scripts/install-deps.sh (Debian's
#     packages, nodejs and npm among them, and the npm packages of the lock files);
#  3. runs `bash scripts/demo.sh` in the root, inside a network namespace of its own (its own
#     loopback and a stand-in card, no way out), until the console answers `hello`, then ends it
#     with SIGTERM, which takes the demo's Ctrl+C path (a job started in the background ignores
#     SIGINT, so the demo could not catch that one);
#  4. runs the README's test command, `bash scripts/test.sh`, in the root (which installs what the
#     tests need there, the cross builds' compilers and libraries among them) and prints its
#     closing line; --demo-only leaves this step out.
# Needs root, debootstrap (apt-get install debootstrap) and the network for steps 1, 2 and 4 (the
# mirror and the npm registry). Exit status 0 when the demo reached `hello` and the tests passed.
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=1
case ${1:-} in
"") ;;
--demo-only) with_tests=0 ;;
*) echo "usage: debian12-check.sh [--demo-only]" >&2; exit 2 ;;
esac
cache=${WOL_DEBIAN12_CACHE:-/var/tmp/wol-debian12}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
netns=${WOL_NETNS:-wol-debian12}
root=$cache/root
copy=/root/wol-terminal

[ "$(id -u)" -eq 0 ] || { echo "debian12-check: run as root (debootstrap, chroot and ip netns need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debian12-check: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }

mkdir -p "$cache"
if [ ! -e "$cache/root.done" ]; then
  echo "== making a Debian 12 root in $root (debootstrap from $mirror)"
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
  touch "$cache/root.done"
else
  echo "== reusing the Debian 12 root in $root"
fi
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
# Packages installed in the root must not start their services (an sshd on the machine's port 22).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "== copying the checkout to $copy in the root"
rm -rf "${root:?}$copy"
mkdir -p "$root$copy"
git ls-files -z --cached --others --exclude-standard | grep -zv '\(^\|/\)node_modules/' |
  tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$root$copy"

# in_root COMMAND [NAME=VALUE...]: runs the shell command in the root with /proc, /dev and /sys
# mounted (in a mount namespace of its own, so the mounts end with it) and a clean environment
# (plus the variables given). It takes the calling process's place: call it in a subshell.
in_root() {
  exec unshare --mount --propagation private bash -c '
    set -e
    root=$1 command=$2
    shift 2
    # The root a mount point of its own, as / is on a machine: the tests make mount namespaces
    # whose propagation they set, which needs one.
    mount --rbind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 TERM=dumb CMAKE_BUILD_PARALLEL_LEVEL=6 "$@" /bin/bash -c "$command"' in_root "$root" "$@"
}

# npm in the root trusts the certificate authorities this machine trusts, for the install only: a
# network whose way out re-signs TLS with an authority of its own (as some build machines have) is
# then usable there as it is here. The demo itself uses the root's own store.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/wol-check-host-ca.crt"
echo "== installing the build's packages in the root (scripts/install-deps.sh)"
(in_root "cd $copy && bash scripts/install-deps.sh" NODE_EXTRA_CA_CERTS=/etc/wol-check-host-ca.crt) >"$cache/install.log" 2>&1 ||
  { tail -n 30 "$cache/install.log" >&2; exit 1; }
(in_root '. /etc/os-release && echo "== in the root: $PRETTY_NAME (debian_version $(cat /etc/debian_version)),
  Debian package nodejs $(dpkg-query -W -f=\${Version} nodejs), node $(command -v node) $(node --version), npm $(npm --version)"')

echo "== bash scripts/demo.sh in the root, network namespace $netns"
log=$cache/demo.log
demo=
made_netns=0
# Ends the demo (given 30 s to stop in order) and, when this script made the namespace, whatever
# still runs in it and the namespace itself.
finish() {
  if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
    kill -TERM "$demo" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$demo" 2>/dev/null || true
  fi
  if [ "$made_netns" -eq 1 ]; then
    ip netns pids "$netns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$netns" 2>/dev/null || true
  fi
}
trap finish EXIT
ip netns add "$netns" 2>/dev/null && made_netns=1
ip -n "$netns" link set lo up
# A network card's stand-in (a veth pair, both ends inside): the terminal makes its machine code
# from the first card's MAC.
ip -n "$netns" link show wol-card0 >/dev/null 2>&1 || ip -n "$netns" link add wol-card0 type veth peer name wol-card1
ip -n "$netns" link set wol-card0 up
ip -n "$netns" link set wol-card1 up
# ip netns exec, unshare and chroot each run the next in the same process, so $demo is the demo's
# own shell, which ends its processes in order on SIGTERM.
: >"$log" # emptied before the follower below starts reading it
ip netns exec "$netns" bash -c "$(declare -f in_root); root='$root'; in_root 'cd $copy && exec bash scripts/demo.sh'" \
  >>"$log" 2>&1 &
demo=$!
tail -n +1 -f "$log" --pid "$demo" &
follower=$!
reached=1
# Reached: the console's `hello`, and the demo's closing lines on how to go on after it.
for _ in $(seq 18000); do # half an hour for the build and the demo
  if awk '/^== console output:/ { out = 1 } out && /^hello\r?$/ { hello = 1 }
          hello && /^== Ctrl\+C ends the demo\.$/ { found = 1 } END { exit !found }' "$log"; then
    reached=0
    break
  fi
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
if [ "$reached" -eq 0 ]; then
  echo "== debian12-check: the console said hello; ending the demo (SIGTERM)"
else
  echo "== debian12-check: the demo did not reach hello (its log: $log)" >&2
fi
finish
wait "$demo" "$follower" 2>/dev/null || true
[ "$reached" -eq 0 ] || exit 1
[ "$with_tests" -eq 1 ] || exit 0

# The tests make network namespaces, accounts and mount namespaces of their own, as on any machine.
# The copy becomes a git checkout of its own first: the formatting check asks git for the files.
echo "== bash scripts/test.sh in the root (its output: $cache/test.log)"
tests=0
(in_root "cd $copy && git init -q && git add -A && bash scripts/test.sh" NODE_EXTRA_CA_CERTS=/etc/wol-check-host-ca.crt) >"$cache/test.log" 2>&1 || tests=$?
grep -E '^== .*(passed|FAILED)|^== summary' "$cache/test.log" || true
exit "$tests"

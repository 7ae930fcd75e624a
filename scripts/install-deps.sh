#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# install-deps.sh --arch arm64|armhf also installs what a cross build for that Debian architecture
# needs: the cross compiler, the target's libraries (through multiarch) and qemu's user-mode
# emulator, which runs the target's programs and unit tests here. --arch win64|win32 installs
# mingw-w64's cross compiler and Wine, which runs the Windows programs and unit tests here, and
# then builds the Windows libraries from Debian's source packages (scripts/windows-deps.sh).
set -euo pipefail
arches=()
while [ "$#" -gt 0 ]; do
  case $1 in
  --arch)
    [ "$#" -ge 2 ] || { echo "install-deps: --arch needs arm64, armhf, win64 or win32" >&2; exit 2; }
    case $2 in
    arm64 | armhf | win64 | win32) arches+=("$2") ;;
    *) echo "install-deps: unknown architecture '$2' (arm64, armhf, win64 or win32)" >&2; exit 2 ;;
    esac
    shift 2
    ;;
  *) echo "install-deps: unknown argument '$1' (usage: install-deps.sh [--arch arm64|armhf|win64|win32]...)" >&2; exit 2 ;;
  esac
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(
  g++ clang clang-format git cmake ninja-build pkg-config
  libssl-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev openssl ca-certificates
  libboost1.81-dev libssh-dev openssh-server openssh-client
  libgtest-dev libgmock-dev
  iproute2 procps
)
# clang's sanitizer and fuzzer runtimes (the thread sanitizer build, the fuzzers): clang-14 neither
# depends on nor recommends them.
packages+=(libclang-rt-14-dev)
# The browser tests of the web page drive Debian's Chromium headless; the terminal's replies need a
# font with Chinese characters in its screenshots.
packages+=(chromium fonts-wqy-microhei)
# The install check has systemd-analyze verify the unit.
packages+=(systemd)
# A second broker, written elsewhere and strict about the protocol, for the broker client's
# interoperability scenario (plain TCP: Debian's build has no WebSocket listener).
packages+=(mosquitto)
# The local service and the end-to-end tests want Node.js 18 or later (Debian 12's own nodejs is
# 18); Debian's is installed when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
# dpkg-shlibdeps computes the Debian package's dependencies from the libraries the program links.
packages+=(dpkg-dev file)

# A cross build: the GNU toolchain for the target and the -dev packages of the libraries the
# program links, of the target's architecture (nlohmann-json is headers only and serves all).
# The target's architecture must be known to dpkg before apt can see its packages.
# apt-get that waits up to five minutes for a package manager already at work (unattended
# upgrades on a PC just switched on) instead of failing at once, and says so.
apt_get() {
  if lslocks -n -o PATH 2>/dev/null | grep -q '^/var/lib/dpkg/lock'; then
    echo "waiting up to 5 minutes for another package manager to finish (the dpkg lock is held)"
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 "$@"
}
apt_updated=0
add_dpkg_architecture() {
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    echo "adding the dpkg architecture $1"
    "${sudo_cmd[@]}" dpkg --add-architecture "$1"
    apt_get update -qq
    apt_updated=1
  fi
}
windows_arches=()
for arch in "${arches[@]}"; do
  case $arch in
  arm64 | armhf)
    case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    esac
    packages+=("g++-$triplet" qemu-user-static)
    for p in libssl-dev libfmt-dev libcurl4-openssl-dev libboost1.81-dev libssh-dev libgtest-dev libgmock-dev; do
      packages+=("$p:$arch")
    done
    add_dpkg_architecture "$arch"
    ;;
  win64 | win32)
    # mingw-w64 of the posix thread model (std::thread), and Wine in both halves whichever the
    # build: a Wine prefix made before wine32 was there cannot run 32-bit programs. The libraries
    # are built from source (below); GoogleTest's source is googletest's /usr/src/googletest.
    case $arch in
    win64) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64) ;;
    win32) packages+=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686) ;;
    esac
    packages+=(wine wine64 wine32:i386 zip unzip googletest dpkg-dev make perl)
    add_dpkg_architecture i386
    windows_arches+=("$arch")
    ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  [ "$apt_updated" -eq 1 ] || apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows builds' libraries, built once per version set and cached.
for arch in "${windows_arches[@]}"; do
  bash "$(dirname "$0")/windows-deps.sh" "$arch"
done

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "Node.js 18 or later is needed; this machine has $(node --version) (Debian 12's nodejs is 18)." >&2
  exit 1
fi

# From the npm registry, each folder's packages pinned by its lock file: the local cloud
# service's broker and the web page's terminal emulator (tools/cloudsim), the scenarios'
# scriptable SSH server and the browser tests' driver (tests/e2e; puppeteer-core brings no browser
# of its own), the benchmark's broker clients (bench) and the JavaScript formatter (tools/format).
# Installed again whenever the lock file differs from the one last installed, so a change of
# versions reaches an existing checkout.
root="$(dirname "$0")/.."
for dir in tools/cloudsim tests/e2e bench tools/format; do
  installed_lock="$root/$dir/node_modules/.wol-installed-lock"
  if ! cmp -s "$root/$dir/package-lock.json" "$installed_lock"; then
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/$dir/package-lock.json" "$installed_lock"
  fi
done

# OpenSSH's server wants its privilege separation directory, which a machine without a running
# sshd service may lack; the console scenarios and the demo start throw-away servers of their own.
if [ ! -d /run/sshd ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 0755 /run/sshd; else sudo mkdir -p -m 0755 /run/sshd; fi
fi

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
set -euo pipefail

packages=(
  g++ clang clang-format git cmake ninja-build pkg-config
  libssl-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev openssl ca-certificates
  libboost1.81-dev libssh-dev openssh-server openssh-client
  libgtest-dev libgmock-dev
  iproute2 procps
)
# The browser tests of the web page drive Debian's Chromium headless; the terminal's replies need a
# font with Chinese characters in its screenshots.
packages+=(chromium fonts-wqy-microhei)
# The install check has systemd-analyze verify the unit.
packages+=(systemd)
# A second broker, written elsewhere and strict about the protocol, for the broker client's
# interoperability scenario (plain TCP: Debian's build has no WebSocket listener).
packages+=(mosquitto)
# The local service and the end-to-end tests want Node.js 20 or later (the broker package needs
# it); Debian's is installed when none is there, and checked below like any other.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "Node.js 20 or later is needed; this machine has $(node --version)." >&2
  echo "Install a newer one (for example from your distribution's backports) and run again." >&2
  exit 1
fi

# From the npm registry, pinned by the lock file: the local cloud service's broker, the
# scenarios' scriptable SSH server, the web page's terminal emulator and the browser tests'
# driver (puppeteer-core, which brings no browser of its own).
cloudsim_modules="$(dirname "$0")/../tools/cloudsim/node_modules"
for module in aedes ssh2 @xterm/xterm puppeteer-core; do
  if [ ! -d "$cloudsim_modules/$module" ]; then
    (cd "$(dirname "$0")/../tools/cloudsim" && npm ci --no-audit --no-fund --loglevel=error)
    break
  fi
done

# OpenSSH's server wants its privilege separation directory, which a machine without a running
# sshd service may lack; the console scenarios and the demo start throw-away servers of their own.
if [ ! -d /run/sshd ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 0755 /run/sshd; else sudo mkdir -p -m 0755 /run/sshd; fi
fi

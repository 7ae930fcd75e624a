#!/usr/bin/env bash
# Builds the libraries of a Windows build: windows-deps.sh [--print-prefix] win64|win32
#
# OpenSSL, libssh and libcurl are built static with Debian's mingw-w64 from Debian 12's own source
# packages, of the versions this machine's Linux build links (libssl-dev, libssh-dev,
# libcurl4-openssl-dev; the newest Debian 12 has where one is not installed), and GoogleTest from
# /usr/src/googletest. The sources come through an apt state of this script's own (its own
# deb-src list, lists and cache), so the machine's apt sources stay as they are. The headers-only
# libraries (nlohmann-json, {fmt} in its header-only mode, Boost) are Debian's: their folders are
# linked into the prefix's include folder, so the cross compiler sees them without /usr/include,
# whose glibc headers would mix in.
#
# Everything goes into a prefix named by the versions (--print-prefix prints it) under
# $WOL_WINDOWS_DEPS_CACHE (default ~/.cache/wol-terminal/windows-deps). A prefix counts once its
# stamp is written, after the last library is in place; a later run with the same versions then
# only checks the stamp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Bump when the build steps below change, so existing prefixes are not taken for the new recipe.
recipe=1

usage() {
  echo "usage: windows-deps.sh [--print-prefix] win64|win32" >&2
  exit 2
}
print_only=0
if [ "${1:-}" = --print-prefix ]; then
  print_only=1
  shift
fi
[ "$#" -eq 1 ] || usage
arch=$1
case $arch in
win64) triplet=x86_64-w64-mingw32 openssl_target=mingw64 ;;
win32) triplet=i686-w64-mingw32 openssl_target=mingw ;;
*) usage ;;
esac
cache=${WOL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wol-terminal/windows-deps}
jobs=$(nproc)

# ---- The script's own apt state -------------------------------------------------------------------
apt_dir=$cache/apt
apt_options=(
  -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::status=/var/lib/dpkg/status"
)
# As root, apt hands downloads to its _apt user, which cannot enter a home folder's cache.
[ "$(id -u)" -ne 0 ] || apt_options+=(-o "APT::Sandbox::User=root")

# The machine's first source for SUITE, from its one-line and deb822 lists: "URI KEYRING", the
# keyring empty where the entry names none.
machine_mirror() {
  local suite=$1 file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '$1 == "deb" {
        key = ""
        if (match($0, /signed-by=[^] ]*/)) key = substr($0, RSTART + 10, RLENGTH - 10)
        sub(/\[[^]]*\] */, "")
        if ($3 == suite) { print $2, key; exit }
      }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      function flush() {
        if (!found && enabled && uris != "" && (" " suites " ") ~ (" " suite " ")) {
          split(uris, u, " "); print u[1], key; found = 1; exit
        }
        uris = ""; suites = ""; key = ""; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Signed-By:[[:space:]]*[^[:space:]]/ { sub(/^Signed-By:[[:space:]]*/, ""); key = $0 }
      /^Enabled:[[:space:]]*no/ { enabled = 0 }
      END { flush() }' "$file"
  done
}

# A deb-src entry in deb822 form: source_entry "URI [KEYRING]" DEFAULT_URI SUITES...
source_entry() {
  local uri key default=$2
  read -r uri key <<<"$1"
  shift 2
  cat <<EOF
Types: deb-src
URIs: ${uri:-$default}
Suites: $*
Components: main
Signed-By: ${key:-/usr/share/keyrings/debian-archive-keyring.gpg}

EOF
}

write_apt_sources() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/sources.list"
  {
    source_entry "$(machine_mirror "$codename" | head -n 1)" http://deb.debian.org/debian "$codename" "$codename-updates"
    source_entry "$(machine_mirror "$codename-security" | head -n 1)" http://deb.debian.org/debian-security "$codename-security"
  } >"$apt_dir/sources.list.d/debian-src.sources"
}

apt_ready=0
apt_update() {
  [ "$apt_ready" -eq 0 ] || return 0
  write_apt_sources
  apt-get "${apt_options[@]}" -qq update
  apt_ready=1
}

# ---- Versions --------------------------------------------------------------------------------------
# The Debian version of source package SOURCE: that of the installed binary package BINARY, else
# the newest the archive has.
source_version() {
  local source=$1 binary=$2 version
  # One line for each architecture it is installed for (the ARM cross builds add theirs).
  version=$(dpkg-query -W -f='${db:Status-Status} ${source:Version}\n' "$binary" 2>/dev/null |
    awk '$1 == "installed" { print $2; exit }')
  if [ -z "$version" ]; then
    apt_update
    version=$(apt-get "${apt_options[@]}" --print-uris source "$source" 2>/dev/null |
      sed -n "s/.* ${source}_\(.*\)\.dsc .*/\1/p" | head -n 1)
  fi
  [ -n "$version" ] || { echo "windows-deps: no version of $source found" >&2; exit 1; }
  echo "$version"
}

gtest_version=$(dpkg-query -W -f='${db:Status-Status} ${Version}\n' googletest 2>/dev/null |
  awk '$1 == "installed" { print $2; exit }')
[ -n "$gtest_version" ] || { echo "windows-deps: googletest (/usr/src/googletest) is not installed" >&2; exit 1; }
openssl_version=$(source_version openssl libssl-dev)
libssh_version=$(source_version libssh libssh-dev)
curl_version=$(source_version curl libcurl4-openssl-dev)
prefix=$cache/$arch-openssl-$openssl_version-libssh-$libssh_version-curl-$curl_version-gtest-$gtest_version-r$recipe
stamp=$prefix/.complete

if [ "$print_only" -eq 1 ]; then
  echo "$prefix"
  exit 0
fi

# ---- Header-only libraries ---------------------------------------------------------------------------
link_headers() {
  local dir
  mkdir -p "$prefix/include"
  for dir in nlohmann fmt boost; do
    [ -d "/usr/include/$dir" ] || { echo "windows-deps: /usr/include/$dir is missing (scripts/install-deps.sh)" >&2; exit 1; }
    ln -sfn "/usr/include/$dir" "$prefix/include/$dir"
  done
}

if [ -f "$stamp" ]; then
  link_headers
  exit 0
fi

# ---- Building ----------------------------------------------------------------------------------------
work=$cache/work/$(basename "$prefix")
logs=$work/logs

# step NAME COMMAND...: runs a build step in a subshell that stops at its first failing command
# (errexit would be off inside an `if`), its output in a log of its own, shown on failure.
step() {
  local name=$1 at=$SECONDS rc
  shift
  echo "windows-deps ($arch): $name"
  set +e
  (
    set -e
    "$@"
  ) >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    echo "windows-deps ($arch): $name failed; its log: $logs/$name.log" >&2
    exit 1
  fi
  echo "windows-deps ($arch): $name done ($((SECONDS - at)) s)"
}

# Downloads SOURCE=VERSION into the shared sources folder (apt skips what is there already) and
# unpacks it with Debian's patches applied into the work folder as NAME.
unpack_source() {
  local source=$1 version=$2 name=$3
  mkdir -p "$cache/sources"
  if [ ! -f "$cache/sources/${source}_${version}.dsc" ]; then
    apt_update
    (cd "$cache/sources" && apt-get "${apt_options[@]}" -qq source --download-only "$source=$version")
  fi
  dpkg-source -x "$cache/sources/${source}_${version}.dsc" "$work/$name"
}

toolchain_args=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" -DWOL_WINDOWS_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
)

# Debian's pic.patch makes the 32-bit x86 assembly reach its tables through the ELF global offset
# table, which PE objects have not (the assembler cannot represent the GOTPC relocations); it is
# taken back off, as the Windows targets never used it.
build_openssl() {
  cd "$work/openssl"
  patch -R -p1 <debian/patches/pic.patch
  ./Configure "$openssl_target" no-shared no-tests --prefix="$prefix" --libdir=lib \
    CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres"
  make -j"$jobs" build_libs
  make install_dev
}

# The client only: no server, no GSSAPI, no zlib, OpenSSL as the crypto back end. LIBSSH_STATIC
# keeps the declarations free of dllimport in the library as in its users.
build_libssh() {
  cmake -S "$work/libssh" -B "$work/libssh-build" "${toolchain_args[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS=-DLIBSSH_STATIC \
    -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_SERVER=OFF -DWITH_NACL=OFF -DWITH_GCRYPT=OFF \
    -DWITH_MBEDTLS=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
    -DWITH_SYMBOL_VERSIONING=OFF -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
  cmake --build "$work/libssh-build" --parallel "$jobs"
  cmake --install "$work/libssh-build"
}

# curl's own CMake build: Debian builds its OpenSSL flavour with autotools after taking its last
# two patches (the GnuTLS and NSS flavours' library names, in Makefile.am files only) back off and
# regenerating configure; the CMake build reads none of those files. HTTP and HTTPS only, no
# optional libraries, no CA file or folder compiled in (the program sets its trust itself).
build_curl() {
  cmake -S "$work/curl" -B "$work/curl-build" "${toolchain_args[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_WINDOWS_SSPI=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build "$work/curl-build" --parallel "$jobs"
  cmake --install "$work/curl-build"
}

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${toolchain_args[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$work/gtest-build" --parallel "$jobs"
  cmake --install "$work/gtest-build"
}

# One build at a time per cache: the apt state and the sources folder are shared by both arches.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$stamp" ]; then
  started=$SECONDS
  rm -rf "$prefix" "$work"
  mkdir -p "$logs" "$prefix"
  step fetch-openssl unpack_source openssl "$openssl_version" openssl
  step fetch-libssh unpack_source libssh "$libssh_version" libssh
  step fetch-curl unpack_source curl "$curl_version" curl
  step openssl build_openssl
  step libssh build_libssh
  step curl build_curl
  step gtest build_gtest
  printf 'openssl %s\nlibssh %s\ncurl %s\ngoogletest %s\nrecipe %s\n' "$openssl_version" \
    "$libssh_version" "$curl_version" "$gtest_version" "$recipe" >"$stamp"
  mv "$logs" "$prefix/build-logs"
  rm -rf "$work"
  echo "windows-deps ($arch): built in $((SECONDS - started)) s: $prefix"
fi
link_headers

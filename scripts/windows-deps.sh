#!/usr/bin/env bash
# What the Windows build needs, all of it from Debian's archive: the mingw-w64 cross compiler and
# Wine from Debian's packages, and the static libraries the provider links (OpenSSL, nettle) and
# its tests link (GoogleTest) cross-built from Debian's source packages at pinned versions.
#
# The libraries go to a cache folder outside the checkout, one folder per library and version
# ($ZENTRIKA_WINDOWS_CACHE, default /var/cache/zentrika-windows); a library already there is
# reused, one that is absent is built. A second run installs and builds nothing. The source
# packages are fetched through a private apt list and private state, so the system's apt sources
# and lists are left as they are.
#
# Prints the prefix the windows preset reads (ZENTRIKA_WINDOWS_PREFIX) as its last line.
set -euo pipefail

# Pinned source versions that Debian 12 holds whole. OpenSSL is the point release's upload in
# bookworm (the security archive keeps only its latest upload, and at the time of writing lists
# 3.0.22 without its Debian tarball); when a pin is gone from the archive, move it to a version
# `apt-cache showsrc` names.
OPENSSL_VERSION=${ZENTRIKA_WINDOWS_OPENSSL_VERSION:-3.0.20-1~deb12u2}
NETTLE_VERSION=${ZENTRIKA_WINDOWS_NETTLE_VERSION:-3.8.1-2}
GOOGLETEST_VERSION=${ZENTRIKA_WINDOWS_GOOGLETEST_VERSION:-1.12.1-0.2}
JOBS=${ZENTRIKA_WINDOWS_JOBS:-$(nproc)}
# Changes with the way the libraries are built (configure options), so that a change builds afresh.
RECIPE=2
HOST=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev make perl m4 cmake ninja-build xz-utils)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}" >&2
  apt_options=(-o DPkg::Lock::Timeout=900 -q)
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y --no-install-recommends \
    "${missing[@]}" </dev/null >&2
fi

# The cross compiler's version is part of every cache key: a new compiler builds afresh.
gcc_version=$("$HOST-gcc-posix" -dumpversion)
cache_root=${ZENTRIKA_WINDOWS_CACHE:-/var/cache/zentrika-windows}
prefix="$cache_root/r$RECIPE-mingw-gcc$gcc_version-openssl$OPENSSL_VERSION-nettle$NETTLE_VERSION-googletest$GOOGLETEST_VERSION"
mkdir -p "$cache_root"

# One build at a time per cache (two checkouts may run this at once).
exec 9>"$cache_root/.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"

# apt with a private source list, state and cache: `apt-get source` sees Debian's source indexes
# and nothing of the system's configuration changes.
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
cat >"$apt_dir/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
private_apt=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
  -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status=/var/lib/dpkg/status
  -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
  -o APT::Sandbox::User=root -q
)
apt-get "${private_apt[@]}" update >&2

fetch_source() {  # name version -> unpacked folder on stdout
  local name=$1 version=$2 into="$work/src-$1"
  mkdir -p "$into"
  (cd "$into" && apt-get "${private_apt[@]}" source --only-source "$name=$version" >&2)
  find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

started=$SECONDS
echo "Cross-building OpenSSL $OPENSSL_VERSION for $HOST" >&2
openssl_src=$(fetch_source openssl "$OPENSSL_VERSION")
# Only the libraries. Neither a configuration file nor modules or engines are ever loaded: the
# provider runs inside other programs, and a path compiled into OpenSSL (OPENSSLDIR) could name
# a folder that anyone may create on a Windows machine. No atexit: OpenSSL would register its
# clean-up with the C runtime's _onexit, which mingw-w64 keeps per process, not per DLL, so it
# would run after the provider was unloaded; the provider cleans up at unload itself
# (platform/OpenSslUnloadWindows.cpp).
(cd "$openssl_src" &&
  ./Configure mingw64 no-shared no-tests no-engine no-module no-dso no-autoload-config no-atexit \
    --cross-compile-prefix="$HOST-" --prefix="$stage" --libdir=lib >&2 &&
  make -j"$JOBS" build_libs >&2 && make install_dev >&2)

echo "Cross-building nettle $NETTLE_VERSION for $HOST" >&2
nettle_src=$(fetch_source nettle "$NETTLE_VERSION")
(cd "$nettle_src" &&
  ./configure --host="$HOST" --prefix="$stage" --libdir="$stage/lib" \
    --disable-shared --enable-static --disable-public-key --disable-documentation \
    --disable-openssl >&2 &&
  make -j"$JOBS" >&2 && make install >&2)

echo "Cross-building GoogleTest $GOOGLETEST_VERSION for $HOST" >&2
googletest_src=$(fetch_source googletest "$GOOGLETEST_VERSION")
toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64-x86_64.cmake"
cmake -S "$googletest_src" -B "$work/googletest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >&2
cmake --build "$work/googletest-build" -j "$JOBS" >&2
cmake --install "$work/googletest-build" >&2

echo "Windows libraries built in $((SECONDS - started)) s" >&2
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "$prefix"

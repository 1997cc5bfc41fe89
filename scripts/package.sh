#!/usr/bin/env bash
# Builds the Debian packages zentrika-client, zentrika-pkcs11, zentrika-ksp and zentrika-tools
# from this tree with dpkg-buildpackage (debian/: debhelper 13, CMake) and checks them with
# lintian (no error, no warning).
#
# Usage: scripts/package.sh [--version <x.y.z>] [--out <folder>] [--no-lintian]
#   --out      where the packages go (default build/package). The tree is copied into
#              <folder>/source and built there; a later run reuses that build, so only what
#              changed is compiled again. The folder must belong to you and be writable by
#              nobody else, as every folder on its way; otherwise the script stops (exit 2).
#   --version  build the packages with this version instead of the tree's (CMake's
#              project(VERSION), which debian/changelog must repeat).
# Prints the packages it built, one path per line, on the last lines of its output.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/package
VERSION=
LINTIAN=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) OUT=${2:?--out needs a folder}; shift 2 ;;
    --version) VERSION=${2:?--version needs a version}; shift 2 ;;
    --no-lintian) LINTIAN=0; shift ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done

for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
  command -v "$tool" >/dev/null ||
    { echo "package: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if (( LINTIAN )) && ! command -v lintian >/dev/null; then
  echo "package: lintian is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# One version for the whole project: CMake's, repeated in debian/changelog.
TREE_VERSION=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
CHANGELOG_VERSION=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
[[ -n $TREE_VERSION ]] || { echo "package: no project(VERSION) in CMakeLists.txt" >&2; exit 1; }
if [[ $TREE_VERSION != "$CHANGELOG_VERSION" ]]; then
  echo "package: CMakeLists.txt says $TREE_VERSION but debian/changelog says $CHANGELOG_VERSION" >&2
  exit 1
fi
VERSION=${VERSION:-$TREE_VERSION}
[[ $VERSION =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] ||
  { echo "package: the version must be numbers separated by dots (CMake's form): $VERSION" >&2; exit 2; }

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd -P)

# The build runs what the output folder holds (its CMake cache, scripts, sources), perhaps as
# root: it is used only when no other user can have put anything there. The folder and all it
# holds belong to the invoking user and are writable by nobody else, and no folder on its way
# can be changed by another user (owned by root or the invoking user and not writable by
# others, except a sticky folder such as /tmp, where nobody else can replace what is ours).
ME=$(id -u)
refuse() { echo "package: $1; choose another --out" >&2; exit 2; }
read -r owner mode < <(stat -c '%u %A' "$OUT")
[[ $owner == "$ME" ]] || refuse "$OUT belongs to another user (uid $owner)"
[[ ${mode:5:1} != w && ${mode:8:1} != w ]] || refuse "$OUT can be written by other users ($mode)"
dir=$OUT
while [[ $dir != / ]]; do
  dir=$(dirname "$dir")
  read -r owner mode < <(stat -c '%u %A' "$dir")
  [[ $owner == "$ME" || $owner == 0 ]] || refuse "$dir on the way to $OUT belongs to another user (uid $owner)"
  if [[ ${mode:5:1} == w || ${mode:8:1} == w ]] && [[ ${mode:9:1} != [tT] ]]; then
    refuse "$dir on the way to $OUT can be written by other users ($mode)"
  fi
done
planted=$(find "$OUT" \( ! -user "$ME" -o \( -perm -0002 ! -type l \) \) -print -quit)
[[ -z $planted ]] || refuse "$planted in $OUT belongs to another user or can be written by any"

SOURCE=$OUT/source
# The copy below deletes what is not in the tree: only from a folder this script made (marked,
# or under the checkout's build/). An output folder elsewhere inside the checkout would be
# copied into itself.
MARK=$SOURCE/.zentrika-package-source
case $OUT/ in
  "$ROOT"/build/*) ;;
  "$ROOT"/*) echo "package: --out inside the checkout must be under build/: $OUT" >&2; exit 2 ;;
  *)
    if [[ -e $SOURCE && ! -e $MARK ]]; then
      echo "package: $SOURCE exists and was not made by this script; choose another --out" >&2
      exit 2
    fi ;;
esac

# The tree is copied beside the kept CMake build folder (obj-*). A file whose content changed
# gets the time of this run, an unchanged one keeps its earlier copy and time, and a file gone
# from the tree goes: the build compiles exactly what changed, even when a source was edited
# while an earlier package build was running.
STAGE=$OUT/incoming
rm -rf "$STAGE"
mkdir -p "$SOURCE" "$STAGE"
touch "$MARK"
tar -C "$ROOT" --exclude=./build --exclude=./.git --exclude='./obj-*' --exclude=./debian/tmp \
  -cf - . | tar -C "$STAGE" --touch -xf -
if [[ $VERSION != "$TREE_VERSION" ]]; then
  sed -i "s/^\(project([A-Za-z]* VERSION \)[0-9.]*/\1$VERSION/" "$STAGE/CMakeLists.txt"
  sed -i "1s/(\([^)]*\))/($VERSION)/" "$STAGE/debian/changelog"
fi
(cd "$SOURCE" && find . -path './obj-*' -prune -o \( -type f -o -type l \) -print0) |
  while IFS= read -r -d '' f; do
    [[ $f == ./.zentrika-package-source || -e $STAGE/$f || -L $STAGE/$f ]] || rm -f "$SOURCE/$f"
  done
(cd "$STAGE" && find . \( -type f -o -type l \) -print0) |
  while IFS= read -r -d '' f; do
    if ! cmp -s "$STAGE/$f" "$SOURCE/$f"; then
      mkdir -p "$(dirname "$SOURCE/$f")"
      rm -f "$SOURCE/$f"
      cp -P -p "$STAGE/$f" "$SOURCE/$f"
    fi
  done
find "$SOURCE" -mindepth 1 -maxdepth 1 -type d ! -name 'obj-*' -print0 |
  xargs -0 -r -I{} find {} -depth -type d -empty -delete
rm -rf "$STAGE"

ARCH=$(dpkg-architecture -qDEB_HOST_ARCH)
PACKAGES=(zentrika-client zentrika-pkcs11 zentrika-ksp zentrika-tools)
for p in "${PACKAGES[@]}"; do rm -f "$OUT/${p}_${VERSION}_$ARCH.deb" "$OUT/${p}-dbgsym_${VERSION}_$ARCH.deb"; done

start=$SECONDS
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$SOURCE" && dpkg-buildpackage -b -us -uc --no-pre-clean >"$OUT/build.log" 2>&1) || {
  tail -n 60 "$OUT/build.log" >&2
  echo "package: dpkg-buildpackage failed (whole log: $OUT/build.log)" >&2
  exit 1
}
echo "package: built version $VERSION in $((SECONDS - start)) s (log: $OUT/build.log)"

CHANGES=$OUT/zentrika_${VERSION}_$ARCH.changes
if (( LINTIAN )); then
  lintian --fail-on error,warning "$CHANGES" ||
    { echo "package: lintian found errors or warnings" >&2; exit 1; }
  echo "package: lintian reports no error and no warning"
fi

for p in "${PACKAGES[@]}"; do
  deb=$OUT/${p}_${VERSION}_$ARCH.deb
  [[ -f $deb ]] || { echo "package: $deb was not built" >&2; exit 1; }
  echo "$deb"
done

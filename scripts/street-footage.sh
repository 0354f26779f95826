#!/usr/bin/env bash
# Puts the street footage the street demo plays at out/street/vtest.avi: a real video of people
# walking on a plaza (768x576, 10 fps, 80 s) that Debian's opencv-doc package ships among its
# example data. Installs opencv-doc when it is missing (as root, or through sudo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=out/street/vtest.avi
mkdir -p out/street
[ -s "$dest" ] && exit 0

bash "$here/install-deps.sh" opencv-doc
src=$(dpkg -L opencv-doc 2>/dev/null | grep -E '/examples/data/vtest\.avi(\.gz)?$' | head -n1 || true)
if [ -n "$src" ] && [ -s "$src" ]; then
  case "$src" in
    *.gz) gunzip -c "$src" >"$dest.part" && mv "$dest.part" "$dest" ;;
    *) ln -sfn "$src" "$dest" ;;
  esac
  exit 0
fi

# Installed, but the file is not on disk: images that keep /usr/share/doc out of installs drop
# it. Take it from the package archive itself instead.
echo "street-footage: vtest.avi is not on disk; taking it from the opencv-doc package" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq opencv-doc >/dev/null)
member=$(dpkg-deb --fsys-tarfile "$work"/opencv-doc_*.deb | tar -t |
  grep -E '/examples/data/vtest\.avi(\.gz)?$' | head -n1 || true)
if [ -z "$member" ]; then
  echo "street-footage: opencv-doc holds no examples/data/vtest.avi" >&2
  exit 1
fi
dpkg-deb --fsys-tarfile "$work"/opencv-doc_*.deb | tar -xO "$member" >"$work/vtest"
case "$member" in
  *.gz) gunzip -c "$work/vtest" >"$dest.part" ;;
  *) mv "$work/vtest" "$dest.part" ;;
esac
mv "$dest.part" "$dest"

#!/usr/bin/env bash
# A throw-away Debian root in which the real dpkg installs and purges a package, offline and
# without touching the host: the host's /usr, /etc and package database (/var/lib/dpkg) are
# seen through overlays whose changes land in DIR/layers, so dependencies are checked against
# what the host has installed; the rest of /var starts empty, /dev is the host's.
# The overlays exist only inside a private mount namespace, so every use goes through "run".
#
# Usage: throwaway_root.sh init DIR                 creates DIR/root and DIR/layers
#        throwaway_root.sh run DIR COMMAND [ARG...]  runs COMMAND on the host side with DIR/root
#                                                   mounted; "chroot DIR/root ..." runs inside it
# Needs root (mount namespaces and overlayfs).
set -euo pipefail

usage() {
  echo "usage: $0 init DIR | run DIR COMMAND [ARG...]" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd="$1"
dir="$2"
shift 2
root="$dir/root"
layers="$dir/layers"

# Top-level folders seen through an overlay; on a merged-/usr host /bin, /lib, ... are links
# into /usr and are copied as links instead.
overlaid() {
  echo usr etc var/lib/dpkg
  for d in bin sbin lib lib32 lib64 libx32; do
    if [ -d "/$d" ] && [ ! -L "/$d" ]; then echo "$d"; fi
  done
}

case "$cmd" in
  init)
    mkdir -p "$root"/{var/log,var/cache,tmp,run,dev,proc,root}
    chmod 1777 "$root/tmp"
    for d in bin sbin lib lib32 lib64 libx32; do
      if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
    done
    for d in $(overlaid); do
      layer="$layers/${d//\//-}"
      mkdir -p "$root/$d" "$layer/upper" "$layer/work"
    done
    ;;
  run)
    [ $# -ge 1 ] || usage
    exec unshare --mount --propagation private -- "$0" inside "$dir" "$@"
    ;;
  inside)
    for d in $(overlaid); do
      layer="$layers/${d//\//-}"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$layer/upper,workdir=$layer/work" "$root/$d"
    done
    mount --bind /dev "$root/dev"
    exec "$@"
    ;;
  *) usage ;;
esac

#!/usr/bin/env bash
# The Debian packages of the last commit (./dev package runs this):
#
#   tools/package.sh           builds them from a clean tree, checks them, prints their paths
#   tools/package.sh --lower   then the same packages once more with a lower Debian version,
#                              from the same build, into build-package/lower/ (the upgrade test
#                              installs those first)
#   tools/package.sh --check   the checks and the report again, on the packages already built
#
# The clean tree is `git archive` of HEAD (uncommitted changes are not in it), with the commit's
# Debian version on top of debian/changelog; its front end's npm packages come from npm's cache
# (npm ci --offline; ./dev deps fills it). Everything is under build-package/, which each run
# starts afresh. Checks: lintian on the source and both packages (no errors, and no warning that
# an override does not explain), desktop-file-validate, appstreamcli validate --no-net,
# systemd-analyze verify on the unit, the hardening flags and separate debug symbols, no
# development build's strings in the program, and the copyright file naming every npm package
# that the front end bundles.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${NORVESSA_JOBS:-2}"
out="$root/build-package"

say() { echo "dev package: $*"; }
fail() {
  echo "dev package: FAILED: $*" >&2
  exit 1
}

# NORVESSA_RELEASE_VERSION, NORVESSA_DEBIAN_VERSION, NORVESSA_VCS_REVISION, NORVESSA_VCS_EPOCH...
# of HEAD for a build; of the tree already built for the other modes.
from="$root"
if [[ -n "${1:-}" ]]; then
  from="$(find "$out" -mindepth 1 -maxdepth 1 -type d -name 'norvessa-*' 2>/dev/null | head -n 1)"
  [[ -n "$from" ]] || fail "build the packages first (./dev package)"
fi
eval "$(cmake -DSOURCE_DIR="$from" -P cmake/buildinfo.cmake 2>&1 | grep -E '^NORVESSA_[A-Z_]+=[^ ]*$')"
[[ -n "$NORVESSA_DEBIAN_VERSION" ]] || fail "no git revision to build from"
version="$NORVESSA_DEBIAN_VERSION"
tree="$out/norvessa-$version"
arch="$(dpkg --print-architecture)"

packages() { # folder, Debian version: the binary packages' paths
  local v="${2#*:}"
  echo "$1/norvessa_${v}_${arch}.deb" "$1/norvessa-tunneld_${v}_${arch}.deb"
}

build() {
  if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
    say "note: uncommitted changes are not in the packages (they are built from HEAD)"
  fi
  rm -rf "$out"
  mkdir -p "$out"
  git archive --format=tar --prefix="norvessa-$version/" HEAD | tar -x -C "$out"
  local maintainer date
  maintainer="$(sed -n 's/^Maintainer: //p' debian/control)"
  date="$(date -u -R -d "@$NORVESSA_VCS_EPOCH")"
  {
    printf 'norvessa (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Release build %s of commit %s.\n\n' "$NORVESSA_RELEASE_VERSION" \
      "${NORVESSA_VCS_REVISION:0:12}"
    printf ' -- %s  %s\n\n' "$maintainer" "$date"
    cat debian/changelog
  } >"$tree/debian/changelog"

  say "source package"
  (cd "$out" && dpkg-source --build "norvessa-$version" >/dev/null)
  # After the source package, so that the npm packages are not in it.
  say "front-end packages (npm ci --offline)"
  (cd "$tree/frontend" && NPM_CONFIG_UPDATE_NOTIFIER=false npm ci --offline --no-audit --no-fund \
    --loglevel=error) || fail "npm ci --offline: npm's cache lacks packages of frontend/package-lock.json (./dev deps fills it)"
  say "binary packages (dpkg-buildpackage)"
  (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage --build=binary --no-sign \
    >"$out/build.log" 2>&1) || {
    tail -n 40 "$out/build.log" >&2
    fail "dpkg-buildpackage (the whole log: $out/build.log)"
  }
}

# The same build packaged once more under a lower version: "~" sorts before the end of a version.
lower() {
  local low="$version~old" dest="$out/lower"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$tree/debian/changelog" "$out/changelog.release"
  sed -i "1s/($version)/($low)/" "$tree/debian/changelog"
  (cd "$tree" && dpkg-buildpackage --build=binary --no-sign --no-pre-clean \
    >"$out/build-lower.log" 2>&1) || {
    cp "$out/changelog.release" "$tree/debian/changelog"
    tail -n 40 "$out/build-lower.log" >&2
    fail "dpkg-buildpackage of the lower version ($out/build-lower.log)"
  }
  cp "$out/changelog.release" "$tree/debian/changelog"
  mv "$out"/*_"$low"_* "$dest/"
  say "lower version $low:"
  for p in $(packages "$dest" "$low"); do echo "$p"; done
}

check_lintian() {
  say "lintian"
  local changes="$out/norvessa_${version}_${arch}.changes" dsc="$out/norvessa_${version}.dsc"
  # The output is shown whole; errors and warnings fail the check (overrides, each with its
  # reason, are in debian/*lintian-overrides).
  lintian --display-info --pedantic --show-overrides --fail-on error,warning "$dsc" "$changes" |
    tee "$out/lintian.txt" || fail "lintian reported errors or warnings"
}

check_files() {
  local x="$out/root" p
  rm -rf "$x"
  mkdir -p "$x"
  for p in $(packages "$out" "$version"); do dpkg-deb -x "$p" "$x"; done

  say "desktop-file-validate, appstreamcli validate, systemd-analyze verify"
  desktop-file-validate "$x/usr/share/applications/norvessa.desktop"
  appstreamcli validate --no-net "$x/usr/share/metainfo/org.norvessa.Norvessa.metainfo.xml" |
    sed 's/^/  /'
  grep -q "<release version=\"$NORVESSA_RELEASE_VERSION\"" \
    "$x/usr/share/metainfo/org.norvessa.Norvessa.metainfo.xml" ||
    fail "the metainfo's release is not $NORVESSA_RELEASE_VERSION"
  check_unit "$x"

  # The program's version itself shows in its user agent (the install test reads it there): the
  # compiler builds that string from pieces, so it is not in the file as one.
  say "release build: no development strings, hardening, separate debug symbols"
  local bin="$x/usr/bin/norvessa" s
  # What only a development build has: the dev bridge's flag and token variable, its messages,
  # the stand-ins' variables (all of them begin with NORVESSA_DEV), the placeholder page.
  for s in --dev-bridge NORVESSA_BRIDGE_TOKEN NORVESSA_DEV "dev bridge" "has not been built"; do
    if grep -qaF -- "$s" "$bin"; then fail "the release program contains \"$s\""; fi
  done
  for bin in "$x/usr/bin/norvessa" "$x/usr/sbin/norvessa-tunneld"; do
    check_hardening "$bin"
  done
  local module
  module="$(find "$x/usr/lib" -path '*/norvessa/norvessa-webview.so')"
  [[ -n "$module" ]] || fail "the package has no norvessa-webview.so"
  check_hardening "$module" module
  # The dev bridge's code, by its names in the program's symbol table (kept with its debug
  # symbols).
  local debug
  debug="$(debug_file "$x/usr/bin/norvessa")"
  if nm -C "$debug" | grep -Ec 'HttpDevBridge|StartDevBridge' >/dev/null; then
    fail "the release program has the dev bridge's code"
  fi
}

# The debug symbols of a program, from its -dbgsym package, extracted under build-package/.
debug_file() {
  local id dbgsym
  id="$(readelf -nW "$1" | sed -n 's/.*Build ID: *//p')"
  [[ -n "$id" ]] || fail "$(basename "$1") has no build id"
  for dbgsym in "$out"/*-dbgsym_"${version}"_*.deb; do
    if dpkg-deb -c "$dbgsym" | grep -c "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" >/dev/null; then
      mkdir -p "$out/debug"
      dpkg-deb -x "$dbgsym" "$out/debug"
      echo "$out/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
      return 0
    fi
  done
  fail "no -dbgsym package holds the debug symbols of $(basename "$1") (build id $id)"
}

# systemd-analyze verify on the unit, in a root of the packages' files over the machine's (a
# mount namespace of its own whose writes go to a tmpfs, all gone when the check ends), where
# its programs and manual page are found as on a machine with the packages installed. Needs
# root.
check_unit() {
  if [[ $(id -u) -ne 0 ]]; then
    [[ -z "${CI:-}" ]] || fail "systemd-analyze verify needs root"
    say "systemd-analyze verify skipped: it needs root"
    return 0
  fi
  local view="$out/unit-root"
  mkdir -p "$view"
  # The files go to a tmpfs first: overlayfs refuses a layer inside another.
  unshare --mount --propagation private sh -ec '
    mount -t tmpfs tmpfs "$2"
    mkdir "$2/files" "$2/upper" "$2/work" "$2/root"
    cp -a "$1/." "$2/files/"
    # As dpkg puts them on a machine whose /lib, /bin and /sbin are links into /usr.
    for d in bin sbin lib; do
      if [ -L "/$d" ] && [ -d "$2/files/$d" ]; then
        mkdir -p "$2/files/usr/$d"
        cp -a "$2/files/$d/." "$2/files/usr/$d/"
        rm -rf "$2/files/$d"
      fi
    done
    mount -t overlay overlay -o "lowerdir=$2/files:/,upperdir=$2/upper,workdir=$2/work" "$2/root"
    mount -t proc proc "$2/root/proc"
    mount --rbind /dev "$2/root/dev"
    chroot "$2/root" systemd-analyze verify /lib/systemd/system/norvessa-tunneld.service' \
    sh "$1" "$view" || fail "systemd-analyze verify norvessa-tunneld.service"
  rmdir "$view"
}

# The hardening that dpkg-buildflags' hardening=+all gives: a position-independent program, read-
# only relocations bound at start, the stack protector and the fortified string functions; and
# debug symbols moved out (stripped here, kept in a -dbgsym package under the same build id).
# A module ("module" after its path) is not asked for fortified calls: its only copies are
# std::string's, of sizes no compiler can know, which fortification leaves as they are.
check_hardening() {
  local bin="$1" kind="${2:-program}" name header segments dynamic symbols sections
  name="$(basename "$bin")"
  # Read whole first: grep -q ending a pipe early would fail it under pipefail.
  header="$(readelf -hW "$bin")" segments="$(readelf -lW "$bin")" dynamic="$(readelf -dW "$bin")"
  symbols="$(readelf --dyn-syms -W "$bin")" sections="$(readelf -SW "$bin")"
  grep -q 'Type:.*DYN' <<<"$header" || fail "$name is not position-independent"
  grep -q GNU_RELRO <<<"$segments" || fail "$name has no RELRO segment"
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name is not bound now"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$name has no stack protector"
  if [[ "$kind" == program ]]; then
    grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "$name uses no fortified functions"
  fi
  if grep -q '\.debug_info' <<<"$sections"; then fail "$name keeps its debug symbols"; fi
  debug_file "$bin" >/dev/null
}

# Every npm package that the page holds, with its version, is named in debian/copyright's list,
# and the list names nothing else. The page holds a package when its bundle has the package's
# code (the sources that its source map names) or when a file of the page is byte for byte one of
# the package's files (the flag images, which the build copies as they are).
check_copyright() {
  say "copyright: the front end's bundled packages"
  local maps="$out/frontend-map" bundled listed
  rm -rf "$maps"
  (cd "$tree/frontend" && NPM_CONFIG_UPDATE_NOTIFIER=false npx vite build --sourcemap \
    --outDir "$maps" --emptyOutDir --logLevel error)
  bundled="$(cd "$tree/frontend" && node -e '
    const fs = require("fs"), path = require("path"), dir = process.argv[1], found = new Map();
    // The package a path is in (the innermost one), by its folder under node_modules/.
    const add = (p) => {
      const m = /(node_modules\/(?:.*\/node_modules\/)?((?:@[^/]+\/)?[^/]+))\//.exec(p);
      if (m) found.set(m[2], JSON.parse(fs.readFileSync(`${m[1]}/package.json`)).version);
    };
    const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(path.join(d, e.name)) : e.isFile() ? [path.join(d, e.name)] : []);
    const page = walk(dir);
    for (const f of page.filter((f) => f.endsWith(".map")))
      JSON.parse(fs.readFileSync(f)).sources.forEach(add);
    // The packages files by name and size, so that only likely copies are read.
    const installed = new Map();
    for (const f of walk("node_modules")) {
      const key = path.basename(f) + ":" + fs.statSync(f).size;
      installed.set(key, [...(installed.get(key) ?? []), f]);
    }
    for (const f of page.filter((f) => !/\.(?:map|js|css|html)$/.test(f))) {
      const bytes = fs.readFileSync(f);
      for (const c of installed.get(path.basename(f) + ":" + bytes.length) ?? [])
        if (bytes.equals(fs.readFileSync(c))) add(c);
    }
    console.log([...found].map(([n, v]) => `${n} ${v}`).sort().join("\n"));' "$maps")"
  rm -rf "$maps"
  listed="$(sed -n '/^ Bundled front-end packages/,/^$/p' "$tree/debian/copyright" |
    sed -n 's/^  \([^ ].*\):$/\1/p' | tr ',' '\n' | sed 's/^ *//' | LC_ALL=C sort)"
  [[ "$bundled" == "$listed" ]] ||
    fail "debian/copyright lists the bundled packages"$'\n'"$listed"$'\n'"but the page holds"$'\n'"$bundled"
}

report() {
  say "packages:"
  local p
  for p in $(packages "$out" "$version"); do
    printf '%s\t%s KiB installed\t%s KiB\n' "$p" \
      "$(dpkg-deb -f "$p" Installed-Size)" "$(($(stat -c %s "$p") / 1024))"
  done
  for p in "$out"/*-dbgsym_"${version}"_*.deb; do
    printf '%s\t%s KiB\n' "$p" "$(($(stat -c %s "$p") / 1024))"
  done
  echo "Install them with: sudo apt-get install $(packages "$out" "$version" | sed "s|$root/|./|g")"
}

case "${1:-}" in
  "")
    build
    check_lintian
    check_files
    check_copyright
    report
    ;;
  --lower) lower ;;
  --check)
    check_lintian
    check_files
    check_copyright
    report
    ;;
  *)
    echo "usage: tools/package.sh [--lower]" >&2
    exit 2
    ;;
esac

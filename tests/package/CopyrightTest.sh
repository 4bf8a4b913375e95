#!/usr/bin/env bash
# The package's copyright file as Debian's tools judge a source package's: cme's DEP-5 model
# without a warning, and lintian's source checks, on a native source package of this tree with
# the file as debian/copyright, without a tag about it (its own informational ones included).
#   CopyrightTest.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
copyright="$source_dir/packaging/debian/copyright"
for tool in cme lintian dpkg-source; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# (cme reads debian/copyright of the folder it runs in.)
mkdir -p "$work/cme/debian"
cp "$copyright" "$work/cme/debian/copyright"
(cd "$work/cme" && cme check dpkg-copyright -strict) >"$work/cme.log" 2>&1 ||
    { cat "$work/cme.log"; fail "cme finds fault with the copyright file"; }

# The tree as a source package's: every file of the checkout but build folders and the VCS, and a
# debian folder with the package's copyright and changelog and the least control and rules.
version=$(sed -n '1s/^brindlevpn (\([^)]*\)).*/\1/p' "$source_dir/packaging/debian/changelog")
tree="$work/brindlevpn-$version"
mkdir "$tree"
tar -C "$source_dir" --exclude-vcs --exclude='./build*' -cf - . | tar -C "$tree" -xf -
mkdir -p "$tree/debian/source"
cp "$copyright" "$source_dir/packaging/debian/changelog" "$tree/debian/"
echo "3.0 (native)" >"$tree/debian/source/format"
cat >"$tree/debian/control" <<'EOF'
Source: brindlevpn
Section: net
Priority: optional
Maintainer: Brindle VPN <packages@brindlevpn.org>
Standards-Version: 4.6.2
Build-Depends: debhelper-compat (= 13)
Rules-Requires-Root: no

Package: brindlevpn
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: personal VPN whose server runs in your own AWS account
 The desktop application and its tunnel service.
EOF
printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >"$tree/debian/rules"
chmod 0755 "$tree/debian/rules"
(cd "$work" && dpkg-source -b "$(basename "$tree")" >"$work/dpkg-source" 2>&1) ||
    { cat "$work/dpkg-source"; fail "dpkg-source made no source package"; }

# lintian leaves files of its own in the temporary folder: it gets one inside the work folder.
mkdir "$work/tmp"
TMPDIR="$work/tmp" lintian --allow-root --tag-display-limit 0 --display-info --display-experimental --pedantic \
    "$work"/brindlevpn_*.dsc >"$work/lintian" 2>&1 || true
if grep -E 'debian/copyright|copyright|dep5|licen[cs]e|superfluous-file-pattern' "$work/lintian"; then
    fail "lintian's source checks find fault with the copyright file"
fi
echo "cme and lintian's source checks accept the copyright file"

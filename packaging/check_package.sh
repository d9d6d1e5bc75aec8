#!/usr/bin/env bash
# Builds the Debian package from the `package` preset and checks it: the files it holds, its
# control fields, lintian, both desktop entries and the user unit. Run as root with CI=true it
# also installs the package, starts the installed program and purges the package again.
# Usage: check_package.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
cd "$source_dir"
name=quillmere-companion
version=0.3.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

start=$SECONDS
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
(cd build/package && cpack -G DEB >/dev/null)
echo "package built in $((SECONDS - start)) s"
deb=build/package/${name}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no $deb" >&2; exit 1; }

# Contents: exactly these files, owned by root, with the usual modes.
expected_files="./etc/xdg/autostart/$name.desktop
./usr/bin/$name
./usr/libexec/$name/quillmere-probe
./usr/lib/systemd/user/$name.service
./usr/share/applications/$name.desktop
./usr/share/doc/$name/changelog.gz
./usr/share/doc/$name/copyright"
for size in 16 22 24 32 48 64; do
  expected_files+=$'\n'"./usr/share/icons/hicolor/${size}x${size}/apps/$name.png"
done
expected_files+=$'\n'"./usr/share/icons/hicolor/scalable/apps/$name.svg
./usr/share/man/man1/$name.1.gz"
listing=$(dpkg-deb -c "$deb")
expect_eq "files" "$(sort <<<"$expected_files")" \
  "$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)"
expect_eq "owners" "root/root" "$(awk '{print $2}' <<<"$listing" | sort -u)"
expect_eq "directory modes" "drwxr-xr-x" "$(awk '$1 ~ /^d/ {print $1}' <<<"$listing" | sort -u)"
probe=./usr/libexec/$name/quillmere-probe
expect_eq "program mode" "-rwxr-xr-x" "$(awk -v f="./usr/bin/$name" '$6 == f {print $1}' <<<"$listing")"
expect_eq "prober mode" "-rwxr-xr-x" "$(awk -v f="$probe" '$6 == f {print $1}' <<<"$listing")"
expect_eq "data modes" "-rw-r--r--" \
  "$(awk -v f="./usr/bin/$name" -v p="$probe" '$1 !~ /^d/ && $6 != f && $6 != p {print $1}' <<<"$listing" | sort -u)"

# Control fields.
expect_eq "Package" "$name" "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq "Section" "sound" "$(dpkg-deb -f "$deb" Section)"
expect_eq "Recommends" "ffmpeg, gnome-keyring | libkf5wallet-bin | keepassxc" \
  "$(dpkg-deb -f "$deb" Recommends)"
depends=$(dpkg-deb -f "$deb" Depends)
# The libraries each release names differently (Debian 13: 64-bit time_t, TagLib 2, FFmpeg 7).
. /etc/os-release
case "${VERSION_ID:-}" in
  12) release_libs="libcurl4 libssl3 libtag1v5 libglib2.0-0 libavformat59 libavcodec59 libavutil57" ;;
  13) release_libs="libcurl4t64 libssl3t64 libtag2 libglib2.0-0t64 libavformat61 libavcodec61 libavutil59" ;;
  *) release_libs=""; fail "no library names known for ${PRETTY_NAME:-this system}" ;;
esac
for lib in libc6 libstdc++6 libsecret-1-0 libdbusmenu-glib4 libgdk-pixbuf-2.0-0 libseccomp2 $release_libs; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$lib" ||
    fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
expect_eq "conffiles" "/etc/xdg/autostart/$name.desktop" "$(cat "$work/control/conffiles")"

# The files themselves.
root=$work/root
dpkg-deb -x "$deb" "$root"
for entry in "$root/usr/share/applications/$name.desktop" "$root/etc/xdg/autostart/$name.desktop"; do
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $out"
  [ -z "$out" ] || fail "desktop-file-validate $entry: $out"
  expect_eq "Exec in $entry" "Exec=/usr/bin/$name" "$(grep '^Exec=' "$entry")"
  expect_eq "Icon in $entry" "Icon=$name" "$(grep '^Icon=' "$entry")"
done
expect_eq "Categories" "Categories=AudioVideo;Audio;" \
  "$(grep '^Categories=' "$root/usr/share/applications/$name.desktop")"
for size in 16 22 24 32 48 64; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$name.png
  grep -q "PNG image data, $size x $size, 8-bit/color RGBA" <<<"$(file -b "$png")" ||
    fail "$png: $(file -b "$png")"
done
grep -q "SVG Scalable Vector Graphics image" <<<"$(file -b "$root/usr/share/icons/hicolor/scalable/apps/$name.svg")" ||
  fail "the scalable icon is not SVG"
grep -q ", stripped" <<<"$(file -b "$root/usr/bin/$name")" || fail "the program is not stripped"
grep -q ", stripped" <<<"$(file -b "$root/$probe")" || fail "the prober is not stripped"
# The prober greets first: "quillmere-probe 2", " landlock=<ABI>" where the kernel has Landlock,
# and " seccomp" for its system call filter.
greeting=$("$root/$probe" </dev/null)
grep -qxE '(25:quillmere-probe 2 seccomp|36:quillmere-probe 2 landlock=[1-9] seccomp),' <<<"$greeting" ||
  fail "prober greeting: $greeting"
expect_eq "-version" "$version" "$("$root/usr/bin/$name" -version)"
unit=$root/usr/lib/systemd/user/$name.service
expect_eq "ExecStart" "ExecStart=/usr/bin/$name -headless" "$(grep '^ExecStart=' "$unit")"
expect_eq "Restart" "Restart=on-failure" "$(grep '^Restart=' "$unit")"
expect_eq "KillSignal" "KillSignal=SIGTERM" "$(grep '^KillSignal=' "$unit")"
zcat "$root/usr/share/man/man1/$name.1.gz" >"$work/$name.1"
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/$name.1" 2>&1 >/dev/null) || fail "man: $out"
[ -z "$out" ] || fail "man page warnings: $out"

out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $out"

if [ "${CI:-}" != true ] || [ "$(id -u)" -ne 0 ]; then
  echo "not root on CI: the install check is skipped"
  [ "$failures" -eq 0 ] || exit 1
  exit 0
fi

# Install, run and purge. A package already installed here is not ours to remove.
if dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -qx installed; then
  echo "FAIL: $name is already installed; not touching it" >&2
  exit 1
fi
trap 'apt-get purge -y -qq "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
expect_eq "installed -version" "$version" "$("$name" -version)"
expect_eq "installed at" "/usr/bin/$name" "$(command -v "$name")"
# Verified once installed: it checks that the program and the manual page exist.
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "/usr/lib/systemd/user/$name.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "no systemd-analyze: the unit check is skipped"
fi

# A short headless start in a network namespace of its own, so that the fixed port of a
# companion on this machine does not matter.
home=$work/home
mkdir -p "$home"
run_out=$(unshare -n env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" \
  QUILLMERE_CREDENTIAL_STORE=file bash -c '
    set -u
    ip link set lo up
    quillmere-companion -headless 2>"$HOME/log" &
    pid=$!
    health=""
    deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
      health=$(curl -fsS --max-time 2 -H "Origin: http://127.0.0.1:8085" \
               http://127.0.0.1:41485/health 2>/dev/null) && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid"
    wait "$pid"
    echo "exit=$?"
    echo "health=$health"
  ' 2>&1)
grep -qx "exit=0" <<<"$run_out" || fail "headless run: $run_out $(cat "$home/log" 2>/dev/null)"
grep -q '^health={.*"deviceId":"[^"]' <<<"$run_out" || fail "no /health reply: $run_out"
[ -f "$home/config/Quillmere/companion.json.index.json" ] ||
  fail "no engine state written at SIGTERM: $(ls -R "$home")"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$name" >/dev/null
trap 'rm -rf "$work"' EXIT
dpkg-query -W "$name" >/dev/null 2>&1 && fail "$name is still known to dpkg after purge"
while read -r file; do
  [ ! -e "${file#.}" ] || fail "${file#.} left behind after purge"
done <<<"$expected_files"
for dir in /usr/share/doc/$name; do
  [ ! -e "$dir" ] || fail "$dir left behind after purge"
done

[ "$failures" -eq 0 ] || exit 1
echo "package checked, installed, run and purged"

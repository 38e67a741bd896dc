#!/usr/bin/env bash
# Builds the .deb of a built tree, installs it with dpkg into an empty root,
# and uses what it installed: the programs, the bash completion through
# bash-completion's own loader, the manual pages and the systemd unit; then
# purges it and checks that nothing stays behind.
#   package_test.sh BUILD_DIR
# Exits 77 (skipped) when a tool is missing that scripts/setup does not install.
set -euo pipefail
build=$(cd "$1" && pwd)

for tool in cpack dpkg dpkg-deb man bash; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
completion_framework=/usr/share/bash-completion/bash_completion
[ -r "$completion_framework" ] || { echo "skipped: bash-completion is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "want one .deb, got: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = ostrelctl ] || fail "package name"
# updater links libzip: the dependency comes from the binaries themselves.
dpkg-deb -f "$deb" Depends | grep -q 'libzip' || fail "Depends lacks libzip: $(dpkg-deb -f "$deb" Depends)"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/ostrelctl ./usr/bin/updater \
  ./usr/share/man/man1/ostrelctl.1.gz ./usr/share/man/man1/updater.1.gz \
  ./usr/share/bash-completion/completions/ostrelctl ./usr/share/zsh/vendor-completions/_ostrelctl \
  ./usr/share/fish/vendor_completions.d/ostrelctl.fish ./usr/lib/systemd/system/ostrelctl-web.service \
  ./usr/share/doc/ostrelctl/README.md; do
  grep -qx -- "$path" <<<"$contents" || fail "$path is not in the package"
done
! grep -q 'ostrel-sim' <<<"$contents" || fail "the simulator is in the package"

# An empty root with nothing but dpkg's database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
# A system that leaves out manual pages (path-exclude) would hide them here.
dpkg --root="$root" --force-depends --force-not-root --path-include="/*" -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
bin=$root/usr/bin

version=$("$bin/ostrelctl" version)
[[ $version == "ostrelctl "* ]] || fail "ostrelctl version printed: $version"
for shell in bash zsh fish; do
  case $shell in
    bash) file=$root/usr/share/bash-completion/completions/ostrelctl ;;
    zsh) file=$root/usr/share/zsh/vendor-completions/_ostrelctl ;;
    fish) file=$root/usr/share/fish/vendor_completions.d/ostrelctl.fish ;;
  esac
  "$bin/ostrelctl" completion "$shell" | cmp -s - "$file" || fail "$file differs from 'ostrelctl completion $shell'"
done

# Completion as an interactive bash gets it: bash-completion finds the
# installed script on demand (XDG_DATA_DIRS names only the new root) and
# the function it registers asks the installed ostrelctl.
answer=$(env -i PATH="$bin:/usr/bin:/bin" HOME="$work" XDG_DATA_DIRS="$root/usr/share" \
  bash --norc --noprofile -c '
    source "$1"
    __load_completion ostrelctl || exit 1
    shopt -s extdebug
    read -r fn _ loaded_from < <(declare -F __ostrelctl_complete)
    [ "$loaded_from" = "$2" ] || { echo "loaded from $loaded_from"; exit 1; }
    compopt() { :; }
    COMP_LINE="ostrelctl completion po"
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=(ostrelctl completion po)
    COMP_CWORD=2
    COMP_TYPE=9
    "$fn" ostrelctl po completion
    printf "[%s]\n" "${COMPREPLY[@]}"
  ' _ "$completion_framework" "$root/usr/share/bash-completion/completions/ostrelctl") ||
  fail "bash completion: $answer"
[ "$answer" = "[powershell]" ] || fail "completing 'ostrelctl completion po' gave: $answer"

# fish loads the installed script from its vendor folder.
if command -v fish >/dev/null; then
  answer=$(env -i PATH="$bin:/usr/bin:/bin" HOME="$work" fish --no-config -c \
    'set -p fish_complete_path $argv[1]; complete -C "ostrelctl completion po"' \
    "$root/usr/share/fish/vendor_completions.d")
  [ "$answer" = powershell ] || fail "fish completing 'ostrelctl completion po' gave: $answer"
fi

# The manual pages render without a warning.
for page in ostrelctl updater; do
  file=$root/usr/share/man/man1/$page.1.gz
  MANWIDTH=80 man --warnings -l "$file" >"$work/$page.txt" 2>"$work/$page.err" || fail "man -l $file"
  [ ! -s "$work/$page.err" ] || { cat "$work/$page.err"; fail "man warns about $page(1)"; }
done
grep -q '^ *ostrelctl web \[--listen ADDR\]' "$work/ostrelctl.txt" || fail "ostrelctl(1) lacks the web command"
grep -q '^EXIT STATUS' "$work/updater.txt" || fail "updater(1) lacks its exit statuses"

# The updater runs: in a folder without an update it says so.
mkdir "$work/empty"
status=0
(cd "$work/empty" && env -u DISPLAY -u WAYLAND_DISPLAY "$bin/updater") 2>"$work/updater.err" || status=$?
[ $status -eq 1 ] && grep -q 'No update' "$work/updater.err" || fail "updater without an update: status $status"

# The unit, as systemd would read it (where systemd-analyze runs): the
# installed ExecStart is checked against the new root's program.
unit=$root/usr/lib/systemd/system/ostrelctl-web.service
grep -qx 'ExecStart=/usr/bin/ostrelctl web' "$unit" || fail "ExecStart of the installed unit"
if command -v systemd-analyze >/dev/null; then
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$bin/|" "$unit" >"$work/unit/ostrelctl-web.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/ostrelctl-web.service" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }
fi

# Purging leaves nothing of the package behind.
dpkg --root="$root" --force-not-root -P ostrelctl >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
[ -z "$left" ] || fail "left after purging: $left"
echo "ok: $(basename "$deb") installs, completes in bash and fish, renders its pages and purges cleanly"

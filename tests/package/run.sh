#!/bin/bash
# Builds the Debian package from an optimised build and checks it without
# installing it anywhere: unpacks it into a throw-away root, runs the sandbox
# lifecycle with the packaged binary reached through its /usr/bin link, asks
# bash for the completion candidates, renders the manual page with warnings
# on, and runs lintian. Prints the build and test times.
#
#   tests/package/run.sh [build directory, default build-package]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build-package}
cd "$repo"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# --- build: Release with the distribution's hardening flags, as a packager
# builds; warnings are errors here because this is CI. A unity build: each
# target's sources compile as a few large files, in about half the time.
t0=$(date +%s%N)
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNROW_WERROR=ON \
  -DFENNROW_BUILD_TESTS=OFF -DFENNROW_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
rm -f "$build"/fennrow-cli_*.deb
cmake --build "$build" --target package
t1=$(date +%s%N)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/fennrow-cli_${version}_${arch}.deb
[ -f "$deb" ] || { echo "FAIL: $deb was not built" >&2; exit 1; }
pass "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

root=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
# The apt repository's checks mostly wait on apt: they run beside the others.
"$repo/tests/package/apt_repo.sh" "$deb" >"$root/apt_repo.txt" 2>&1 &
apt_repo_pid=$!

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fennrow-cli ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version '$(field Version)' is not the project's '$version'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
# Depends must be what dpkg-shlibdeps computes for the packaged executable
# together with the unshipped program that names the libraries the tool
# loads on first use (packaging/loaded_libraries.cpp).
dpkg-deb -x "$deb" "$root/unpacked"
exe=$root/unpacked/usr/lib/fennrow_cli/fennrow_cli
mkdir -p "$root/shlibdeps/debian"
printf 'Source: fennrow-cli\n\nPackage: fennrow-cli\nArchitecture: any\n' >"$root/shlibdeps/debian/control"
expected_depends=$(cd "$root/shlibdeps" && dpkg-shlibdeps -O "$exe" "$build/packaging/fennrow_loaded_libraries" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$(field Depends)" ] && [ "$(field Depends)" = "$expected_depends" ] &&
  pass "Depends is dpkg-shlibdeps' own: $(field Depends)" ||
  fail "Depends '$(field Depends)' is not what dpkg-shlibdeps computes: '$expected_depends'"
# Every library the executable names, at start-up (NEEDED) or for loading on
# first use (a SONAME among its strings), comes from a package in Depends.
depends_names=" $(field Depends | sed -E 's/\([^)]*\)//g; s/[,|]/ /g' | tr -s ' ') "
sonames=$( (readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
  strings -a "$exe" | grep -xE 'lib[[:alnum:]_+.-]+\.so\.[0-9]+') | sort -u)
for soname in libcurl.so.4 libarchive.so.13; do
  grep -qxF "$soname" <<<"$sonames" || fail "the executable does not name $soname"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for soname in $sonames; do
  # awk reads to the end: leaving early would end ldconfig with SIGPIPE,
  # which pipefail turns into the stage's failure.
  file=$(ldconfig -p | awk -v n="$soname" -v d="/$multiarch/" '!found && $1 == n && index($NF, d) { print $NF; found = 1 }')
  real=$(readlink -f "$file")
  # The package that ships the file, under either name usrmerge gives it.
  pkg=$( (dpkg -S "$real" || dpkg -S "${real#/usr}") 2>/dev/null | sed -n '1s/[:,].*//p')
  if [ -z "$pkg" ]; then
    fail "no package ships $soname ($real)"
  elif [[ $depends_names == *" $pkg "* ]]; then
    pass "$soname comes from $pkg, in Depends"
  else
    fail "$soname comes from $pkg, which Depends does not name"
  fi
done
echo "   Recommends: $(field Recommends)"
# The README's `apt install ./<deb>`, simulated: apt resolves the package
# and its dependencies on this machine without installing anything.
if apt-get install --simulate "$deb" >"$root/apt.txt" 2>&1 && grep -q '^Inst fennrow-cli ' "$root/apt.txt"; then
  pass "apt-get install --simulate resolves the package: $(grep -c '^Inst ' "$root/apt.txt") package(s) to install"
else
  fail "apt-get install --simulate $deb:"
  cat "$root/apt.txt" >&2
fi

# --- layout in a throw-away root
r=$root/unpacked
link=$(readlink "$r/usr/bin/fennrow_cli" || true)
[ "$link" = ../lib/fennrow_cli/fennrow_cli ] || fail "/usr/bin/fennrow_cli links to '$link'"
[ -x "$r/usr/lib/fennrow_cli/fennrow_cli" ] || fail "no executable in /usr/lib/fennrow_cli"
[[ "$(file -b "$r/usr/lib/fennrow_cli/fennrow_cli")" == *", stripped"* ]] || fail "executable is not stripped"
# The resource tree beside the executable is the source tree, byte for byte and mode for mode.
tree_src=$(sed -n 's/^FENNROW_RESOURCE_TREE:PATH=//p' "$build/CMakeCache.txt")
if diff -r --exclude=fennrow_cli "$tree_src" "$r/usr/lib/fennrow_cli" >/dev/null &&
  [ "$(cd "$tree_src" && find . -printf '%p %m\n' | sort)" = \
    "$(cd "$r/usr/lib/fennrow_cli" && find . ! -path ./fennrow_cli -printf '%p %m\n' | sort)" ]; then
  pass "resource tree in /usr/lib/fennrow_cli matches $tree_src"
else
  fail "resource tree in /usr/lib/fennrow_cli differs from $tree_src"
fi
for f in usr/share/man/man1/fennrow_cli.1.gz usr/share/bash-completion/completions/fennrow_cli \
  usr/share/doc/fennrow-cli/copyright usr/share/doc/fennrow-cli/changelog.gz; do
  [ -f "$r/$f" ] || fail "missing /$f"
done
bad_owner=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')
[ -z "$bad_owner" ] || fail "files not owned by root: $bad_owner"

# --- the packaged binary through its /usr/bin link
tool=$r/usr/bin/fennrow_cli
out=$("$tool" --version 2>"$root/err") && status=0 || status=$?
[ "$status" = 0 ] && [ "$out" = "fennrow_cli $version" ] && [ ! -s "$root/err" ] &&
  pass "--version prints 'fennrow_cli $version'" ||
  fail "--version: status $status, stdout '$out', stderr '$(cat "$root/err")'"

# What the grammar offers, read from the binary's own help: the package's
# completion and manual page must cover all of it.
commands=$("$tool" --help | sed -n 's/^usage: fennrow_cli \[-h\] {\([a-z,]*\)}.*/\1/p' | tr , ' ')
for c in configure provision status stop check uninstall report; do
  [[ " $commands " == *" $c "* ]] || fail "could not read the commands from --help: '$commands'"
done
declare -A options
for c in $commands; do
  options[$c]=$("$tool" "$c" --help | grep -oE -- '--[a-z_-]+' | sort -u | tr '\n' ' ')
done
choices=$("$tool" configure --help | sed -n 's/.*(choices: \(.*\))$/\1/p' | tr -d , | sed -n 1p)
[ -n "$choices" ] || fail "could not read the --accelerator_type choices from configure --help"

# --- sandbox lifecycle with the packaged binary
if "$repo/scripts/sandbox.sh" "$tool" >"$root/sandbox.log" 2>&1; then
  # Without the resource tree found beside the real executable, staging
  # reports an error line and the lifecycle would still go on.
  if grep -q '❌' "$root/sandbox.log"; then
    fail "sandbox printed an error line:"
    grep '❌' "$root/sandbox.log" >&2
  elif ! grep -q "✅ K3s Manager started in tmux session 'fennrow_k3s'" "$root/sandbox.log"; then
    fail "sandbox: provision did not start the K3s manager"
  else
    pass "sandbox lifecycle (configure, provision, status, stop) with the packaged binary"
  fi
else
  fail "sandbox with the packaged binary exited non-zero; its output:"
  cat "$root/sandbox.log" >&2
fi

# --- bash completion, asked of bash itself. bash-completion's loader must
# find the file in the package's completions directory.
completion_bash() {
  XDG_DATA_DIRS=$r/usr/share BASH_COMPLETION_USER_DIR=$root/none bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion fennrow_cli || exit 3
    spec=$(complete -p fennrow_cli) || exit 4
    fn=${spec#*-F }; fn=${fn%% *}
    while IFS= read -r line; do
      read -ra COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
      COMPREPLY=()
      "$fn" fennrow_cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      if [[ ${#COMPREPLY[@]} -eq 0 ]]; then echo; else printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " && echo; fi
    done'
}
sorted() { tr ' ' '\n' | grep -v '^$' | sort | tr '\n' ' '; }
# Each case: a command line typed so far (a trailing blank starts a new
# word) and the candidates bash must offer.
cases=(
  "fennrow_cli |$(echo $commands | sorted)"
  "fennrow_cli st|$(echo status stop | sorted)"
  "fennrow_cli -|$(echo -h --help --version | sorted)"
  "fennrow_cli configure --accelerator_type |$(echo $choices | sorted)"
  "fennrow_cli configure --accelerator_type = h|habana "
  "fennrow_cli configure --accelerator_type=n|--accelerator_type=nvidia "
  "fennrow_cli configure --control_plane 10.0.0.5 --hw_token |"
  "fennrow_cli configure --hw_token=t --control_plane 1 --|$(echo --accelerator_type --help | sorted)"
  "fennrow_cli configure --hw_token_file f --control_plane 1 --|$(echo --accelerator_type --help | sorted)"
  "fennrow_cli provision --worker_ip |"
)
for c in $commands; do cases+=("fennrow_cli $c -|$(echo ${options[$c]} -h | sorted)"); done
inputs=$(for c in "${cases[@]}"; do echo "${c%%|*}"; done)
if answers=$(completion_bash <<<"$inputs"); then
  pass "complete -p fennrow_cli: loaded from the package's completions directory"
  mapfile -t got <<<"$answers"
  for i in "${!cases[@]}"; do
    line=${cases[$i]%%|*} want=${cases[$i]#*|}
    [ "${got[$i]}" = "$want" ] && pass "completion '$line' -> $want" ||
      fail "completion '$line': got '${got[$i]}', want '$want'"
  done
else
  fail "bash-completion did not load a completion for fennrow_cli from $r/usr/share"
fi

# --- manual page: renders without a warning and covers the command line
man_page=$r/usr/share/man/man1/fennrow_cli.1.gz
[ "$(MANPATH=$r/usr/share/man man -w fennrow_cli)" = "$man_page" ] || fail "man -w does not find fennrow_cli(1) in the package"
if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$root/man.txt" 2>"$root/man.err" && [ ! -s "$root/man.err" ]; then
  pass "man --warnings -l renders fennrow_cli(1) without a warning"
else
  fail "man --warnings -l fennrow_cli(1):"
  cat "$root/man.err" >&2
fi
# groff hyphenates and adjusts: compare against the text with those undone.
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$man_page" 2>/dev/null | sed 's/‐//g' | tr -s ' ')
wanted=(--version "EXIT STATUS" "echo 1048576 | fennrow_cli configure" /etc/docker/daemon.json
  /tmp/unified_model_cache /usr/share/keyrings/docker-archive-keyring.gpg /etc/apt/sources.list.d/docker.list
  .env configs/hardware_info/system_info.json docker-compose.yaml .venv fennrow_k3s "fennrow_cli $version"
  /var/lib/fennrow_cli/ daemon.json.before daemon.json.written docker-apt.written)
wanted+=($commands $choices ${options[*]})
wanted+=($(grep -oE 'FENNROW_DEFAULT_[A-Z_]+' "$repo/worker/CMakeLists.txt" | sed 's/_DEFAULT//'))
missing=()
for w in "${wanted[@]}"; do grep -qwF -- "$w" <<<"$man_text" || missing+=("$w"); done
[ ${#missing[@]} = 0 ] && pass "fennrow_cli(1) names every command, option, choice, file and setting checked" ||
  fail "fennrow_cli(1) does not mention: ${missing[*]}"

# --- the boot unit: shipped where systemd looks, and systemd's own check of
# one instance (a worker directory here; ExecStart pointed at the unpacked
# executable, which systemd-analyze requires to exist).
unit_src=$root/unpacked/lib/systemd/system/fennrow-worker@.service
if [ -f "$unit_src" ]; then
  pass "boot unit shipped in /lib/systemd/system"
  mkdir -p "$root/units" "$root/worker dir"
  instance=$(systemd-escape --path --template=fennrow-worker@.service "$root/worker dir")
  sed "s#^ExecStart=/usr/bin/fennrow_cli #ExecStart=$root/unpacked/usr/bin/fennrow_cli #" "$unit_src" >"$root/units/$instance"
  if verify=$(cd "$root/units" && SYSTEMD_LOG_LEVEL=info systemd-analyze verify --man=no "./$instance" 2>&1) &&
    [ -z "$verify" ]; then
    pass "systemd-analyze verify: the boot unit is clean"
  else
    fail "systemd-analyze verify of the boot unit: $verify"
  fi
else
  fail "boot unit not shipped: $unit_src"
fi

# --- maintainer scripts: shipped executable (debhelper skips template
# units, so the package's own scripts manage the workers' units), and
# their choices checked against stand-ins in a throw-away root.
dpkg-deb -e "$deb" "$root/control"
for s in postinst prerm postrm; do
  mode=$(stat -c %a "$root/control/$s" 2>/dev/null || echo missing)
  [ "$mode" = 755 ] && pass "maintainer script $s shipped, mode 0755" || fail "maintainer script $s: mode $mode"
done
if "$repo/tests/package/maintainer_scripts.sh" "$root/control" >"$root/maint.txt" 2>&1; then
  pass "maintainer scripts: $(grep -c '^ok:' "$root/maint.txt") checks against stand-ins"
else
  fail "maintainer scripts against stand-ins:"
  cat "$root/maint.txt" >&2
fi

# --- lintian: no error, no warning. Tags kept on purpose are overridden in
# the package, each with its reason; they are listed too (lintian's status
# with --show-overrides counts them, so that run only lists).
if lintian --fail-on error,warning --display-info "$deb" >"$root/lintian.txt" 2>&1; then
  pass "lintian: no error or warning"
else
  fail "lintian:"
  cat "$root/lintian.txt" >&2
fi
lintian --display-info --show-overrides "$deb" 2>&1 | grep -E '^[EWIO]:' | sed 's/^/   lintian: /' || true

# --- the signed apt repository made from the package, read by apt ----------
if wait "$apt_repo_pid"; then
  pass "apt repository: $(grep -c '^ok:' "$root/apt_repo.txt") checks with apt"
else
  fail "apt repository:"
  cat "$root/apt_repo.txt" >&2
fi

# Nothing of this was installed on the machine itself.
! dpkg-query -W fennrow-cli >/dev/null 2>&1 || fail "fennrow-cli is installed on this machine"
[ ! -e /usr/lib/fennrow_cli ] && [ ! -e /usr/bin/fennrow_cli ] || fail "files of the package exist under /usr"

t2=$(date +%s%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "package build: %.1f s; package tests: %.1f s\n", (b - a) / 1e9, (c - b) / 1e9 }'
if [ "$failures" -gt 0 ]; then
  echo "package tests: $failures failed" >&2
  exit 1
fi
echo "package tests: all passed"

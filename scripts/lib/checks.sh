# shellcheck shell=bash
# Checks for the shell suites (real Docker, fleet): each check is counted,
# and the failed ones are listed at the end.
#
#   suite_name="real-Docker suite"
#   . scripts/lib/checks.sh
#   check "configure: status 0" eq "$status" 0
#   check "the worker is back" wait_until 60 worker_back
#   ...
#   checks_summary        # lists the failures; returns 1 when there was one
#
# Every line names the release of the host a check looks at: in brackets
# before the name, what the suite's function check_tag prints for the name
# (the real-Docker suite: its host's; the fleet: each host's the name
# mentions), or check_release (host_release prints this machine's).

suite_name=${suite_name:-suite}
fails=0
failed=()

# host_release: "debian 12" and the like, from /etc/os-release.
host_release() { (. /etc/os-release && echo "$ID $VERSION_ID"); }
check_release=${check_release:-$(host_release)}

# check NAME CMD [ARG...]: runs CMD and prints PASS or FAIL with NAME.
check() {
  local name=$1 tag=$check_release
  shift
  declare -F check_tag >/dev/null && tag=$(check_tag "$name")
  name="[$tag] $name"
  if "$@"; then
    echo "PASS  $name"
  else
    echo "FAIL  $name"
    fails=$((fails + 1))
    failed+=("$name")
  fi
}

# eq GOT WANT: the two are equal; prints both when they are not.
eq() { [ "$1" = "$2" ] || { echo "      expected '$2', got '$1'"; return 1; }; }

# since T: the seconds from $EPOCHREALTIME value T to now, one decimal.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }

# say TEXT: a heading in the suite's output.
say() { printf '\n--- %s: %s\n' "$suite_name" "$*"; }

# wait_until SECONDS CMD [ARG...]: runs CMD until it succeeds, every 0.2 s;
# fails when SECONDS have passed first.
wait_until() {
  local limit=$1 t0=$EPOCHREALTIME
  shift
  until "$@"; do
    [ "$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v l="$limit" 'BEGIN {print (b - a > l)}')" = 1 ] && return 1
    sleep 0.2
  done
}

# checks_summary: says how many checks failed and which; returns 1 when any did.
checks_summary() {
  if [ "$fails" -gt 0 ]; then
    say "$fails check(s) FAILED:"
    printf '  %s\n' "${failed[@]}"
    return 1
  fi
  say "all checks passed"
}

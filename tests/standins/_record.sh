# Sourced by every stand-in: appends "name arg..." (arguments quoted as bash's
# printf %q does) to $STANDIN_LOG when it is set.
if [ -n "${STANDIN_LOG:-}" ]; then
  { printf '%s' "${0##*/}"; for a in "$@"; do printf ' %q' "$a"; done; printf '\n'; } >> "$STANDIN_LOG"
fi

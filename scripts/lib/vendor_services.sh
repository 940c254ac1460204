# The vendor's services for the suites that run the whole tool
# (scripts/sandbox.sh, tests/fleet/run.sh, tests/docker/run.sh): the
# IP-echo service, the backend's registry-token answer and the content
# server's prompt library, all on one local HTTPS server
# (tests/support/https_server.py) with a throw-away CA. Sourced, not run.
#
#   start_vendor_services ROOT ADDRESS PASSWORD REGISTRY MEMBER LABEL COUNT
#
#   ROOT      the suite's scratch directory: the CA is made in ROOT/ca unless
#             one is there already; the library archive goes to ROOT/content,
#             the routes to ROOT/routes.json, the requests the server saw to
#             ROOT/requests.jsonl
#   ADDRESS   what the IP-echo service answers
#   PASSWORD  the registry password in the token answer (user AWS)
#   REGISTRY  the token answer's proxyEndpoint
#   MEMBER    the archive's one member: COUNT JSON lines
#             {"id": i, "prompt": "LABEL prompt i"}
#
# Sets vendor_pid (the server), vendor_port and vendor_url
# (https://127.0.0.1:PORT), and adds vendor_pid to the caller's array `pids`
# of processes it stops at the end. Returns 1 when the server did not start.
#
#   export_vendor_services ROOT
#
# Points the tool's service addresses (FENNROW_*_URL) at the server and the
# CA variables (SSL_CERT_FILE, CURL_CA_BUNDLE) at ROOT/ca/ca.pem.

vendor_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

start_vendor_services() {
  local root=$1 address=$2 password=$3 registry=$4 member=$5 label=$6 count=$7 token word
  [ -e "$root/ca/ca.pem" ] || bash "$vendor_repo/tests/support/make_test_ca.sh" "$root/ca" || return 1
  mkdir -p "$root/content"
  python3 - "$root/content/prompt-library.tar.gz" "$member" "$label" "$count" <<'PY' || return 1
import io, json, sys, tarfile
path, member, label, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
lines = "".join(json.dumps({"id": i, "prompt": f"{label} prompt {i}"}) + "\n" for i in range(count)).encode()
with tarfile.open(path, "w:gz") as tar:
    info = tarfile.TarInfo(member); info.size = len(lines); info.mtime = 1700000000
    tar.addfile(info, io.BytesIO(lines))
PY
  token=$(printf 'AWS:%s' "$password" | base64 -w0)
  cat > "$root/routes.json" <<JSON
{
  "/": {"body_hex": "$(printf '%s\n' "$address" | _vendor_hex)"},
  "/backend/fennrow/hardware/get_aws_token": {"headers": [["Content-Type", "application/json"]],
    "body_hex": "$(printf '{"authorizationData": [{"authorizationToken": "%s", "proxyEndpoint": "%s"}]}' "$token" "$registry" | _vendor_hex)"},
  "/fennrow%20cli/prompt-library.tar.gz": {"body_file": "$root/content/prompt-library.tar.gz"}
}
JSON
  coproc VENDOR_SERVER { exec python3 "$vendor_repo/tests/support/https_server.py" --cert "$root/ca/server.pem" \
    --key "$root/ca/server.key" --routes "$root/routes.json" --log "$root/requests.jsonl"; }
  vendor_pid=$VENDOR_SERVER_PID
  pids+=("$vendor_pid")
  read -r word vendor_port <&"${VENDOR_SERVER[0]}" || return 1
  [ "$word" = PORT ] || return 1
  vendor_url="https://127.0.0.1:$vendor_port"
}

export_vendor_services() {
  export SSL_CERT_FILE="$1/ca/ca.pem" CURL_CA_BUNDLE="$1/ca/ca.pem"
  export FENNROW_IP_ECHO_URL="$vendor_url" FENNROW_BACKEND_URL="$vendor_url"
  export FENNROW_CONTENT_URL="$vendor_url" FENNROW_DOCKER_REPO_URL="$vendor_url"
}

_vendor_hex() { od -An -tx1 | tr -d ' \n'; }

"""Samples every process's command line and environment on this machine
(the boxes' processes included: they share its kernel) until it gets
SIGTERM, and looks for secrets in them.

    python3 sample_processes.py SECRETS_FILE REPORT_FILE [INTERVAL_S]

SECRETS_FILE holds one secret a line (never an argument: this process's own
command line is sampled too). REPORT_FILE gets one JSON object: samples
taken, distinct command lines seen, and every hit (pid, where, text with the
secret masked). One place is not a hit but counted apart: the variable
HW_TOKEN in the environment of the worker's own container processes, which
the compose file gives them by design ("designed_env").
"""
import json
import os
import signal
import sys
import time

secrets_path, report_path = sys.argv[1], sys.argv[2]
interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
with open(secrets_path, "rb") as f:
    secrets = [line for line in f.read().split(b"\n") if line]

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
samples, seen, hits, designed = 0, set(), [], set()


def masked(data):
    for s in secrets:
        data = data.replace(s, b"<SECRET>")
    return data.replace(b"\0", b" ").decode("utf-8", "replace")


while not stop:
    samples += 1
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        for where in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{where}", "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if where == "cmdline":
                seen.add(data)
            if where == "environ" and any(b"HW_TOKEN=" + s in data.split(b"\0") for s in secrets):
                rest = b"\0".join(v for v in data.split(b"\0") if not v.startswith(b"HW_TOKEN="))
                if not any(s in rest for s in secrets):
                    designed.add(int(pid))
                    continue
            if any(s in data for s in secrets):
                hits.append({"pid": int(pid), "where": where, "text": masked(data)[:300]})
    time.sleep(interval)

with open(report_path, "w") as f:
    json.dump({"samples": samples, "distinct_command_lines": len(seen), "hits": hits,
               "designed_env": len(designed)}, f)

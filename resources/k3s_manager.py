#!/usr/bin/env python3
"""Sample K3s manager, started by `fennrow_cli provision` in the tmux session
`fennrow_k3s` as `python k3s_manager.py` from the worker directory.

A real manager keeps the worker's K3s node in step with the control plane.
This sample only shows the shape: it reads the worker's settings from .env,
logs a heartbeat at a fixed interval and ends cleanly on Ctrl-C or SIGTERM.
Standard library only; it contacts nothing.
"""

import os
import signal
import sys
import time
from pathlib import Path

INTERVAL_SECONDS = int(os.environ.get("K3S_MANAGER_INTERVAL", "60") or 60)

_running = True


def _stop(signum, _frame):
    global _running
    _running = False
    log(f"signal {signum} received, stopping")


def log(message):
    print(time.strftime("%Y-%m-%d %H:%M:%S"), "[k3s-manager]", message, flush=True)


def read_settings(path=Path(".env")):
    """KEY=value lines of the settings file; the hardware token is left out."""
    settings = {}
    try:
        for line in path.read_text(encoding="utf-8").splitlines():
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#") and key != "HW_TOKEN":
                settings[key] = value
    except OSError as e:
        log(f"cannot read {path}: {e}")
    return settings


def main():
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    settings = read_settings()
    log("sample manager started (it manages nothing)")
    log(f"control plane {settings.get('SERVER_IP', '?')}, worker {settings.get('WORKER_IP', '?')}")
    beats = 0
    while _running:
        beats += 1
        log(f"heartbeat {beats}")
        deadline = time.monotonic() + max(1, INTERVAL_SECONDS)
        while _running and time.monotonic() < deadline:
            time.sleep(0.5)
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())

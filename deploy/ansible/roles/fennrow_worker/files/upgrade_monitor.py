#!/usr/bin/python3
"""Watches a worker while its package is upgraded.

    upgrade_monitor.py WORK_DIR STOP_FILE LIMIT_SECONDS

Every 0.1 s it looks in /proc for the worker's K3s manager (argv
"WORK_DIR/.venv/bin/python k3s_manager.py"), and every 0.5 s asks Docker
whether the worker's containers run, until STOP_FILE exists (it is removed
then) or the limit has passed. The report, one JSON line on standard
output, gives the longest time without a manager and the longest time a
container was not running, and whether each container is still the one that
ran at the start (same ID, same start time).
"""
import json
import os
import subprocess
import sys
import time

CONTAINERS = ["fennrow_worker", "info_worker"]


def manager_runs(want):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv == want:
            return True
    return False


def containers():
    """{name: (running, id, started_at)}; a container Docker does not know is absent."""
    state = {}
    for name in CONTAINERS:
        r = subprocess.run(
            ["docker", "inspect", "-f", "{{.State.Running}} {{.Id}} {{.State.StartedAt}}", name],
            capture_output=True, text=True, timeout=10)
        parts = r.stdout.split() if r.returncode == 0 else []
        state[name] = (parts[0] == "true", parts[1], parts[2]) if len(parts) == 3 else (False, "", "")
    return state


class Gaps:
    """The longest stretch during which something was missing."""

    def __init__(self):
        self.since = None
        self.longest = 0.0

    def see(self, present, now):
        if present:
            if self.since is not None:
                self.longest = max(self.longest, now - self.since)
            self.since = None
        elif self.since is None:
            self.since = now

    def end(self, now):
        self.see(True, now)
        return round(self.longest, 1)


def main():
    work_dir, stop_file, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    want = [os.path.join(work_dir, ".venv/bin/python").encode(), b"k3s_manager.py"]
    start = time.monotonic()
    first = containers()
    manager, down = Gaps(), {name: Gaps() for name in CONTAINERS}
    manager_at_start = manager_runs(want)
    next_docker = 0.0
    last = first
    while not os.path.exists(stop_file) and time.monotonic() - start < limit:
        now = time.monotonic()
        manager.see(manager_runs(want), now)
        if now >= next_docker:
            last = containers()
            for name, (running, _, _) in last.items():
                down[name].see(running, now)
            next_docker = now + 0.5
        time.sleep(0.1)
    now = time.monotonic()
    running_at_end = manager_runs(want)
    report = {
        "seconds": round(now - start, 1),
        "manager_at_start": manager_at_start,
        "manager_at_end": running_at_end,
        "manager_gap_s": manager.end(now),
        "containers": {
            name: {
                "down_s": down[name].end(now),
                "kept": first[name][1] != "" and first[name][1:] == last[name][1:],
                "running_at_end": last[name][0],
            }
            for name in CONTAINERS
        },
        "stopped_by_limit": not os.path.exists(stop_file),
    }
    report["containers_down_s"] = max(c["down_s"] for c in report["containers"].values())
    try:
        os.unlink(stop_file)
    except FileNotFoundError:
        pass
    print(json.dumps(report))


if __name__ == "__main__":
    main()

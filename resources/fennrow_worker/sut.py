#!/usr/bin/env python3
"""Sample system-under-test survey, run on the host by `fennrow_cli provision`:

    .venv/bin/python fennrow_worker/sut.py --server-ip <control plane>

It describes the host as a benchmark run sees it and prints the description
as JSON. Standard library only; it sends nothing anywhere.
"""

import argparse
import json
import os
import platform
import shutil
import socket
import sys
import time


def memory_total_bytes():
    """MemTotal of /proc/meminfo in bytes, or None."""
    try:
        with open("/proc/meminfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def cpu_model():
    """The first processor's model name from /proc/cpuinfo, or the machine type."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def root_disk():
    try:
        usage = shutil.disk_usage("/")
        return {"total_bytes": usage.total, "free_bytes": usage.free}
    except OSError:
        return None


def describe(server_ip):
    return {
        "server_ip": server_ip,
        "hostname": socket.gethostname(),
        "system": platform.system(),
        "kernel": platform.release(),
        "machine": platform.machine(),
        "python": platform.python_version(),
        "cpu_model": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "memory_total_bytes": memory_total_bytes(),
        "root_disk": root_disk(),
        "collected_at": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description="Describe this host as a system under test.")
    parser.add_argument("--server-ip", required=True, help="address of the control plane")
    args = parser.parse_args(argv)
    if not args.server_ip.strip():
        parser.error("--server-ip must not be empty")
    print(f"System under test, reporting to control plane {args.server_ip}:")
    print(json.dumps(describe(args.server_ip), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())

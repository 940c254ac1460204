"""Sample hardware-information worker: the Celery application `info_worker`.

Started by the compose file as
    celery -A info_worker worker --queues=info_worker_{worker_ip}
It answers the control plane's questions about this host from the survey file
that `fennrow_cli configure` wrote (mounted at /app/hardware_info).
"""

import json
import os
from pathlib import Path

from celery import Celery

from worker_settings import WORKER_IP, celery_config

app = Celery("info_worker")
celery_config(app)

SYSTEM_INFO = Path("/app/hardware_info/system_info.json")


def _load_system_info():
    try:
        with SYSTEM_INFO.open(encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        return {"error": f"cannot read {SYSTEM_INFO}: {e}"}


@app.task(name="info_worker.get_system_info")
def get_system_info():
    """The host survey, without the hardware token."""
    info = _load_system_info()
    if isinstance(info, dict):
        info.pop("hw_token", None)
    return {"worker_ip": WORKER_IP, "system_info": info}


@app.task(name="info_worker.verify_token")
def verify_token(expected_suffix):
    """Whether the worker's hardware token ends in the given four characters."""
    token = os.environ.get("HW_TOKEN", "")
    return bool(token) and len(str(expected_suffix)) == 4 and token.endswith(str(expected_suffix))

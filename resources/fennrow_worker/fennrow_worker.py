"""Sample benchmark worker: the Celery application `fennrow_worker`.

Started by the compose file as
    celery -A fennrow_worker worker --queues={worker_ip},duvane_{worker_ip}
It takes benchmark tasks from the control plane one at a time. The tasks here
are small stand-ins for the platform's real ones: they show where the staged
data (prompts, chat templates, audio and vision samples) is found and report
what a run would use.
"""

import json
import os
import platform
import time
from pathlib import Path

from celery import Celery

from worker_settings import WORKER_IP, celery_config

app = Celery("fennrow_worker")
celery_config(app)

APP_DIR = Path("/app")
PROMPTS = APP_DIR / "prompts" / "prompt-library.jsonl"
CHAT_TEMPLATES = APP_DIR / "chat_template"
MURMELO = APP_DIR / "murmelo"
KESTRUNE = APP_DIR / "kestrune"
RESULTS = APP_DIR / "results"


@app.task(name="fennrow_worker.ping")
def ping():
    """Answers with the worker's identity; the control plane's liveness probe."""
    return {
        "worker_ip": WORKER_IP,
        "host": platform.node(),
        "gpu_count": int(os.environ.get("GPU_COUNT", "0") or 0),
        "gpu_size": os.environ.get("GPU_SIZE", "0"),
        "time": time.time(),
    }


@app.task(name="fennrow_worker.inventory")
def inventory():
    """Lists the benchmark inputs staged in the worker directory."""
    return {
        "prompt_library": PROMPTS.is_file(),
        "chat_templates": sorted(p.name for p in CHAT_TEMPLATES.glob("*.jinja")),
        "audio_samples": sorted(p.name for p in MURMELO.glob("*.wav")),
        "vision_samples": sorted(p.name for p in KESTRUNE.iterdir()) if KESTRUNE.is_dir() else [],
    }


@app.task(name="fennrow_worker.run_benchmark")
def run_benchmark(run_id, model, prompt_count=10):
    """Sample run: reads the first prompts of the library and records a result file."""
    prompts = []
    if PROMPTS.is_file():
        with PROMPTS.open(encoding="utf-8") as library:
            for line in library:
                if len(prompts) >= prompt_count:
                    break
                line = line.strip()
                if line:
                    prompts.append(json.loads(line))
    result = {
        "run_id": str(run_id),
        "model": str(model),
        "worker_ip": WORKER_IP,
        "prompts_read": len(prompts),
        "finished": time.time(),
    }
    RESULTS.mkdir(parents=True, exist_ok=True)
    safe_id = "".join(c for c in str(run_id) if c.isalnum() or c in "-_") or "run"
    (RESULTS / f"{safe_id}.json").write_text(json.dumps(result, indent=2), encoding="utf-8")
    return result

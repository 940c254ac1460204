"""Settings shared by the worker's Celery applications (sample).

Everything comes from the environment that the compose file sets.
"""

import os

BROKER_URL = os.environ.get("CELERY_BROKER_URL", "redis://localhost:6379/0")
RESULT_BACKEND = os.environ.get("CELERY_RESULT_BACKEND", BROKER_URL)
WORKER_IP = os.environ.get("WORKER_IP", "")


def celery_config(app):
    """Applies the settings both applications share."""
    app.conf.update(
        broker_url=BROKER_URL,
        result_backend=RESULT_BACKEND,
        task_serializer="json",
        result_serializer="json",
        accept_content=["json"],
        task_acks_late=True,
        worker_prefetch_multiplier=1,
        broker_connection_retry_on_startup=True,
    )

# Test K3s manager: stays up in its tmux session until the session ends.
import time

print("test k3s manager running", flush=True)
while True:
    time.sleep(60)

"""A process that loads hal (and with it the heartbeat daemon) and answers
commands, one JSON line each, on standard input:
  diag               the heartbeat diagnostics, with this process's id and clock
  wait_owner SECONDS polls until this process owns the heartbeat or time is up
"""

import json
import os
import sys
import time

from tarvio import hal


def reply(value):
    print(json.dumps(value), flush=True)


reply({"pid": os.getpid()})
for line in sys.stdin:
    command, *args = line.split()
    if command == "diag":
        reply(dict(hal.heartbeat_diagnostics(), pid=os.getpid(), at=time.monotonic()))
    elif command == "wait_owner":
        deadline = time.monotonic() + float(args[0])
        while not hal.heartbeat_diagnostics()["is_owner"] and time.monotonic() < deadline:
            time.sleep(0.002)
        reply({"owner": hal.heartbeat_diagnostics()["is_owner"], "at": time.monotonic()})

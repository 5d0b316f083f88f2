#!/usr/bin/env python3
# A scripted twin for the generation loop's tests: it starts the real twin with the same arguments,
# stands between it and its client on a lockstep port of its own, and lays each run's scripted
# chatter margin and spindle load over the per-line rows the real twin profiles, so that a test
# knows every try's measures exactly. Each program start is one try; the tries are counted in a
# file, since every try runs on a fresh twin (a new process of this script).
#   SCRIPT_TWIN_EXE   the real twin
#   SCRIPT_TWIN_DIR   tries.json: [{"margin": m, "load": l}, ...] (the last one stands for the rest),
#                     and the counter file "count" this script keeps
import json
import os
import socket
import subprocess
import sys
import threading


def next_try(folder):
    path = os.path.join(folder, "count")
    n = 0
    if os.path.exists(path):
        with open(path) as f:
            n = int(f.read().strip() or "0")
    with open(path, "w") as f:
        f.write(str(n + 1))
    return n


def current_try(folder):
    path = os.path.join(folder, "count")
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return max(int(f.read().strip() or "1") - 1, 0)


def scripted(folder, index):
    with open(os.path.join(folder, "tries.json")) as f:
        tries = json.load(f)
    return tries[min(index, len(tries) - 1)]


def lay_over(answer, row_values):
    try:
        a = json.loads(answer)
    except ValueError:
        return answer
    rows = a.get("profile", {}).get("per_line") if isinstance(a, dict) else None
    if not isinstance(rows, list):
        return answer
    for row in rows:
        if isinstance(row, dict):
            cuts = (row.get("removed_mm3") or 0) > 0
            row["margin"] = row_values["margin"] if cuts else 0
            row["load_pct"] = row_values["load"] * 100 if cuts else 0
            row["power_w"] = 0
    return json.dumps(a)


def main():
    folder = os.environ["SCRIPT_TWIN_DIR"]
    real = subprocess.Popen([os.environ["SCRIPT_TWIN_EXE"]] + sys.argv[1:], stdout=subprocess.PIPE, text=True)
    port = 0
    for line in real.stdout:
        if line.startswith("lockstep-port "):
            port = int(line.split()[1])
            break
    threading.Thread(target=lambda: [None for _ in real.stdout], daemon=True).start()
    if not port:
        sys.exit(1)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("lockstep-port %d" % server.getsockname()[1], flush=True)
    client, _ = server.accept()
    twin = socket.create_connection(("127.0.0.1", port))
    from_client = client.makefile("r", encoding="utf-8", newline="\n")
    from_twin = twin.makefile("r", encoding="utf-8", newline="\n")
    for request in from_client:
        try:
            r = json.loads(request)
        except ValueError:
            r = {}
        if r.get("cmd") == "job" and r.get("start"):
            next_try(folder)
        twin.sendall(request.encode("utf-8"))
        answer = from_twin.readline()
        if not answer:
            break
        if r.get("cmd") == "profile":
            answer = lay_over(answer.rstrip("\n"), scripted(folder, current_try(folder))) + "\n"
        client.sendall(answer.encode("utf-8"))
    twin.close()
    client.close()
    real.wait(timeout=30)


if __name__ == "__main__":
    main()

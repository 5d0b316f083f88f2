#!/usr/bin/env python3
# A scripted twin for the generation loop's tests: it starts the real twin with the same arguments,
# stands between it and its client on a lockstep port of its own, and lays each run's scripted
# chatter margin and spindle load over the per-line rows the real twin profiles, so that a test
# knows every try's measures exactly. Each program start is one try; the tries are counted in a
# file, since every try runs on a fresh twin (a new process of this script).
#   SCRIPT_TWIN_EXE   the real twin
#   SCRIPT_TWIN_DIR   tries.json: [{"margin": m, "load": l}, ...] (the last one stands for the rest),
#                     or {"<program name>": [...], ...} with a list of tries per program; a try's
#                     "alarm": n puts "ALARM:n" among the controller's answers of its run. The
#                     script keeps the counter files "count" and "count-<name>" there, and log.jsonl:
#                     the lines sent with the tool offset then, each program start with G54 and the
#                     tool offset then, and each workpiece saved or loaded with its removed volume.
import json
import os
import socket
import subprocess
import sys
import threading


def next_try(folder, name):
    path = os.path.join(folder, "count-" + name if name else "count")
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


def script(folder):
    with open(os.path.join(folder, "tries.json")) as f:
        return json.load(f)


def scripted(tries, index):
    return tries[min(index, len(tries) - 1)] if tries else {"margin": 0, "load": 0}


def log(folder, entry):
    with open(os.path.join(folder, "log.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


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


def with_alarm(answer, code):
    try:
        a = json.loads(answer)
    except ValueError:
        return answer, False
    if not isinstance(a, dict) or not isinstance(a.get("lines"), list):
        return answer, False
    a["lines"].append("ALARM:%d" % code)
    return json.dumps(a), True


def main():
    folder = os.environ["SCRIPT_TWIN_DIR"]
    # The script lays its own margins over the rows, so the real twin's chatter check would be work
    # thrown away: the dynamics are turned off, which leaves the cut itself as it was.
    real = subprocess.Popen([os.environ["SCRIPT_TWIN_EXE"], "--set", "cutting.dynamics.tool_fn_hz=0"] + sys.argv[1:],
                            stdout=subprocess.PIPE, text=True)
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
    values = None          # this process's try, once its program started
    alarm = 0              # an alarm still to be put among the answers
    frame = {}             # the last state's frame
    loaded = None          # a workpiece loaded, its volume still to be read
    for request in from_client:
        try:
            r = json.loads(request)
        except ValueError:
            r = {}
        cmd = r.get("cmd")
        if cmd == "job" and r.get("start"):
            tries = script(folder)
            name = r.get("name", "") if isinstance(tries, dict) else ""
            values = scripted(tries.get(name, []) if name else tries, next_try(folder, name))
            alarm = values.get("alarm", 0)
            log(folder, {"job": r.get("name"), "g54": frame.get("ctl", {}).get("wcs_off"),
                         "tool_offset": frame.get("tool_offset")})
        elif cmd == "line":
            log(folder, {"line": r.get("text"), "tool_offset": frame.get("tool_offset")})
        elif cmd == "stock_load":
            loaded = r.get("file")
        twin.sendall(request.encode("utf-8"))
        answer = from_twin.readline()
        if not answer:
            break
        if cmd == "profile":
            tries = script(folder)
            now = values if values is not None else scripted(tries if isinstance(tries, list) else [], current_try(folder))
            answer = lay_over(answer.rstrip("\n"), now) + "\n"
        elif cmd == "take" and alarm:
            text, put = with_alarm(answer.rstrip("\n"), alarm)
            if put:
                answer, alarm = text + "\n", 0
        elif cmd in ("state", "summary", "stock_save"):
            try:
                a = json.loads(answer)
            except ValueError:
                a = {}
            if cmd == "state" and isinstance(a.get("frame"), dict):
                frame = a["frame"]
            elif cmd == "stock_save":
                log(folder, {"stock_save": r.get("file"), "removed_mm3": a.get("removed_mm3")})
            elif cmd == "summary" and loaded:
                stock = a.get("summary", {}).get("stock", {})
                log(folder, {"stock_load": loaded, "removed_mm3": stock.get("removed_mm3")})
                loaded = None
        client.sendall(answer.encode("utf-8"))
    twin.close()
    client.close()
    real.wait(timeout=30)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A language-model provider of our own on the loopback address, for the chat agent's tests.

It speaks HTTP/1.1 as the providers' chat APIs do: POST {base}/chat/completions (OpenAI style),
POST {base}/messages (Anthropic messages), GET {base}/models, and answers from a script, recording
every request. It never reaches any network.

    fake_provider.py SCRIPT LOG [--tls CERT KEY]

prints "port N" once it listens and serves until it is ended. SCRIPT is a JSON object:

    {"replies": [REPLY, ...],      answered in order; the last one again once they run out
     "by_path": {"/v1/models": REPLY}}   for that path instead, every time

REPLY: {"status": 200, "headers": {...}, "body": <JSON value, or text with "raw": true>,
        "chunked": false (send in chunks of "chunk" bytes), "keep_open": 0 (seconds the connection
        stays open after a Content-Length answer), "delay": 0 (seconds before the answer),
        "stall": 0 (seconds between the header block and the body), "fill": 0 (a body of that many
        bytes of "x", sent in pieces)}.

LOG gets one JSON line per request: {"method", "path", "headers": {lower-case name: value}, "body"}.
"""
import json
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
served = [0]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    want = int(headers.get("content-length", "0") or 0)
    while len(rest) < want:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return {"method": method, "path": path, "headers": headers, "body": rest[:want].decode("utf-8", "replace")}


def pick(script, path):
    by_path = script.get("by_path", {})
    if path in by_path:
        return by_path[path]
    replies = script.get("replies", [])
    with lock:
        n = served[0]
        served[0] += 1
    if not replies:
        return {"status": 404, "body": {"error": {"message": "no reply scripted"}}}
    return replies[min(n, len(replies) - 1)]


def send_reply(conn, reply):
    time.sleep(reply.get("delay", 0))
    status = reply.get("status", 200)
    fill = reply.get("fill", 0)
    if fill:
        body = None
    elif reply.get("raw"):
        body = reply.get("body", "").encode()
    else:
        body = json.dumps(reply.get("body", {})).encode()
    head = "HTTP/1.1 %d Scripted\r\n" % status
    for name, value in reply.get("headers", {}).items():
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Type: application/json\r\n"
    if reply.get("chunked"):
        head += "Transfer-Encoding: chunked\r\n\r\n"
        conn.sendall(head.encode())
        size = reply.get("chunk", 7)
        for at in range(0, len(body), size):
            part = body[at:at + size]
            conn.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
        return
    length = fill if fill else len(body)
    conn.sendall((head + "Content-Length: %d\r\n\r\n" % length).encode())
    time.sleep(reply.get("stall", 0))
    if fill:
        piece = b"x" * (1 << 20)
        left = fill
        while left > 0:
            conn.sendall(piece[:min(left, len(piece))])
            left -= len(piece)
    else:
        conn.sendall(body)
    time.sleep(reply.get("keep_open", 0))


def serve(conn, script, log_path, tls):
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        conn.settimeout(60)
        request = read_request(conn)
        if request is None:
            return
        with lock:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(request) + "\n")
        send_reply(conn, pick(script, request["path"]))
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    script_path, log_path = sys.argv[1], sys.argv[2]
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    tls = None
    if len(sys.argv) > 5 and sys.argv[3] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[4], sys.argv[5])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    # Ends by itself when the test forgot it.
    listener.settimeout(600)
    while True:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            return
        threading.Thread(target=serve, args=(conn, script, log_path, tls), daemon=True).start()


if __name__ == "__main__":
    main()

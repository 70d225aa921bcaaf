#!/usr/bin/python3
"""A child server behind a loopback proxy, for the terminal UI's reconnect test.

Run as the terminal UI's server program (Y_LORN_BIN) with the arguments it
gives `brelm serve`; BRELM_REAL_BIN names the real executable. The real
server keeps this process's standard input (the shutdown line and the
lifetime reach it unchanged) and standard error; its ready line comes out
with the proxy's port in place of its own, so every connection of the
client passes through here.

SIGUSR1 drops every open connection and turns new ones away (accepted and
closed at once) until SIGUSR2. The process ends with the server's status.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading

lock = threading.Lock()
open_sockets = set()
refusing = False


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_connection(client, port):
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        client.close()
        return
    with lock:
        open_sockets.update((client, upstream))
    a = threading.Thread(target=pump, args=(client, upstream), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    with lock:
        open_sockets.difference_update((client, upstream))
    client.close()
    upstream.close()


def accept_loop(listener, port):
    while True:
        client, _ = listener.accept()
        with lock:
            turned_away = refusing
        if turned_away:
            client.close()
            continue
        threading.Thread(target=serve_connection, args=(client, port), daemon=True).start()


def drop_all(_signum, _frame):
    global refusing
    with lock:
        refusing = True
        victims = list(open_sockets)
    for s in victims:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def accept_again(_signum, _frame):
    global refusing
    with lock:
        refusing = False


def main():
    signal.signal(signal.SIGUSR1, drop_all)
    signal.signal(signal.SIGUSR2, accept_again)
    server = subprocess.Popen([os.environ["BRELM_REAL_BIN"]] + sys.argv[1:], stdout=subprocess.PIPE)
    ready = json.loads(server.stdout.readline())
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    proxy_port = listener.getsockname()[1]
    threading.Thread(target=accept_loop, args=(listener, ready["port"]), daemon=True).start()
    ready["url"] = ready["url"].replace(":%d/" % ready["port"], ":%d/" % proxy_port)
    ready["port"] = proxy_port
    sys.stdout.write(json.dumps(ready, separators=(",", ":")) + "\n")
    sys.stdout.flush()
    for line in server.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
    sys.exit(server.wait())


main()

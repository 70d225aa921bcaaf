#!/usr/bin/env python3
"""An embedding host of `brelm stdio`, driven by a script; standard library only.

    host.py SCRIPT.json OUT.json

SCRIPT: {"argv": [...], "env": {"NAME": "value"}, "stdout_pipe": bytes,
"stdin_nonblocking": true, "steps": [...]}. The child runs with exactly
`env`, stdin and stdout piped, stderr into a file. "stdout_pipe" (optional)
sets the size of the stdout pipe (4096 at least): a host that pauses
reading then leaves no more than that in the kernel for the child to write
into. "stdin_nonblocking" (optional) hands the child a stdin in
non-blocking mode, as some hosts' runtimes leave it. Steps, in order:

  {"send": "text"}                 raw text, "${name}" replaced by a variable
  {"send": {...}}                  one compact JSON frame and a line feed
  {"send_bytes": [part, ...]}      parts: "hex" or {"repeat": "a", "count": n}
  {"reply": id, "as": "name", "capture": {"var": ["path", ...]}}
                                   takes the reply to `id`; keeps it, or
                                   values by path
  {"wait": {subset}, "as": ..., "capture": ...}
                                   takes the first frame holding `subset`
                                   (objects matched key by key, other values
                                   by equality)
                                   (frames a step passes over stay for the
                                   later steps)
  {"read_file": path, "as": "name"}  its text ("" when there is no file)
  {"write_file": path, "text": "..."}  replaces the file's text
  {"wait_stderr": "text"}          waits until the child's stderr holds `text`
  {"wait_file": path, "contains": "text"}
                                   waits until the file holds the text
  {"wait_process": "text"}         waits until a process's command line
                                   holds `text` (an argument of its own)
  {"memory": "name"}               the child's resident set and its peak so
                                   far, in KiB: {"rss": n, "peak": n}
  {"pause_reading": true}          stops reading stdout (its pipe fills)
  {"resume_reading": true}
  {"throttle_reading": {"bytes": n, "every": seconds}}
                                   reads at most n bytes at a time, one read
                                   every so often: a host that reads, slowly
  {"unthrottle_reading": true}
  {"close": true}                  closes the child's stdin (after what was sent)
  {"close_stdout": true}           closes our end of the child's stdout (also
                                   while reading is paused): its next write
                                   fails
  {"sleep": seconds}               lets the child run on (never what a result
                                   depends on)
  {"signal": "TERM"}
  {"await_exit": "name"}           waits for the child's end without reading
                                   (a paused host stays paused); keeps the
                                   seconds it took
  {"exit": true}                   waits for the child's end, reading all

OUT: {"lines": [every stdout line, in order], "vars": {...}, "status": n
(-signal when a signal ended it), "stderr": "...", "error": "..." (a step
that failed: a wait past the bound, or stdout ending first)}.
"""

import fcntl
import json
import os
import queue
import select
import signal
import subprocess
import sys
import threading
import time

BOUND = 60.0  # seconds: only keeps a broken build from hanging the suite


class Host:
    def __init__(self, script, err_path):
        self.err_path = err_path
        self.err = open(err_path, "wb")
        read_end, write_end = os.pipe()
        if "stdout_pipe" in script:
            fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, script["stdout_pipe"])
        self.stdout = os.fdopen(read_end, "rb", buffering=0)
        stdin = subprocess.PIPE
        if script.get("stdin_nonblocking"):
            # The flag belongs to the pipe's read end, which the child shares.
            in_read, in_write = os.pipe()
            os.set_blocking(in_read, False)
            stdin = in_read
        self.child = subprocess.Popen(
            script["argv"], stdin=stdin, stdout=write_end,
            stderr=self.err, env=script.get("env", {}), bufsize=0)
        os.close(write_end)
        if stdin != subprocess.PIPE:
            os.close(in_read)
            self.child.stdin = os.fdopen(in_write, "wb", buffering=0)
        self.lines = []
        self.frames = queue.Queue()
        self.reading = threading.Event()
        self.reading.set()
        self.throttle = None  # (bytes, seconds) while reading slowly
        self.closing = threading.Event()
        self.vars = {}
        self.pending = []  # frames read but not yet taken by a step
        # Writes go through a thread of their own, so that a child that stops
        # reading its stdin never stops the steps.
        self.writes = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _write(self):
        while True:
            data = self.writes.get()
            try:
                if data is None:
                    self.child.stdin.close()
                    return
                self.child.stdin.write(data)
                self.child.stdin.flush()
            except OSError:
                return

    def _line(self, line):
        text = line.decode("utf-8", "replace")
        self.lines.append(text)
        self.frames.put(text)

    def _read(self):
        # Reads in short waits, so that close_stdout is never held up by a
        # read in progress (a pipe stays open while one blocks on it).
        fd = self.stdout.fileno()
        pending = b""
        while True:
            self.reading.wait()
            if self.closing.is_set():
                self.stdout.close()
                self.frames.put(None)
                return
            if not select.select([fd], [], [], 0.05)[0]:
                continue
            throttle = self.throttle
            if throttle:
                time.sleep(throttle[1])
            chunk = os.read(fd, throttle[0] if throttle else 65536)
            if not chunk:
                if pending:
                    self._line(pending)
                self.frames.put(None)
                return
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            for line in lines:
                self._line(line)

    def _take(self, want, what):
        """The first frame, read before or now, that `want` accepts; frames
        passed over stay for later steps."""
        for i, frame in enumerate(self.pending):
            if want(frame):
                return self.pending.pop(i)
        while True:
            try:
                text = self.frames.get(timeout=BOUND)
            except queue.Empty:
                raise RuntimeError("no frame within the bound while waiting for " + what)
            if text is None:
                self.frames.put(None)
                raise RuntimeError("stdout ended while waiting for " + what)
            try:
                frame = json.loads(text)
            except ValueError:
                raise RuntimeError("not a JSON line: " + text[:200])
            if want(frame):
                return frame
            self.pending.append(frame)

    def keep(self, step, frame):
        if "as" in step:
            self.vars[step["as"]] = frame
        for name, path in step.get("capture", {}).items():
            value = frame
            for key in path:
                value = value[key]
            self.vars[name] = value

    def subst(self, text):
        for name, value in self.vars.items():
            if not isinstance(value, str):
                # "${n}" in a JSON text stands for the value itself.
                text = text.replace('"${' + name + '}"', json.dumps(value))
            text = text.replace("${" + name + "}", value if isinstance(value, str) else json.dumps(value))
        return text

    def write(self, data):
        self.writes.put(data)

    def run(self, step):
        if "send" in step:
            body = step["send"]
            if isinstance(body, str):
                self.write(self.subst(body).encode("utf-8"))
            else:
                text = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
                self.write((self.subst(text) + "\n").encode("utf-8"))
        elif "send_bytes" in step:
            data = b""
            for part in step["send_bytes"]:
                if isinstance(part, str):
                    data += bytes.fromhex(part)
                else:
                    data += part["repeat"].encode("ascii") * part["count"]
            self.write(data)
        elif "reply" in step:
            want = step["reply"]
            frame = self._take(lambda f: isinstance(f, dict) and "method" not in f and f.get("id") == want,
                               "the reply to " + json.dumps(want))
            self.keep(step, frame)
        elif "wait" in step:
            frame = self._take(lambda f: matches(f, step["wait"]), json.dumps(step["wait"]))
            self.keep(step, frame)
        elif "read_file" in step:
            try:
                with open(step["read_file"], encoding="utf-8") as f:
                    self.vars[step["as"]] = f.read()
            except FileNotFoundError:
                self.vars[step["as"]] = ""
        elif "write_file" in step:
            with open(step["write_file"], "w", encoding="utf-8") as f:
                f.write(step["text"])
        elif "wait_stderr" in step:
            wait_for_text(self.err_path, step["wait_stderr"], "stderr")
        elif "wait_file" in step:
            wait_for_text(step["wait_file"], step["contains"], "the file")
        elif "wait_process" in step:
            wait_for_process(step["wait_process"])
        elif "memory" in step:
            fields = {}
            with open("/proc/%d/status" % self.child.pid, encoding="ascii") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    fields[name] = value.split()[0] if value.split() else "0"
            self.vars[step["memory"]] = {"rss": int(fields["VmRSS"]), "peak": int(fields["VmHWM"])}
        elif "pause_reading" in step:
            self.reading.clear()
        elif "resume_reading" in step:
            self.reading.set()
        elif "throttle_reading" in step:
            self.throttle = (step["throttle_reading"]["bytes"], step["throttle_reading"]["every"])
        elif "unthrottle_reading" in step:
            self.throttle = None
        elif "close" in step:
            self.writes.put(None)
        elif "close_stdout" in step:
            self.closing.set()
            self.reading.set()  # a paused reader wakes to close, not to read
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "signal" in step:
            self.child.send_signal(getattr(signal, "SIG" + step["signal"]))
        elif "await_exit" in step:
            start = time.monotonic()
            self.child.wait(timeout=BOUND)
            self.vars[step["await_exit"]] = time.monotonic() - start
        elif "exit" in step:
            self.reading.set()
            self.throttle = None
            self.child.wait(timeout=BOUND)
        else:
            raise RuntimeError("unknown step: " + json.dumps(step))

    def finish(self):
        self.reading.set()
        self.throttle = None
        try:
            self.child.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        # What the reader still had in flight.
        deadline = BOUND
        while True:
            try:
                if self.frames.get(timeout=deadline) is None:
                    break
            except queue.Empty:
                break
        self.err.close()
        return self.child.returncode


def wait_for_text(path, text, what):
    """Waits until the file at `path` holds `text` (a missing file holds nothing)."""
    deadline = time.monotonic() + BOUND
    while True:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(what + " never held " + json.dumps(text))
        time.sleep(0.02)


def wait_for_process(text):
    """Waits until some process has `text` as one of its arguments."""
    deadline = time.monotonic() + BOUND
    while True:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if text.encode("utf-8") in args:
                return
        if time.monotonic() > deadline:
            raise RuntimeError("no process ever ran with " + json.dumps(text))
        time.sleep(0.02)


def matches(value, subset):
    if isinstance(subset, dict):
        if not isinstance(value, dict):
            return False
        return all(k in value and matches(value[k], v) for k, v in subset.items())
    return value == subset


def main():
    script_path, out_path = sys.argv[1], sys.argv[2]
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    err_path = out_path + ".stderr"
    host = Host(script, err_path)
    error = ""
    try:
        for step in script["steps"]:
            host.run(step)
    except Exception as e:  # reported to the test, which fails on it
        error = "%s: %s" % (type(e).__name__, e)
        if host.child.poll() is None:
            host.child.kill()
    status = host.finish()
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    out = {"lines": host.lines, "vars": host.vars, "status": status, "stderr": stderr, "error": error}
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()

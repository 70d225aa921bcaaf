"""POST /api/rpc as a plain client sees it: Python's http.client (standard
library only) against a running `brelm serve` on loopback.

Started by rpc_http_client_test.cc, which runs the server in a scripted
home and passes its address and session cookie in RPC_BASE_HOST,
RPC_BASE_PORT and RPC_COOKIE. The replies are checked byte for byte; the
round trip creates a session, prompts it (the scripted provider answers
"pong") and finds the finished turn in session/list.
"""

import http.client
import json
import os
import time
import unittest

HOST = os.environ.get("RPC_BASE_HOST", "")
PORT = int(os.environ.get("RPC_BASE_PORT", "0"))
COOKIE = os.environ.get("RPC_COOKIE", "")
MAX_BODY = 10485760
HANG = 60  # seconds: only a hung server trips this

UNKNOWN = '{"ok":false,"error":{"code":"gateway/bad-request","message":"unknown endpoint: %s"}}'
SHAPE = "Failed to deserialize the JSON body into the target type: "


def post(body, content_type="application/json"):
    """One request on a fresh connection: (status, content type, body text)."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=HANG)
    try:
        data = body.encode() if isinstance(body, str) else body
        conn.request("POST", "/api/rpc", body=data, headers={"Content-Type": content_type, "Cookie": COOKIE})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read().decode()
    finally:
        conn.close()


def call(endpoint, args):
    status, _, text = post(json.dumps({"endpoint": endpoint, "args": args}))
    assert status == 200, (endpoint, status, text)
    return json.loads(text)


def value(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


class Envelope(unittest.TestCase):
    def test_statuses_and_replies(self):
        # (name, body, content type, status, exact reply or a prefix ending in "*")
        cases = [
            ("text/plain", '{"endpoint":"nope"}', "text/plain", 415,
             "Expected request with `Content-Type: application/json`"),
            ("not json", '{"endpoint":', "application/json", 400, "Failed to parse the request body as JSON: *"),
            ("missing endpoint", '{"args":{}}', "application/json", 422, SHAPE + "missing field `endpoint`*"),
            ("repeated endpoint", '{"endpoint":"a","endpoint":"b"}', "application/json", 422,
             SHAPE + "duplicate field `endpoint`*"),
            ("empty array", "[]", "application/json", 422, SHAPE + "missing field `endpoint`*"),
            ("array of one", '["nope"]', "application/json", 200, UNKNOWN % "nope"),
            ("array of two", '["nope",null]', "application/json", 200, UNKNOWN % "nope"),
            ("array of three", '["nope",{},"r-1"]', "application/json", 200, UNKNOWN % "nope"),
            ("case change", '{"endpoint":"Session/list"}', "application/json", 200, UNKNOWN % "Session/list"),
            ("empty name", '{"endpoint":""}', "application/json", 200, UNKNOWN % ""),
            ("stream only", '{"endpoint":"session/follow","args":{}}', "application/json", 200,
             UNKNOWN % "session/follow"),
            ("suffix json", '{"endpoint":"nope"}', "application/vnd.api+json", 200, UNKNOWN % "nope"),
        ]
        for name, body, content_type, want_status, want in cases:
            with self.subTest(name):
                status, got_type, text = post(body, content_type)
                self.assertEqual(status, want_status, text)
                if want.endswith("*"):
                    self.assertTrue(text.startswith(want[:-1]), text)
                else:
                    self.assertEqual(text, want)
                if status == 200:
                    self.assertEqual(got_type, "application/json")

    def test_body_of_the_limit_is_read(self):
        # One byte more is refused before the body is read, which this
        # client cannot watch without failing its send: curl's test does.
        head = '{"endpoint":"nope","pad":"'
        at_limit = head + "x" * (MAX_BODY - len(head) - 2) + '"}'
        self.assertEqual(post(at_limit)[0::2], (200, UNKNOWN % "nope"))

    def test_repeated_key_in_args_is_refused(self):
        body = '{"endpoint":"session/create","args":{"session_id":"py-first","session_id":"py-second"}}'
        status, _, text = post(body)
        self.assertEqual(status, 422)
        self.assertTrue(text.startswith(
            "Failed to deserialize the JSON body into the target type: duplicate field `session_id`"), text)


class RoundTrip(unittest.TestCase):
    def test_create_prompt_list(self):
        sid = value(call("session/create", {"session_id": "py-round-trip"}))["session_id"]
        self.assertEqual(sid, "py-round-trip")
        prompt = {"session_id": sid, "request_id": "py-r1", "mode": "queue",
                  "content": [{"type": "text", "text": "ping from python"}]}
        self.assertEqual(value(call("session/prompt", prompt)), {"accepted": True, "request_id": "py-r1"})
        deadline = time.monotonic() + HANG
        item = None
        while time.monotonic() < deadline:
            items = value(call("session/list", {}))["items"]
            item = next((i for i in items if i["session_id"] == sid), None)
            if item is not None and not item["running"] and "last_turn_end" in item:
                break
            time.sleep(0.02)
        self.assertIsNotNone(item)
        self.assertFalse(item["running"], item)
        self.assertIn("last_turn_end", item)
        self.assertFalse(item["blank"], item)
        # The same prompt again is the same receipt, not a second turn.
        self.assertEqual(value(call("session/prompt", prompt)), {"accepted": True, "request_id": "py-r1"})
        found = value(call("session/search", {"query": "py-round", "limit": 5}))
        self.assertEqual([i["session_id"] for i in found["items"]], [sid])
        self.assertFalse(found["has_more"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

// Many npm `ws` followers of one session on /api/mux, for the multiplexer's
// stress test. Args: URL SESSION_ID COUNT DROP_EARLY DROP_MID.
// The first DROP_EARLY clients drop their TCP connection right after asking
// to follow (while the snapshot is on its way), the next DROP_MID after the
// third live event; the rest read until the turn's end. Prints "ready" once
// every client that stays has its snapshot, then one JSON line: how many
// clients saw the turn end and, per digest of the live events they saw
// (seq, type and data; not the time), how many saw exactly those.
const WebSocket = require("ws");
const crypto = require("crypto");

const [url, session, count, dropEarly, dropMid] = [
  process.argv[2], process.argv[3], Number(process.argv[4]), Number(process.argv[5]), Number(process.argv[6]),
];
const staying = count - dropEarly;
let snapshots = 0;
let finished = 0;
const digests = {};
const sockets = [];

let reported = false;

function settle() {
  if (reported || finished < count - dropEarly - dropMid) return;
  reported = true;
  console.log(JSON.stringify({ done: finished, digests }));
  let open = sockets.filter((ws) => ws.readyState !== WebSocket.CLOSED).length;
  if (open === 0) process.exit(0);
  for (const ws of sockets) {
    ws.on("close", () => { if (--open === 0) process.exit(0); });
    ws.close();
  }
}

for (let i = 0; i < count; i++) {
  const ws = new WebSocket(url);
  sockets.push(ws);
  const early = i < dropEarly;
  const mid = !early && i < dropEarly + dropMid;
  const events = [];
  let snapshot = false;
  // Frames that came in the same read as the one a client drops at are
  // still handed out after terminate(): a dropped client reads no more.
  let dropped = false;
  ws.on("error", (e) => { if (!early && !mid) { console.log(`error ${e.message}`); process.exit(1); } });
  ws.on("open", () => {
    ws.send(JSON.stringify({ endpoint: "session/follow", args: { address: session }, stream_id: 1 }));
    if (early) ws.terminate();
  });
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === "snapshot") {
      if (!snapshot && ++snapshots === staying) console.log("ready");
      snapshot = true;
      return;
    }
    if (dropped || frame.type !== "event" || !snapshot) return;
    const e = frame.event;
    events.push(JSON.stringify([e.seq, e.type, e.data]));
    if (mid && events.length === 3) {
      dropped = true;
      ws.terminate();
      return;
    }
    if (e.type === "turn-end") {
      const digest = crypto.createHash("sha256").update(events.join("\n")).digest("hex").slice(0, 16);
      digests[digest] = (digests[digest] || 0) + 1;
      finished++;
      settle();
    }
  });
}

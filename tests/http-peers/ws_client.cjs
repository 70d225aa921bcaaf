// npm `ws` as a client of /api/mux: prints "open", then "closed CODE" when
// the server closes. Args: URL.
const WebSocket = require("ws");
const ws = new WebSocket(process.argv[2]);
ws.on("open", () => console.log("open"));
ws.on("unexpected-response", (_req, res) => { console.log(`refused ${res.statusCode}`); process.exit(0); });
ws.on("close", (code) => { console.log(`closed ${code}`); process.exit(0); });
ws.on("error", (e) => { console.log(`error ${e.message}`); process.exit(1); });

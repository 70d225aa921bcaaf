// The GUI fixture's script: proves it ran and opens the multiplexer from
// its own origin, where the session cookie counts.
window.guiLoaded = true;
window.wsState = "connecting";
const ws = new WebSocket("ws://" + location.host + "/api/mux");
ws.onopen = () => { window.wsState = "open"; };
ws.onclose = (e) => { if (window.wsState !== "open") window.wsState = "closed " + e.code; };

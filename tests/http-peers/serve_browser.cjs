// Debian's chromium against a running `brelm serve` or `web`, one scene per
// run; prints one JSON object of what the browser saw.
//
//   serve_browser.cjs page LAUNCH_URL        the page a user opens
//   serve_browser.cjs frame BASE TOKEN       another local site frames the GUI
//   serve_browser.cjs follow BASE SESSION    another local site follows a session
//
// Pages of the other site come from a node server of this script on another
// loopback port (see foreign_site.cjs).
const puppeteer = require("puppeteer-core");
const { serveForeignSite } = require("./foreign_site.cjs");

const BOUND = 30000;  // ms: only a broken build runs into it

// Opens the multiplexer from the page it runs in and follows `session`:
// "open" and the frames once the first frame came, or "refused CODE".
function followFromPage(base, session) {
  return new Promise((resolve) => {
    const seen = [];
    const ws = new WebSocket(base.replace("http://", "ws://") + "/api/mux");
    ws.onopen = () => {
      ws.send(JSON.stringify({ endpoint: "session/follow", args: { address: session }, stream_id: 1 }));
    };
    ws.onmessage = (e) => {
      seen.push(String(e.data));
      resolve({ state: "open", frames: seen });
      ws.close();
    };
    ws.onclose = (e) => resolve({ state: "refused " + e.code, frames: seen });
  });
}

async function page(browser, [launch]) {
  const tab = await browser.newPage();
  const errors = [];
  tab.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  const response = await tab.goto(launch, { waitUntil: "load" });
  return {
    status: response.status(),
    url: tab.url(),
    csp: response.headers()["content-security-policy"] || null,
    title: await tab.title(),
    text: await tab.evaluate(() => document.body.innerText),
    console_errors: errors,
  };
}

async function frame(browser, [base, token]) {
  const out = {};
  // Logged in: the browser holds the session cookie, which it also sends
  // with a frame that another page of the same site asks for.
  const own = await browser.newPage();
  await own.goto(`${base}/?token=${token}`, { waitUntil: "load" });
  await own.goto(`${base}/index.html`, { waitUntil: "load" });
  out.own_tab_gui = await own.evaluate(() => window.guiLoaded === true);

  const site = await serveForeignSite({
    "/frame.html": `<!DOCTYPE html><html><body>` +
      `<iframe src="${base}/index.html"></iframe><iframe src="${base}/"></iframe>` +
      `<iframe src="${base}/settings/profile"></iframe></body></html>`,
  });
  try {
    const tab = await browser.newPage();
    const messages = [];
    tab.on("console", (m) => messages.push(m.text()));
    await tab.goto(`${site.base}/frame.html`, { waitUntil: "load" });
    out.framed = [];
    for (const f of tab.frames()) {
      if (f === tab.mainFrame()) continue;
      const gui = await f.evaluate(() => window.guiLoaded === true).catch(() => false);
      out.framed.push({ url: f.url(), gui });
    }
    out.refusals = messages.filter((m) => m.includes("frame-ancestors")).length;
  } finally {
    site.close();
  }
  return out;
}

async function follow(browser, [base, session]) {
  const out = {};
  // The server's own page may follow (without credentials it is all that
  // is asked)...
  const own = await browser.newPage();
  await own.goto(`${base}/`, { waitUntil: "load" });
  out.own = await own.evaluate(followFromPage, base, session);

  // ...a page of another local site may not, nor store a file.
  const site = await serveForeignSite({
    "/follow.html": `<!DOCTYPE html><html><body><script>
      const follow = ${followFromPage.toString()};
      follow(${JSON.stringify(base)}, ${JSON.stringify(session)}).then((r) => { window.followed = r; });
      fetch(${JSON.stringify(base)} + "/api/session/upload-file-binary?session_id=stolen", {
        method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: "pwned",
      }).then(() => { window.uploaded = "sent"; }, () => { window.uploaded = "failed"; });
      </script></body></html>`,
  });
  try {
    const tab = await browser.newPage();
    const uploads = [];
    tab.on("response", (r) => { if (r.url().includes("upload-file-binary")) uploads.push(r.status()); });
    await tab.goto(`${site.base}/follow.html`, { waitUntil: "load" });
    await tab.waitForFunction(() => window.followed !== undefined && window.uploaded !== undefined,
                              { timeout: BOUND });
    out.foreign = await tab.evaluate(() => window.followed);
    out.foreign_upload = uploads.length > 0 ? uploads[0] : null;
  } finally {
    site.close();
  }
  return out;
}

async function main() {
  const [scene, ...args] = process.argv.slice(2);
  const scenes = { page, frame, follow };
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--no-proxy-server", "--disable-gpu"],
  });
  try {
    console.log(JSON.stringify(await scenes[scene](browser, args)));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});

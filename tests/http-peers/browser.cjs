// Drives Debian's chromium through the server's browser flow and prints one
// JSON object of what it saw. Args: victim base URL, launch token. The
// foreign page (evil/evil.html) comes from a site of its own on another
// loopback port.
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");
const { serveForeignSite } = require("./foreign_site.cjs");

async function main() {
  const [victim, token] = process.argv.slice(2);
  const out = {};
  const foreign = await serveForeignSite({
    "/evil.html": fs.readFileSync(path.join(__dirname, "evil", "evil.html")),
  });
  const evilBase = foreign.base;
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--no-proxy-server", "--disable-gpu"],
  });
  try {
    const page = await browser.newPage();
    const seen = [];
    page.on("response", (r) => seen.push({ url: r.url(), status: r.status(), headers: r.headers() }));

    await page.goto(`${victim}/?token=${token}`, { waitUntil: "load" });
    const launch = seen.find((r) => r.url.includes("?token="));
    out.launch_status = launch ? launch.status : null;
    out.launch_cookie = launch ? launch.headers["set-cookie"] : null;
    const index = seen.find((r) => r.url === `${victim}/`);
    out.index_status = index ? index.status : null;
    out.index_csp = index ? index.headers["content-security-policy"] : null;
    out.gui_loaded = await page.evaluate(() => window.guiLoaded === true);
    out.style_applied = await page.evaluate(
      () => getComputedStyle(document.getElementById("root")).color);
    const cookies = await page.cookies();
    const session = cookies.find((c) => c.name === "ylorn_session");
    out.cookie_http_only = session ? session.httpOnly : null;
    out.cookie_same_site = session ? session.sameSite : null;
    await page.waitForFunction(() => window.wsState !== "connecting", { timeout: 30000 });
    out.same_origin_ws = await page.evaluate(() => window.wsState);

    await page.goto(`${victim}/settings/profile`, { waitUntil: "load" });
    out.spa_route_loaded = await page.evaluate(() => window.guiLoaded === true);

    const evil = await browser.newPage();
    const evilSeen = [];
    evil.on("response", (r) => evilSeen.push({ url: r.url(), status: r.status() }));
    await evil.goto(`${evilBase}/evil.html?victim=${encodeURIComponent(victim)}`, { waitUntil: "load" });
    await evil.waitForFunction(() => window.done.upload !== null && window.done.ws !== null,
                               { timeout: 30000 });
    const upload = evilSeen.find((r) => r.url.includes("upload-file-binary"));
    out.cross_upload_status = upload ? upload.status : null;
    out.cross_ws = await evil.evaluate(() => window.done.ws);
  } finally {
    await browser.close();
    foreign.close();
  }
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});

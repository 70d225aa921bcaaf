// Pages of another local site: a plain node server on another loopback port,
// as a dev server of some other project would be. Same site as a server on
// 127.0.0.1 (the browser sends its SameSite=Strict cookie along), another
// origin.
const http = require("http");

// Serves `pages` ({"/path": html}) until `close()`; resolves to its base URL.
function serveForeignSite(pages) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const body = pages[req.url.split("?")[0]];
      if (body === undefined) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(body);
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      resolve({ base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

module.exports = { serveForeignSite };

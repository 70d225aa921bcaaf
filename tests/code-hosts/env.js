#!/usr/bin/env node
// A scripted host that first writes its environment and working directory
// to stderr, as one JSON line.
require('./lib').main({
  onStart: () => process.stderr.write(JSON.stringify({ env: process.env, cwd: process.cwd() }) + '\n'),
});

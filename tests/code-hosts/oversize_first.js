#!/usr/bin/env node
// Answers hello with a length prefix beyond the frame cap.
const fs = require('fs');
require('./lib').main({
  onHello: () => {
    const p = Buffer.alloc(4);
    p.writeUInt32BE(8388609, 0);
    fs.writeSync(1, p);
  },
});

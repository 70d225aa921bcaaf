#!/usr/bin/env node
// Writes 10000 bytes to stderr (the last 4096 of them distinct) and exits.
const fs = require('fs');
fs.writeSync(2, 'a'.repeat(10000 - 4096) + 'b'.repeat(4095) + 'z');
process.exit(0);

#!/usr/bin/env node
// Writes only white space to stderr and exits.
require('fs').writeSync(2, ' \n\t \n');
process.exit(0);

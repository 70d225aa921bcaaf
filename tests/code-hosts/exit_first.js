#!/usr/bin/env node
// Exits on hello without a word.
require('./lib').main({ onHello: () => process.exit(0) });

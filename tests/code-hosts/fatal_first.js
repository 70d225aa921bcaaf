#!/usr/bin/env node
// Gives up before it is ready.
const lib = require('./lib');
lib.main({ onHello: () => lib.send({ type: 'fatal', reason: 'no engine' }) });

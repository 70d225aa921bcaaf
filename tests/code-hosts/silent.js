#!/usr/bin/env node
// Reads hello and never answers.
require('./lib').main({ onHello: () => {} });

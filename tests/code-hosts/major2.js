#!/usr/bin/env node
// Answers with a protocol major brelm does not speak.
require('./lib').main({ ready: { proto_version: { major: 2, minor: 0 } } });

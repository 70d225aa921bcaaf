#!/usr/bin/env node
// Answers with a newer minor version of the protocol.
require('./lib').main({ ready: { proto_version: { major: 1, minor: 7 } } });

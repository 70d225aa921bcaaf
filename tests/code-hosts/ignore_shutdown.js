#!/usr/bin/env node
// A scripted host that does not exit when asked to.
require('./lib').main({ ignoreShutdown: true });

#!/usr/bin/env node
// Answers hello with a tool call.
const lib = require('./lib');
lib.main({
  onHello: () => lib.send({ type: 'tool_call', cell_id: 'c', call_id: 0, tool: 't', args: {} }),
});

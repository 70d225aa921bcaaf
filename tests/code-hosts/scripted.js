#!/usr/bin/env node
// A well-behaved host whose cells do what their code (a JSON list of
// actions, lib.js) says.
require('./lib').main();

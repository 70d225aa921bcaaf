#!/usr/bin/env node
// A host whose cells run with all of Node (require included), as cell code
// would after escaping the engine. A cell's result is its returned value;
// a thrown error ends it with runtime_error.
const lib = require('./lib');
lib.main({
  onExecute: (m) => {
    const done = (outcome) => lib.send({ type: 'done', cell_id: m.cell_id, output_count: 0, outcome });
    const body = new Function('require', 'return (async () => {' + m.code + '})();');
    body(require).then(
      (value) => done({ status: 'ok', value: value === undefined ? null : value }),
      (e) => done({ status: 'err', kind: 'runtime_error', message: String((e && e.message) || e) }),
    );
  },
});

// Fault hosts for brelm's code runtime tests: small stand-ins for
// brelm-code-host that speak its frames (a 4-byte big-endian length, then
// one JSON object) and misbehave on purpose. Each host file calls main()
// with what it does differently.
//
// The default host answers hello with a proper ready and runs every cell
// as a script: the cell's `code` is a JSON array of actions, done in order.
//   {"send": obj}          send obj as a frame; in it "$cell" is the cell's
//                          wire id, "$last" the last tool_result outcome
//                          for the cell, "$terminates" the number of
//                          terminates the cell got
//   {"prefix": n}          write only a length prefix announcing n bytes
//   {"stderr": text}       write text to stderr
//   {"exit": code}         exit
//   {"close_stdout": 1}    close stdout and live on
//   {"close_stdin": 1}     close stdin and live on
//   {"pause_stdin": 1}     stop reading stdin
//   {"wait": "terminate"}  wait for the cell's next terminate
//   {"wait": "result"}     wait for the cell's next tool_result
// A cell whose actions run out stays running.
'use strict';

const fs = require('fs');

function frame(obj) {
  const body = Buffer.from(JSON.stringify(obj), 'utf8');
  const out = Buffer.alloc(4 + body.length);
  out.writeUInt32BE(body.length, 0);
  body.copy(out, 4);
  return out;
}

function send(obj) {
  fs.writeSync(1, frame(obj));
}

function ready(over) {
  const r = {
    type: 'ready',
    proto_version: { major: 1, minor: 0 },
    engine: { name: 'fault', version: '1' },
    caps: {
      max_concurrent_cells: 16,
      output_kinds: ['text'],
      ceilings: { heap_bytes: 1 << 30, cpu_ms: 600000, max_value_bytes: 4 << 20, max_output_bytes: 4 << 20 },
    },
  };
  return Object.assign(r, over || {});
}

function substitute(v, cell) {
  if (v === '$cell') return cell.id;
  if (v === '$last') return cell.last;
  if (v === '$terminates') return cell.terminates;
  if (Array.isArray(v)) return v.map((e) => substitute(e, cell));
  if (v !== null && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = substitute(v[k], cell);
    return o;
  }
  return v;
}

async function runScript(cell, actions) {
  for (const a of actions) {
    if ('send' in a) send(substitute(a.send, cell));
    else if ('prefix' in a) {
      const p = Buffer.alloc(4);
      p.writeUInt32BE(a.prefix, 0);
      fs.writeSync(1, p);
    } else if ('stderr' in a) fs.writeSync(2, a.stderr);
    else if ('exit' in a) process.exit(a.exit);
    else if ('close_stdout' in a) fs.closeSync(1);
    else if ('close_stdin' in a) {
      process.stdin.destroy(); // releases the stream, not the descriptor
      fs.closeSync(0);
    }
    else if ('pause_stdin' in a) process.stdin.pause();
    else if ('wait' in a) await new Promise((resolve) => cell.waiters.push({ type: a.wait, resolve }));
  }
}

function main(opts) {
  opts = opts || {};
  setInterval(() => {}, 1 << 30); // live until told otherwise
  if (opts.onStart) opts.onStart();
  const cells = new Map();
  let buf = Buffer.alloc(0);
  let helloSeen = false;

  function deliver(cellId, type, outcome) {
    const cell = cells.get(cellId);
    if (!cell) return;
    if (type === 'result') cell.last = outcome;
    if (type === 'terminate') cell.terminates++;
    const i = cell.waiters.findIndex((w) => w.type === type);
    if (i >= 0) cell.waiters.splice(i, 1)[0].resolve();
  }

  function onMessage(m) {
    if (!helloSeen) {
      helloSeen = true;
      if (opts.onHello) return opts.onHello(m);
      return send(ready(opts.ready));
    }
    switch (m.type) {
      case 'execute': {
        const cell = { id: m.cell_id, last: null, terminates: 0, waiters: [] };
        cells.set(m.cell_id, cell);
        if (opts.onExecute) return opts.onExecute(m);
        let actions;
        try {
          actions = JSON.parse(m.code);
        } catch (e) {
          actions = [];
        }
        runScript(cell, actions);
        return;
      }
      case 'tool_result':
        return deliver(m.cell_id, 'result', m.outcome);
      case 'terminate':
        return deliver(m.cell_id, 'terminate');
      case 'shutdown':
        if (!opts.ignoreShutdown) process.exit(0);
        return;
    }
  }

  process.stdin.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    while (buf.length >= 4) {
      const n = buf.readUInt32BE(0);
      if (buf.length < 4 + n) return;
      const body = buf.subarray(4, 4 + n).toString('utf8');
      buf = buf.subarray(4 + n);
      onMessage(JSON.parse(body));
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

module.exports = { main, send, ready, frame };

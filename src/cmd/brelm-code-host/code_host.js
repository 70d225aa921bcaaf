#!/usr/bin/env node
// brelm-code-host: runs brelm's JavaScript cells.
//
// brelm starts it as `brelm-code-host --listen stdio` under its isolated
// confinement (read-only file system, no network) and talks to it in
// frames: a 4-byte big-endian length, then one compact JSON object of at
// most 8 MiB, on stdin (brelm to host) and stdout (host to brelm).
// stdout carries frames only; every diagnostic goes to stderr, of which
// brelm keeps a short tail.
//
// The main thread only frames and routes, so that stdin is always read.
// Every cell runs in a worker thread of its own (its heap capped by the
// cell's limit; typed arrays and buffers, which lie outside that heap, are
// bounded with the whole process by the data limit brelm sets, and a cell
// whose buffer cannot be had ends out of memory) inside a fresh `vm`
// context that offers the language's builtins and three globals: `tools` (one async function per manifest
// entry), `text(value)` (output) and `ToolError`; no string code
// generation, WebAssembly, console, require, process, timers, fetch or
// import. A worker ends with its cell, so no global outlives a cell. One
// spare worker, with its context made, is kept started so that a cell pays
// for a context, not for a thread.
//
// A tool call is a frame: the host holds nothing a tool needs, brelm runs
// the tool under the session's policy and answers. Everything the host
// sends keeps brelm's checks of a cell: call ids gapless from 0, arguments
// and values within the cell's value limit and 64 levels of nesting, at
// most 256 calls pending, output within the cell's output limit, texts cut
// at 4 KiB, `done` last.
//
// Written for Node.js 18 and later, without npm packages. The code below
// also parses on older versions, so that they can be refused in words.
'use strict';

const MIN_NODE_MAJOR = 18;
const worker_threads = require('worker_threads');

// ---- helpers shared by both threads ---------------------------------------------

// The same cut brelm makes: at most `max` bytes of UTF-8 on a character
// boundary, the marker included, so brelm leaves it alone.
function cutText(s, max) {
  if (Buffer.byteLength(s, 'utf8') <= max) return s;
  const marker = '\u2026[truncated]';
  const buf = Buffer.from(s, 'utf8');
  let end = max - Buffer.byteLength(marker, 'utf8');
  while (end > 0 && (buf[end] & 0xc0) === 0x80) end--;
  return buf.toString('utf8', 0, end) + marker;
}

// JSON.stringify writes a lone UTF-16 surrogate as a \udxxx escape, which
// is not text and which brelm's reader refuses (it would end the whole
// connection). Such escapes become U+FFFD, as when text is decoded.
function fixSurrogates(json) {
  if (json.indexOf('\\ud') < 0 && json.indexOf('\\uD') < 0) return json;
  return json.replace(/(?<!\\)((?:\\\\)*)\\u[dD][89abcdefABCDEF][0-9a-fA-F]{2}/g, '$1\\ufffd');
}

// The engine's full garbage collection, or null where the engine refuses
// to give it. The flag that exposes it is on only while one throwaway
// context is made, before any worker exists, so no cell context and no
// other global of this thread sees a `gc`.
function fullCollection() {
  try {
    const v8 = require('v8');
    v8.setFlagsFromString('--expose-gc');
    try {
      const gc = require('vm').runInNewContext('gc');
      return typeof gc === 'function' ? gc : null;
    } finally {
      v8.setFlagsFromString('--no-expose-gc');
    }
  } catch (e) {
    return null;
  }
}

// The data limit brelm set on this process (whose reach ends an
// allocation, typed arrays and buffers included), in MiB; null when there
// is none or it cannot be read.
function dataLimitMb() {
  try {
    const line = require('fs').readFileSync('/proc/self/limits', 'utf8').split('\n')
                   .find((l) => l.startsWith('Max data size'));
    const soft = line ? line.slice('Max data size'.length).trim().split(/\s+/)[0] : 'unlimited';
    return soft === 'unlimited' ? null : Math.floor(Number(soft) / 1048576);
  } catch (e) {
    return null;
  }
}

// ---- main thread ------------------------------------------------------------------

function mainThread() {
  const { Worker } = worker_threads;

  const MAX_FRAME = 8388608;
  const MIB = 1048576;
  const MAX_CELLS = 16;
  const TEXT_CAP = 4096;
  // The largest limits a cell may ask for: the settings' maxima for heap
  // and CPU time, a turn's limits for values and output.
  const CEILINGS = {
    heap_bytes: 1024 * MIB,
    cpu_ms: 600000,
    max_value_bytes: 4 * MIB,
    max_output_bytes: 4 * MIB,
  };
  // The heap of the spare started before any cell has asked (the settings'
  // default).
  const DEFAULT_HEAP_MB = 256;
  const SPARE_DELAY_MS = 25;
  const FORBIDDEN_IDENTS = ['constructor', '__proto__', 'prototype'];
  // An ended worker leaves native memory behind (its handle, its message
  // port) that is freed only once the collector finds the handle's wrapper
  // unreachable. The main heap is small and rarely needs a full collection
  // of its own, so without one that memory piles up cell after cell (about
  // 7 MB per thousand cells). One full collection per WORKERS_PER_COLLECTION
  // ended workers bounds it, at a few milliseconds each.
  const WORKERS_PER_COLLECTION = 32;
  const IDENT = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

  // Nothing but frames may reach stdout.
  global.console = new (require('console').Console)({ stdout: process.stderr, stderr: process.stderr });

  const args = process.argv.slice(2);
  if (args.length !== 2 || args[0] !== '--listen' || args[1] !== 'stdio') {
    process.stderr.write('usage: brelm-code-host --listen stdio\n');
    process.exit(2);
  }

  const nodeMajor = parseInt(process.versions.node.split('.')[0], 10);
  let helloSeen = false;
  let closing = false;
  const cells = new Map(); // cell id -> running cell
  let spare = null; // { slot, heapMb }
  let spareHeapMb = DEFAULT_HEAP_MB; // the size the last cell asked for
  let spareTimer = null;
  const collect = fullCollection();
  let endedWorkers = 0;
  const limitMb = dataLimitMb();

  // ---- output ----

  function writeFrame(text) {
    const body = Buffer.from(fixSurrogates(text), 'utf8');
    if (body.length > MAX_FRAME) return false;
    const frame = Buffer.allocUnsafe(4 + body.length);
    frame.writeUInt32BE(body.length, 0);
    body.copy(frame, 4);
    process.stdout.write(frame);
    return true;
  }

  function send(message) {
    return writeFrame(JSON.stringify(message));
  }

  // Exits once what was written has left, or after a short while when
  // nobody reads.
  function exitAfterFlush(code) {
    closing = true;
    if (process.stdout.writableLength === 0) process.exit(code);
    process.stdout.once('drain', () => process.exit(code));
    setTimeout(() => process.exit(code), 2000);
  }

  function fatal(reason) {
    if (closing) return;
    process.stderr.write('brelm-code-host: fatal: ' + reason + '\n');
    send({ type: 'fatal', reason: reason });
    exitAfterFlush(1);
  }

  process.stdout.on('error', () => process.exit(0));
  process.on('uncaughtException', (e) => {
    process.stderr.write('brelm-code-host: internal error: ' + ((e && e.stack) || e) + '\n');
    fatal('internal error: ' + String((e && e.message) || e));
  });

  // ---- input ----

  const chunks = [];
  let buffered = 0;
  let bodyLength = -1;

  function take(n) {
    if (chunks[0].length === n) {
      buffered -= n;
      return chunks.shift();
    }
    if (chunks[0].length > n) {
      const head = chunks[0].subarray(0, n);
      chunks[0] = chunks[0].subarray(n);
      buffered -= n;
      return head;
    }
    const parts = [];
    let got = 0;
    while (got < n) {
      const c = chunks[0];
      const want = n - got;
      if (c.length <= want) {
        parts.push(chunks.shift());
        got += c.length;
      } else {
        parts.push(c.subarray(0, want));
        chunks[0] = c.subarray(want);
        got += want;
      }
    }
    buffered -= n;
    return Buffer.concat(parts, n);
  }

  process.stdin.on('data', (chunk) => {
    chunks.push(chunk);
    buffered += chunk.length;
    while (!closing) {
      if (bodyLength < 0) {
        if (buffered < 4) return;
        bodyLength = take(4).readUInt32BE(0);
        if (bodyLength > MAX_FRAME) {
          return fatal('frame of ' + bodyLength + ' bytes exceeds the ' + MAX_FRAME + '-byte cap');
        }
      }
      if (buffered < bodyLength) return;
      const body = bodyLength === 0 ? Buffer.alloc(0) : take(bodyLength);
      bodyLength = -1;
      onFrame(body);
    }
  });
  process.stdin.on('end', () => exitAfterFlush(0));
  process.stdin.on('error', () => exitAfterFlush(0));

  // ---- messages from brelm ----

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }
  function isCount(v) {
    return typeof v === 'number' && Number.isInteger(v) && v >= 0;
  }

  function onFrame(body) {
    let m;
    try {
      m = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return fatal('malformed frame: ' + e.message);
    }
    if (!isObject(m)) return fatal('malformed frame: not a JSON object');
    if (!helloSeen && m.type !== 'hello') return fatal('expected hello first, got ' + JSON.stringify(m.type));
    switch (m.type) {
      case 'hello':
        return onHello(m);
      case 'execute':
        return onExecute(m);
      case 'tool_result':
        return onToolResult(m);
      case 'terminate':
        return onTerminate(m);
      case 'shutdown':
        return exitAfterFlush(0);
      default:
        return fatal('unknown message type ' + JSON.stringify(m.type));
    }
  }

  function onHello(m) {
    if (helloSeen) return fatal('unexpected second hello');
    if (!isObject(m.proto_version) || !isCount(m.proto_version.major)) {
      return fatal('malformed hello: proto_version');
    }
    helloSeen = true;
    if (!(nodeMajor >= MIN_NODE_MAJOR)) {
      return fatal('Node.js ' + process.versions.node + ' is too old; brelm-code-host needs ' +
                   MIN_NODE_MAJOR + ' or later');
    }
    send({
      type: 'ready',
      proto_version: { major: 1, minor: 0 },
      engine: { name: 'node', version: process.versions.node },
      caps: { max_concurrent_cells: MAX_CELLS, output_kinds: ['text'], ceilings: CEILINGS },
    });
    replaceSpare(0);
  }

  // The first rule the manifest breaks, in brelm's words, or null.
  function manifestProblem(tools) {
    const seen = new Set();
    for (const t of tools) {
      if (!IDENT.test(t.ident)) return 'invalid identifier `' + t.ident + '`';
      if (FORBIDDEN_IDENTS.indexOf(t.ident) >= 0) return 'forbidden identifier `' + t.ident + '`';
      if (t.tool.length === 0) return 'empty tool name for `' + t.ident + '`';
      if (seen.has(t.ident)) return 'duplicate identifier `' + t.ident + '`';
      seen.add(t.ident);
    }
    return null;
  }

  function limitsProblem(limits) {
    for (const name of Object.keys(CEILINGS)) {
      if (limits[name] > CEILINGS[name]) {
        return name + ' ' + limits[name] + ' exceeds the host\'s ceiling of ' + CEILINGS[name];
      }
    }
    if (limits.heap_bytes < MIB) return 'heap_bytes ' + limits.heap_bytes + ' is below 1 MiB';
    return null;
  }

  function onExecute(m) {
    const okTools = Array.isArray(m.tools) &&
                    m.tools.every((t) => isObject(t) && typeof t.ident === 'string' && typeof t.tool === 'string');
    const okLimits = isObject(m.limits) && Object.keys(CEILINGS).every((k) => isCount(m.limits[k]));
    if (typeof m.cell_id !== 'string' || typeof m.session_tag !== 'string' || typeof m.code !== 'string' ||
        !okTools || !okLimits) {
      return fatal('malformed execute frame');
    }
    const id = m.cell_id;
    if (cells.has(id)) return fatal('execute for cell ' + JSON.stringify(id) + ', which is running');
    const refuse = (kind, message) => sendDone(id, 0, false, 0, { status: 'err', kind: kind, message: message });
    if (cells.size >= MAX_CELLS) return refuse('busy', 'the code host runs ' + MAX_CELLS + ' cells already');
    const badManifest = manifestProblem(m.tools);
    if (badManifest) return refuse('invalid_manifest', badManifest);
    const badLimits = limitsProblem(m.limits);
    if (badLimits) return refuse('invalid_limits', badLimits);

    const heapMb = Math.floor(m.limits.heap_bytes / MIB);
    const slot = takeWorker(heapMb);
    const cell = {
      id: id,
      slot: slot,
      cpuMs: m.limits.cpu_ms,
      outputs: 0,
      truncated: false,
      inFlight: new Set(),
      ended: false,
      cpuTimer: null,
      elu0: null,
    };
    slot.cell = cell;
    cells.set(id, cell);
    slot.worker.postMessage({
      t: 'run',
      code: m.code,
      tools: m.tools.map((t) => ({ ident: t.ident, tool: t.tool })),
      maxValueBytes: m.limits.max_value_bytes,
      maxOutputBytes: m.limits.max_output_bytes,
    });
    cell.elu0 = slot.worker.performance.eventLoopUtilization();
    watchCpu(cell, cell.cpuMs);
    spareHeapMb = heapMb;
    replaceSpare(SPARE_DELAY_MS);
  }

  function onToolResult(m) {
    const o = m.outcome;
    const okShape = typeof m.cell_id === 'string' && isCount(m.call_id) && isObject(o) &&
                    ((o.status === 'ok' && 'value' in o) ||
                     (o.status === 'err' && typeof o.kind === 'string' && typeof o.message === 'string'));
    if (!okShape) return fatal('malformed tool_result frame');
    const cell = cells.get(m.cell_id);
    if (!cell || !cell.inFlight.delete(m.call_id)) return; // the cell or the call has ended
    const reply = { t: 'result', id: m.call_id, ok: o.status === 'ok' };
    if (reply.ok) {
      reply.value = JSON.stringify(o.value);
    } else {
      reply.kind = o.kind;
      reply.message = o.message;
      if ('result' in o) reply.result = JSON.stringify(o.result);
    }
    cell.slot.worker.postMessage(reply);
  }

  function onTerminate(m) {
    if (typeof m.cell_id !== 'string' || typeof m.reason !== 'string') return fatal('malformed terminate frame');
    const cell = cells.get(m.cell_id);
    if (!cell) return;
    endCell(cell, { status: 'err', kind: 'terminated', message: cutText('terminated: ' + m.reason, TEXT_CAP) });
  }

  // ---- cells ----

  // CPU time is the worker's event-loop active time since the cell started
  // (approximate: it also counts the loop's own work). It cannot grow faster
  // than wall time, so it is looked at when the rest could have run out.
  function watchCpu(cell, wait) {
    cell.cpuTimer = setTimeout(() => {
      if (cell.ended) return;
      const used = cell.slot.worker.performance.eventLoopUtilization(cell.elu0).active;
      if (used >= cell.cpuMs) {
        endCell(cell, {
          status: 'err',
          kind: 'cpu_limit',
          message: 'the cell used more than its ' + cell.cpuMs + ' ms of CPU time',
        });
      } else {
        watchCpu(cell, Math.max(1, Math.ceil(cell.cpuMs - used)));
      }
    }, wait);
  }

  function sendDone(id, outputs, truncated, dangling, outcome, rejections) {
    const r = rejections || { count: 0, first_message: null };
    let value = '';
    if (outcome.status === 'ok') {
      value = outcome.valueJson;
      outcome = { status: 'ok' };
    }
    const head = '{"type":"done","cell_id":' + JSON.stringify(id) + ',"output_count":' + outputs +
                 ',"output_truncated":' + truncated + ',"dangling_calls":' + dangling +
                 ',"unhandled_rejections":' + JSON.stringify(r) + ',"outcome":';
    const out = value ? JSON.stringify(outcome).slice(0, -1) + ',"value":' + value + '}' : JSON.stringify(outcome);
    if (writeFrame(head + out + '}')) return;
    writeFrame(head + JSON.stringify({
      status: 'err',
      kind: 'marshaling_error',
      message: 'the cell\'s done frame exceeds the ' + MAX_FRAME + '-byte frame cap',
    }) + '}');
  }

  // Ends a cell: its `done` is the last frame about it, whatever its worker
  // still sends, and its worker goes with it.
  function endCell(cell, outcome, report) {
    if (cell.ended) return;
    cell.ended = true;
    cells.delete(cell.id);
    clearTimeout(cell.cpuTimer);
    const r = report || {};
    sendDone(cell.id, cell.outputs, cell.truncated || !!r.truncated,
             r.dangling !== undefined ? r.dangling : cell.inFlight.size, outcome, r.rejections);
    cell.slot.worker.terminate();
    replaceSpare(0);
  }

  function onWorkerMessage(slot, m) {
    const cell = slot.cell;
    if (!cell || cell.ended) return;
    switch (m.t) {
      case 'call': {
        const text = '{"type":"tool_call","cell_id":' + JSON.stringify(cell.id) + ',"call_id":' + m.id +
                     ',"tool":' + JSON.stringify(m.tool) + ',"args":' + m.args + '}';
        if (writeFrame(text)) {
          cell.inFlight.add(m.id);
        } else {
          slot.worker.postMessage({
            t: 'result', id: m.id, ok: false, kind: 'limit_exceeded',
            message: 'the tool call\'s frame exceeds the ' + MAX_FRAME + '-byte frame cap',
          });
        }
        return;
      }
      case 'output':
        if (send({ type: 'output', cell_id: cell.id, seq: cell.outputs, kind: 'text', data: m.data })) {
          cell.outputs++;
        } else {
          cell.truncated = true;
        }
        return;
      case 'truncated':
        cell.truncated = true;
        return;
      case 'done':
        return endCell(cell, m.outcome, m);
    }
  }

  function onWorkerGone(slot, outcome) {
    if (spare && spare.slot === slot) spare = null;
    const cell = slot.cell;
    if (cell && !cell.ended) endCell(cell, outcome);
  }

  function startWorker(heapMb) {
    const slot = { worker: null, heapMb: heapMb, cell: null };
    const w = new Worker(__filename, {
      argv: [],
      env: {},
      execArgv: [],
      workerData: { limitMb: limitMb },
      stdout: true, // a worker's stdout would otherwise join the frames
      resourceLimits: { maxOldGenerationSizeMb: heapMb },
    });
    w.stdout.on('data', (d) => process.stderr.write(d));
    w.on('message', (m) => onWorkerMessage(slot, m));
    w.on('error', (e) => {
      if (e && e.code === 'ERR_WORKER_OUT_OF_MEMORY') {
        onWorkerGone(slot, {
          status: 'err',
          kind: 'out_of_memory',
          message: 'the cell ran out of memory (heap limit ' + heapMb + ' MiB)',
        });
      } else {
        process.stderr.write('brelm-code-host: cell worker failed: ' + ((e && e.stack) || e) + '\n');
        onWorkerGone(slot, {
          status: 'err',
          kind: 'internal_error',
          message: cutText('the cell\'s worker failed: ' + String((e && e.message) || e), TEXT_CAP),
        });
      }
    });
    w.on('exit', (code) => {
      onWorkerGone(slot, {
        status: 'err',
        kind: 'internal_error',
        message: 'the cell\'s worker exited (code ' + code + ')',
      });
      workerEnded();
    });
    slot.worker = w;
    return slot;
  }

  function workerEnded() {
    if (!collect || ++endedWorkers < WORKERS_PER_COLLECTION) return;
    endedWorkers = 0;
    // After the frames that are waiting have been routed.
    setImmediate(collect);
  }

  function takeWorker(heapMb) {
    if (spare && spare.heapMb === heapMb) {
      const slot = spare.slot;
      spare = null;
      return slot;
    }
    return startWorker(heapMb);
  }

  // One spare, of the size the last cell asked for. A spare taken by a
  // cell is replaced once the cell has ended or after SPARE_DELAY_MS,
  // whichever comes first, so that a short cell does not share the CPU
  // with the start of its successor.
  function replaceSpare(delay) {
    if (spareTimer) {
      if (delay > 0) return;
      clearTimeout(spareTimer);
    }
    spareTimer = setTimeout(() => {
      spareTimer = null;
      keepSpare(spareHeapMb);
    }, delay);
  }

  function keepSpare(heapMb) {
    if (closing) return;
    if (spare && spare.heapMb === heapMb) return;
    if (spare) spare.slot.worker.terminate();
    const slot = startWorker(heapMb);
    spare = { slot: slot, heapMb: heapMb };
  }
}

// ---- cell worker ------------------------------------------------------------------

// Runs inside the cell's context, before the cell: captures what it uses
// (the cell may change the builtins), removes the globals a cell has no
// business with, and returns the functions the worker drives it by. Only
// text crosses between the worker and the context, and nothing of the
// worker is reachable from the cell: `bridge` stays in this closure.
const CELL_RUNTIME = `(function (bridge) {
  'use strict';
  const G = globalThis;
  const JSONparse = JSON.parse;
  const JSONstringify = JSON.stringify;
  const ObjectCreate = Object.create;
  const ObjectFreeze = Object.freeze;
  const ObjectDefineProperty = Object.defineProperty;
  const ReflectApply = Reflect.apply;
  const PromiseCtor = Promise;
  const promiseThen = Promise.prototype.then;
  const ErrorCtor = Error;
  const StringCtor = String;
  const TypeErrorCtor = TypeError;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const stringIndexOf = String.prototype.indexOf;
  const stringSlice = String.prototype.slice;
  const LF = String.fromCharCode(10);
  delete G.console;
  delete G.WebAssembly;

  class ToolError extends ErrorCtor {
    constructor(message, kind, tool, result) {
      super(message);
      ObjectDefineProperty(this, 'kind', { value: kind, enumerable: true });
      ObjectDefineProperty(this, 'tool', { value: tool, enumerable: true });
      if (arguments.length > 3) ObjectDefineProperty(this, 'result', { value: result, enumerable: true });
    }
  }
  ObjectDefineProperty(ToolError.prototype, 'name', { value: 'ToolError', writable: true, configurable: true });

  const pending = new MapCtor();

  function call(tool, args) {
    return new PromiseCtor((resolve, reject) => {
      let json;
      try {
        json = args === undefined ? '{}' : JSONstringify(args);
      } catch (e) {
        reject(new TypeErrorCtor('tool arguments are not plain JSON: ' + e.message));
        return;
      }
      if (typeof json !== 'string') {
        reject(new TypeErrorCtor('tool arguments are not plain JSON'));
        return;
      }
      // An id, or the refusal: its kind, a line feed, its message.
      const r = bridge('call', tool, json);
      if (typeof r === 'number') {
        ReflectApply(mapSet, pending, [r, { resolve: resolve, reject: reject, tool: tool }]);
      } else {
        const nl = ReflectApply(stringIndexOf, r, [LF]);
        reject(new ToolError(ReflectApply(stringSlice, r, [nl + 1]), ReflectApply(stringSlice, r, [0, nl]), tool));
      }
    });
  }

  function text(value) {
    let s;
    if (typeof value === 'string') {
      s = value;
    } else if (value instanceof ErrorCtor) {
      s = StringCtor(value);
    } else {
      try {
        s = JSONstringify(value);
      } catch (e) {
        s = undefined;
      }
      if (typeof s !== 'string') s = StringCtor(value);
    }
    if (s.length > 0) bridge('output', s);
  }

  // [message, stack] of anything thrown, as JSON text.
  function describe(e) {
    let message;
    let stack = null;
    try {
      if (e !== null && (typeof e === 'object' || typeof e === 'function')) {
        const m = e.message;
        const n = e.name;
        if (typeof m === 'string') message = (typeof n === 'string' && n !== '' ? n + ': ' : '') + m;
        const s = e.stack;
        if (typeof s === 'string') stack = s;
      }
      if (message === undefined) {
        if (typeof e === 'string') {
          message = e;
        } else {
          const j = JSONstringify(e);
          message = typeof j === 'string' ? j : StringCtor(e);
        }
      }
    } catch (x) {
      message = 'a thrown value that cannot be described';
    }
    return JSONstringify([message, stack]);
  }

  return {
    install(manifestJson) {
      const tools = ObjectCreate(null);
      for (const entry of JSONparse(manifestJson)) {
        const tool = entry.tool;
        const f = function (args) { return call(tool, args); };
        ObjectDefineProperty(f, 'name', { value: entry.ident });
        tools[entry.ident] = f;
      }
      ObjectFreeze(tools);
      ObjectDefineProperty(G, 'tools', { value: tools, enumerable: true });
      ObjectDefineProperty(G, 'text', { value: text, enumerable: true });
      ObjectDefineProperty(G, 'ToolError', { value: ToolError, enumerable: true });
    },
    run(fn) {
      let p;
      try {
        p = fn();
      } catch (e) {
        bridge('throw', describe(e));
        return;
      }
      ReflectApply(promiseThen, p, [
        (v) => {
          let json;
          try {
            json = v === undefined ? 'null' : JSONstringify(v);
          } catch (e) {
            bridge('unmarshalable', 'the returned value is not JSON: ' + e.message);
            return;
          }
          bridge('return', typeof json === 'string' ? json : 'null');
        },
        (e) => bridge('throw', describe(e)),
      ]);
    },
    settle(id, ok, payload, kind, message, resultJson) {
      const p = ReflectApply(mapGet, pending, [id]);
      if (p === undefined) return;
      ReflectApply(mapDelete, pending, [id]);
      if (ok) {
        p.resolve(JSONparse(payload));
      } else if (resultJson === undefined) {
        p.reject(new ToolError(message, kind, p.tool));
      } else {
        p.reject(new ToolError(message, kind, p.tool, JSONparse(resultJson)));
      }
    },
    describe: describe,
  };
})`;

function workerThread() {
  const { parentPort, workerData } = worker_threads;
  const vm = require('vm');

  const MAX_IN_FLIGHT = 256;
  const MAX_DEPTH = 64;
  const TEXT_CAP = 4096;
  const CELL_FILE = 'cell.js';

  let cell = null; // the running cell, once `run` has come
  let settled = false; // the cell's function has returned or thrown
  const unhandled = new Map(); // rejected promise -> reason, while unhandled

  process.on('unhandledRejection', (reason, promise) => unhandled.set(promise, reason));
  process.on('rejectionHandled', (promise) => unhandled.delete(promise));

  // Made while the worker waits as the spare.
  const context = vm.createContext(Object.create(null), {
    name: 'cell',
    codeGeneration: { strings: false, wasm: false },
  });
  const runtime = new vm.Script(CELL_RUNTIME, { filename: 'brelm:cell-runtime' }).runInContext(context)(bridge);

  // The deepest nesting of arrays and objects in a JSON text.
  function depthOf(json) {
    let depth = 0;
    let deepest = 0;
    let inString = false;
    for (let i = 0; i < json.length; i++) {
      const c = json.charCodeAt(i);
      if (inString) {
        if (c === 92) i++; // backslash: skip the escaped character
        else if (c === 34) inString = false;
      } else if (c === 34) {
        inString = true;
      } else if (c === 91 || c === 123) {
        if (++depth > deepest) deepest = depth;
      } else if (c === 93 || c === 125) {
        depth--;
      }
    }
    return deepest;
  }

  // Frames of the cell's own code only; the rest is the host's.
  function cellStack(stack) {
    if (typeof stack !== 'string') return null;
    const kept = stack.split('\n').filter((l) => !/^\s+at /.test(l) || l.indexOf(CELL_FILE + ':') >= 0);
    return cutText(kept.join('\n'), TEXT_CAP);
  }

  function failure(kind, described) {
    const d = JSON.parse(described);
    // An array buffer that could not be had: the process's data limit is
    // reached (a cell's heap limit is met by the engine's own error).
    if (kind === 'runtime_error' && d[0] === 'RangeError: Array buffer allocation failed') {
      const limit = workerData.limitMb === null ? '' : ' of ' + workerData.limitMb + ' MiB';
      return { status: 'err', kind: 'out_of_memory', message: 'the cell ran out of memory (the code host\'s memory limit' + limit + ')' };
    }
    return { status: 'err', kind: kind, message: cutText(d[0], TEXT_CAP), stack: cellStack(d[1]) };
  }

  // Reports the cell's end once the rejections that its last steps left
  // unhandled have been noticed (after the microtasks have run).
  function finish(outcome) {
    if (settled) return;
    settled = true;
    setImmediate(() => {
      let rejections = { count: 0, first_message: null };
      if (unhandled.size > 0) {
        const first = unhandled.values().next().value;
        rejections = { count: unhandled.size, first_message: cutText(JSON.parse(runtime.describe(first))[0], TEXT_CAP) };
      }
      parentPort.postMessage({
        t: 'done',
        outcome: outcome,
        dangling: cell.pending.size,
        truncated: cell.truncated,
        rejections: rejections,
      });
    });
  }

  function refuse(kind, message) {
    return kind + '\n' + message;
  }

  // The only way from the cell's context out: called with text, answers
  // with text or a number, and lets nothing of this thread (not even an
  // error of its own) into the context.
  function bridge(what, a, b) {
    try {
      return bridgeStep(what, a, b);
    } catch (e) {
      process.stderr.write('brelm-code-host: cell bridge failed: ' + ((e && e.stack) || e) + '\n');
      return what === 'call' ? refuse('tool_error', 'the code host could not send the call') : undefined;
    }
  }

  function bridgeStep(what, a, b) {
    switch (what) {
      case 'call': {
        if (settled) return refuse('cancelled', 'the cell has ended');
        if (cell.pending.size >= MAX_IN_FLIGHT) {
          return refuse('limit_exceeded', MAX_IN_FLIGHT + ' tool calls of this cell are pending already; ' +
                                          'await some before starting more');
        }
        const args = fixSurrogates(b);
        if (depthOf(args) > MAX_DEPTH) return refuse('limit_exceeded', 'tool args nested deeper than ' + MAX_DEPTH);
        const size = Buffer.byteLength(args, 'utf8');
        if (size > cell.maxValueBytes) {
          return refuse('limit_exceeded', 'tool args of ' + size + ' bytes exceed max_value_bytes ' + cell.maxValueBytes);
        }
        const id = cell.nextCallId++;
        cell.pending.add(id);
        parentPort.postMessage({ t: 'call', id: id, tool: a, args: args });
        return id;
      }
      case 'output': {
        if (cell.truncated) return;
        const room = cell.maxOutputBytes - cell.outputBytes;
        let data = a;
        let size = Buffer.byteLength(data, 'utf8');
        if (size > room) {
          const buf = Buffer.from(data, 'utf8');
          let end = room;
          while (end > 0 && (buf[end] & 0xc0) === 0x80) end--;
          data = buf.toString('utf8', 0, end);
          size = end;
          cell.truncated = true;
        }
        cell.outputBytes += size;
        if (data.length > 0) parentPort.postMessage({ t: 'output', data: data });
        if (cell.truncated) parentPort.postMessage({ t: 'truncated' });
        return;
      }
      case 'return': {
        const json = fixSurrogates(a);
        const size = Buffer.byteLength(json, 'utf8');
        if (depthOf(json) > MAX_DEPTH) {
          return finish({ status: 'err', kind: 'marshaling_error', message: 'the returned value is nested deeper than ' + MAX_DEPTH });
        }
        if (size > cell.maxValueBytes) {
          return finish({
            status: 'err',
            kind: 'marshaling_error',
            message: 'value of ' + size + ' bytes exceeds max_value_bytes ' + cell.maxValueBytes,
          });
        }
        return finish({ status: 'ok', valueJson: json });
      }
      case 'unmarshalable':
        return finish({ status: 'err', kind: 'marshaling_error', message: cutText(a, TEXT_CAP) });
      case 'throw':
        return finish(failure('runtime_error', a));
    }
  }

  function describeHere(e) {
    return JSON.stringify([String((e && e.name ? e.name + ': ' : '') + ((e && e.message) || e)), (e && e.stack) || null]);
  }

  parentPort.on('message', (m) => {
    if (m.t === 'run') {
      if (cell) return;
      cell = {
        maxValueBytes: m.maxValueBytes,
        maxOutputBytes: m.maxOutputBytes,
        nextCallId: 0,
        pending: new Set(),
        outputBytes: 0,
        truncated: false,
      };
      runtime.install(JSON.stringify(m.tools));
      let fn;
      try {
        // The cell is the body of an async function; lines count from the
        // cell's first.
        fn = new vm.Script('(async function () {\n' + m.code + '\n})', { filename: CELL_FILE, lineOffset: -1 })
                 .runInContext(context);
      } catch (e) {
        return finish(failure(e instanceof SyntaxError || (e && e.name === 'SyntaxError') ? 'syntax_error' : 'runtime_error',
                              describeHere(e)));
      }
      if (typeof fn !== 'function') {
        return finish({ status: 'err', kind: 'syntax_error', message: 'the cell is not the body of a function' });
      }
      runtime.run(fn);
    } else if (m.t === 'result') {
      if (!cell || !cell.pending.delete(m.id)) return;
      runtime.settle(m.id, m.ok, m.value, m.kind, m.message, m.result);
    }
  });
}

if (worker_threads.isMainThread) {
  mainThread();
} else {
  workerThread();
}

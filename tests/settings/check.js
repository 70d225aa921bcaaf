// Reads a YAML file with the `yaml` package (YAML 1.2, core schema) and
// prints its one document as typed JSON, so that a test can compare what an
// independent parser sees with the tree brelm meant to write:
//   {"n":null} {"b":true} {"i":"42"} {"f":1.5} {"s":"text"}
//   {"seq":[...]} {"map":[[key,value],...]} {"tag":"!x","v":...}
// Exits 1 with a message on stderr when the file does not parse cleanly
// (syntax errors, duplicate keys, more than one document).
'use strict';
const fs = require('fs');
const YAML = require('yaml');

function typed(node) {
  if (node === null || node === undefined) return { n: null };
  let out;
  if (YAML.isMap(node)) {
    out = { map: node.items.map((p) => [typed(p.key), typed(p.value)]) };
  } else if (YAML.isSeq(node)) {
    out = { seq: node.items.map(typed) };
  } else if (YAML.isScalar(node)) {
    const v = node.value;
    if (v === null) out = { n: null };
    else if (typeof v === 'boolean') out = { b: v };
    else if (typeof v === 'bigint') out = { i: v.toString() };
    else if (typeof v === 'number') out = { f: v };
    else if (typeof v === 'string') out = { s: v };
    else throw new Error('unexpected scalar ' + typeof v);
  } else if (YAML.isAlias(node)) {
    throw new Error('aliases are not expected in written files');
  } else {
    throw new Error('unexpected node');
  }
  // Tags the core schema does not know stay on the node as written.
  if (node.tag && !node.tag.startsWith('tag:yaml.org,2002:')) return { tag: node.tag, v: out };
  return out;
}

const file = process.argv[2];
const text = fs.readFileSync(file, 'utf8');
const docs = YAML.parseAllDocuments(text, { version: '1.2', schema: 'core', intAsBigInt: true, uniqueKeys: true });
if (docs.length !== 1) {
  process.stderr.write(`${file}: expected one document, found ${docs.length}\n`);
  process.exit(1);
}
const doc = docs[0];
if (doc.errors.length) {
  process.stderr.write(`${file}: ${doc.errors.map((e) => e.message).join('; ')}\n`);
  process.exit(1);
}
process.stdout.write(JSON.stringify(typed(doc.contents)) + '\n');

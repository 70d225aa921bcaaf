// Preloaded into test servers (NODE_OPTIONS=--require): every listener
// binds 127.0.0.1, whatever the server asked for, and the bound port is
// printed on stdout as "LOOPBACK_PORT=<port>".
'use strict';
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (args[0] !== null && typeof args[0] === 'object') {
    args[0] = { ...args[0], host: '127.0.0.1' };
  } else {
    const cb = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
    args = [Number(args[0]) || 0, '127.0.0.1'];
    if (cb) args.push(cb);
  }
  this.once('listening', () => process.stdout.write(`LOOPBACK_PORT=${this.address().port}\n`));
  return listen.apply(this, args);
};

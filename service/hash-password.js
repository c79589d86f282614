#!/usr/bin/env node
// Hashes a password for an accounts file. The password is read from standard
// input (asked twice without echo on a terminal, else the first line), never
// from the command line, where it would show in the process list and history.
//   node service/hash-password.js                    prints the hash
//   node service/hash-password.js --login alice      prints an accounts entry

import { parseArgs } from 'node:util';
import { DEFAULT_SCRYPT_COST, hashPassword } from './accounts.js';

function readHidden(prompt) {
  return new Promise((resolve, reject) => {
    const input = process.stdin;
    process.stderr.write(prompt);
    input.setRawMode(true);
    input.setEncoding('utf8');
    input.resume();
    let text = '';
    const done = (err) => {
      input.setRawMode(false);
      input.pause();
      input.off('data', onData);
      process.stderr.write('\n');
      if (err) reject(err);
      else resolve(text);
    };
    const onData = (chunk) => {
      for (const ch of chunk) {
        if (ch === '\r' || ch === '\n') return done();
        if (ch === '\u0003' || ch === '\u0004') return done(new Error('cancelled'));
        if (ch === '\u007f' || ch === '\b') text = [...text].slice(0, -1).join('');
        else text += ch;
      }
    };
    input.on('data', onData);
  });
}

async function readFirstLine() {
  let data = '';
  process.stdin.setEncoding('utf8');
  for await (const chunk of process.stdin) {
    data += chunk;
    if (data.includes('\n')) break;
  }
  return data.split(/\r?\n/, 1)[0];
}

async function main() {
  const { values } = parseArgs({
    options: {
      login: { type: 'string' },
      username: { type: 'string' },
      cost: { type: 'string' },
    },
  });
  const cost = values.cost ? Number(values.cost) : DEFAULT_SCRYPT_COST;
  let password;
  if (process.stdin.isTTY) {
    password = await readHidden('Password: ');
    if ((await readHidden('Again: ')) !== password) throw new Error('the two passwords differ');
  } else {
    password = await readFirstLine();
  }
  if (password === '') throw new Error('empty password');
  const hash = await hashPassword(password, { cost });
  if (values.login) {
    const entry = { login: values.login, ...(values.username ? { username: values.username } : {}), password: hash };
    process.stdout.write(`${JSON.stringify(entry)}\n`);
  } else {
    process.stdout.write(`${hash}\n`);
  }
}

main().catch((err) => {
  process.stderr.write(`hash-password: ${err.message}\n`);
  process.exit(1);
});

// An RFC 3161 time-stamping authority on loopback for the signing tests:
// every POSTed request is answered by `openssl ts -reply` with the
// fixtures' authority (signing_fixtures.sh). Prints its port, then serves
// until it is ended. With --silent it takes connections and never answers,
// as a server that hangs does.
//
//   node timestamp_responder.mjs FIXTURES_DIR [--silent]
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [fixtures, mode] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), 'ulmaren-tsa-'));
let served = 0;

function reply(request, response) {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    served += 1;
    const query = join(work, `${served}.tsq`);
    const answer = join(work, `${served}.tsr`);
    writeFileSync(query, Buffer.concat(chunks));
    execFile('openssl', ['ts', '-reply', '-config', join(fixtures, 'tsa.cnf'), '-queryfile', query,
      '-out', answer], (error, stdout, stderr) => {
      if (error) {
        console.error(`timestamp_responder: openssl ts failed: ${stderr}`);
        response.writeHead(500).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/timestamp-reply' }).end(readFileSync(answer));
    });
  });
}

const held = [];
const server = createServer((request, response) => {
  if (mode === '--silent') {
    held.push(response);
    return;
  }
  reply(request, response);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
const end = () => {
  rmSync(work, { recursive: true, force: true });
  process.exit(0);
};
process.on('SIGTERM', end);
process.on('SIGINT', end);

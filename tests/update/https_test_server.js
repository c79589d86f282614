// A loopback HTTPS server for the update tests. The routes come from a JSON
// file that is read again on every request, so a test can change what the
// server answers between steps; every request is appended to a log file as
// one JSON line. Prints "PORT <n>" once it listens.
//
//   node https_test_server.js --cert C --key K --routes R --log L
//
// A route is {status, body?, bodyFile?, headers?, location?}.
import fs from 'node:fs';
import https from 'node:https';

function option(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[at + 1];
}

const routesFile = option('routes');
const logFile = option('log');

const server = https.createServer(
  { cert: fs.readFileSync(option('cert')), key: fs.readFileSync(option('key')) },
  (req, res) => {
    const path = req.url.split('?')[0];
    fs.appendFileSync(logFile, JSON.stringify({ path, url: req.url, accept: req.headers.accept ?? null }) + '\n');
    let routes = {};
    try {
      routes = JSON.parse(fs.readFileSync(routesFile, 'utf8'));
    } catch {
      routes = {};
    }
    const route = routes[path];
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { ...(route.headers ?? {}) };
    if (route.location) headers.Location = route.location;
    const body = route.bodyFile ? fs.readFileSync(route.bodyFile) : Buffer.from(route.body ?? '');
    if (route.status !== 204 && route.status !== 304) headers['Content-Length'] = body.length;
    res.writeHead(route.status, headers);
    res.end(route.status === 204 || route.status === 304 ? undefined : body);
  },
);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});

process.on('SIGTERM', () => server.close(() => process.exit(0)));

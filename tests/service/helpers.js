// Shared bits of the service tests: requests as the page makes them.

import { request } from 'node:http';

export const APP_ORIGIN = 'https://ulmaren.localhost';

/** POSTs JSON the way the page does (from the app origin); never throws on a status. */
export async function postJson(service, path, body, headers = {}) {
  const res = await fetch(service.url + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: APP_ORIGIN, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: res.status, headers: res.headers, json, text };
}

/** A raw HTTP request, for headers fetch will not let a caller set (Host). */
export function rawRequest(service, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: service.port, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function signIn(service, login, password) {
  const { json } = await postJson(service, '/auth', { login, password });
  if (!json?.success) throw new Error(`sign-in of ${login} failed: ${JSON.stringify(json)}`);
  return json;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

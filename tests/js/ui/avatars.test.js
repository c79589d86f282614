import { TEST_SERVER } from '../page-globals.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatarLetter, avatarUrl, escHtml, nameColor } from '../../../page/src/ui/avatars.js';

test('nameColor hashes UTF-16 code units into the eight colours', () => {
  const cases = [
    { name: 'a', expected: '#748ffc' }, // h = 97
    { name: 'abc', expected: '#da77f2' }, // h = 30818
    { name: 'b', expected: '#da77f2' }, // h = 98
    { name: 'h', expected: '#4dabf7' }, // h = 104, index 0
    // 16-bit wrap: (30818*31 + 100) & 0xffff = 37954 -> index 2
    { name: 'abcd', expected: '#da77f2' },
    // Cyrillic code units count as their UTF-16 values: к = 0x43a = 1082 -> 2
    { name: 'к', expected: '#da77f2' },
    // a surrogate pair is two code units: 0xd83d, 0xde00 -> (55357*31 + 56832) & 0xffff = 3427 -> 3
    { name: '😀', expected: '#f783ac' },
  ];
  for (const c of cases) assert.equal(nameColor(c.name), c.expected, `name: ${c.name}`);
});

test('escHtml replaces &, < and > only, ampersands first', () => {
  const cases = [
    { input: 'plain', expected: 'plain' },
    { input: '<b>hi</b>', expected: '&lt;b&gt;hi&lt;/b&gt;' },
    { input: 'a & b', expected: 'a &amp; b' },
    { input: '&lt;', expected: '&amp;lt;' },
    { input: `"quotes" 'stay'`, expected: `"quotes" 'stay'` },
    { input: '<img src=x onerror=alert(1)>', expected: '&lt;img src=x onerror=alert(1)&gt;' },
  ];
  for (const c of cases) assert.equal(escHtml(c.input), c.expected, `input: ${c.input}`);
});

test('avatarUrl keeps the name one percent-encoded path segment', () => {
  const cases = [
    { name: 'кот', path: '/avatar/%D0%BA%D0%BE%D1%82' },
    { name: 'a/b', path: '/avatar/a%2Fb' },
    { name: 'who?', path: '/avatar/who%3F' },
    { name: '../admin', path: '/avatar/..%2Fadmin' },
    { name: 'a#b c', path: '/avatar/a%23b%20c' },
    { name: "Aa0-_.!~*'()", path: "/avatar/Aa0-_.!~*'()" },
    { name: 'x%y&z=1', path: '/avatar/x%25y%26z%3D1' },
  ];
  for (const c of cases) {
    const url = avatarUrl(c.name);
    assert.equal(url, TEST_SERVER + c.path, `name: ${c.name}`);
    // the service sees exactly one segment after /avatar/
    const parsed = new URL(url);
    assert.equal(parsed.search, '', `name: ${c.name}`);
    assert.equal(decodeURIComponent(parsed.pathname.split('/')[2]), c.name);
  }
});

test('avatarUrl survives a lone surrogate instead of throwing', () => {
  assert.equal(avatarUrl('a\ud800'), `${TEST_SERVER}/avatar/a%EF%BF%BD`);
});

test('avatarLetter upper-cases the first code unit', () => {
  const cases = [
    { name: 'a', expected: 'A' },
    { name: 'кот', expected: 'К' },
    { name: 'ßig', expected: 'SS' }, // locale-independent default upper-casing
    { name: '1x', expected: '1' },
  ];
  for (const c of cases) assert.equal(avatarLetter(c.name), c.expected, `name: ${c.name}`);
});

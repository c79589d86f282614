// Pure rules of the voice-call modules: ICE configuration, the polite side,
// badge texts and ping grades, key display, volumes, menu placement, device
// labels and capture constraints.
import '../page-globals.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildIceConfig, iceConfig, isPolite, usableTurnHost } from '../../../page/src/calls/ice-config.js';
import { badgeTextFor, pingGrade, roundTripMs } from '../../../page/src/calls/connection-badge.js';
import { keyDisplayText } from '../../../page/src/calls/push-to-talk.js';
import { parseVolume, sliderValueFor } from '../../../page/src/calls/volume.js';
import { menuPosition } from '../../../page/src/calls/context-menu.js';
import { deviceOptionText } from '../../../page/src/calls/devices.js';
import { micConstraints } from '../../../page/src/calls/capture.js';
import { state } from '../../../page/src/session/state.js';

test('without TURN credentials the list holds the two STUN servers only', () => {
  assert.deepEqual(buildIceConfig('turn.example.test', null, 'stun.public.test'), {
    iceServers: [{ urls: 'stun:turn.example.test:3478' }, { urls: 'stun:stun.public.test:19302' }],
  });
});

test('with TURN credentials there are five entries, the credentials copied into the three TURN ones', () => {
  const creds = { username: '1700000000:anna', credential: 'c2VjcmV0' };
  assert.deepEqual(buildIceConfig('media.example.test', creds, 'stun.public.test'), {
    iceServers: [
      { urls: 'stun:media.example.test:3478' },
      { urls: 'stun:stun.public.test:19302' },
      { urls: 'turn:media.example.test:3478', username: '1700000000:anna', credential: 'c2VjcmV0' },
      { urls: 'turn:media.example.test:3478?transport=tcp', username: '1700000000:anna', credential: 'c2VjcmV0' },
      { urls: 'turns:media.example.test:5349?transport=tcp', username: '1700000000:anna', credential: 'c2VjcmV0' },
    ],
  });
});

test('every field of the credentials object is copied, and one named urls wins', () => {
  const { iceServers } = buildIceConfig('h', { username: 'u', credential: 'c', credentialType: 'password', urls: 'turn:other:1' }, 'p');
  assert.deepEqual(iceServers[2], { urls: 'turn:other:1', username: 'u', credential: 'c', credentialType: 'password' });
  assert.equal(iceServers.length, 5);
});

test('a urls field of the credentials is copied only when it holds TURN URLs; otherwise it is left out and the entries keep their own', () => {
  const own = ['turn:h:3478', 'turn:h:3478?transport=tcp', 'turns:h:5349?transport=tcp'];
  const cases = [
    // [the credentials' urls, the URLs of the three TURN entries]
    ['turn:other.test:1', Array(3).fill('turn:other.test:1')],
    [['turns:other.test:5349?transport=tcp', 'turn:[2001:db8::1]:3478'], Array(3).fill(['turns:other.test:5349?transport=tcp', 'turn:[2001:db8::1]:3478'])],
    ['', own],
    [[], own],
    [42, own],
    [null, own],
    [{ url: 'turn:x' }, own],
    ['stun:other.test:3478', own],
    ['https://other.test/', own],
    ['turn:', own],
    [['turn:ok.test', 'stun:bad.test'], own],
    [['turn:ok.test', 7], own],
    ['turn:bad host', own],
  ];
  for (const [urls, expected] of cases) {
    const { iceServers } = buildIceConfig('h', { username: 'u', credential: 'c', urls }, 'p');
    assert.deepEqual(iceServers.slice(2).map((e) => e.urls), expected, JSON.stringify(urls));
    for (const e of iceServers.slice(2)) assert.deepEqual([e.username, e.credential], ['u', 'c']);
  }
});

test('credentials a TURN entry cannot use count as none: the browser would refuse the whole list', () => {
  const unusable = [undefined, null, false, '', 'text', 42, {}, [], ['u', 'c'], { username: 'u' }, { credential: 'c' }, { username: 1, credential: 'c' }, { username: 'u', credential: null }, Object.assign(['u', 'c'], { username: 'u', credential: 'c' })];
  for (const creds of unusable) {
    assert.equal(buildIceConfig('h', creds, 'p').iceServers.length, 2, JSON.stringify(creds));
  }
});

test('a TURN host is used only as a bare host: a port, a path or a scheme in it is refused', () => {
  const cases = [
    // [reply's turnHost, host in the URLs or null]
    ['turn.example.test', 'turn.example.test'],
    ['Turn.Example.TEST', 'turn.example.test'],
    ['203.0.113.7', '203.0.113.7'],
    ['2001:db8::7', '[2001:db8::7]'],
    ['[2001:db8::7]', '[2001:db8::7]'],
    ['turn.example.test:3478', null],
    ['203.0.113.7:3478', null],
    ['[2001:db8::7]:3478', null],
    ['turn.example.test/relay', null],
    ['turn.example.test?x=1', null],
    ['turn:turn.example.test', null],
    ['user@turn.example.test', null],
    ['turn example', null],
    ['', null],
    [null, null],
    [42, null],
    [{ host: 'x' }, null],
  ];
  for (const [host, expected] of cases) assert.equal(usableTurnHost(host), expected, JSON.stringify(host));
});

test('iceConfig never hands the browser a list it refuses: an unusable host gives way to the service host, unusable credentials to none', () => {
  const saved = { turnHost: state.turnHost, turnCreds: state.turnCreds };
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    state.turnHost = 'turn.session.test:3478';
    state.turnCreds = { username: 'x', credential: 'y' };
    assert.deepEqual(iceConfig().iceServers.map((s) => s.urls).filter((u) => !u.includes('stun.example.test')), [
      'stun:chat.example.test:3478',
      'turn:chat.example.test:3478',
      'turn:chat.example.test:3478?transport=tcp',
      'turns:chat.example.test:5349?transport=tcp',
    ]);
    state.turnHost = 'turn.session.test';
    state.turnCreds = {};
    assert.equal(iceConfig().iceServers.length, 2);
    assert.equal(warnings.length, 2, warnings.join('\n'));
    assert.match(warnings[0], /^\[webrtc\] TURN host "turn.session.test:3478" is not a bare host name; using chat.example.test$/);
    assert.match(warnings[1], /^\[webrtc\] the TURN credentials carry no text username and credential/);
  } finally {
    console.warn = warn;
    Object.assign(state, saved);
  }
});

test('iceConfig warns once per connection about a credentials urls field it leaves out, and keeps the relay', () => {
  const saved = { turnHost: state.turnHost, turnCreds: state.turnCreds };
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    state.turnHost = 'turn.session.test';
    state.turnCreds = { username: 'x', credential: 'y', urls: '' };
    const { iceServers } = iceConfig();
    assert.equal(iceServers.length, 5);
    assert.deepEqual(iceServers[2], { urls: 'turn:turn.session.test:3478', username: 'x', credential: 'y' });
    assert.deepEqual(warnings, ["[webrtc] the TURN credentials' urls field holds no TURN URLs; ignoring it"]);
    state.turnCreds = { username: 'x', credential: 'y', urls: 'turn:relay.session.test' };
    iceConfig();
    assert.equal(warnings.length, 1, warnings.join('\n'));
  } finally {
    console.warn = warn;
    Object.assign(state, saved);
  }
});

test('iceConfig takes the session TURN host and credentials and the build setting public STUN host', () => {
  const saved = { turnHost: state.turnHost, turnCreds: state.turnCreds };
  try {
    state.turnHost = 'turn.session.test';
    state.turnCreds = { username: 'x', credential: 'y' };
    const { iceServers } = iceConfig();
    assert.deepEqual(iceServers.map((s) => s.urls), [
      'stun:turn.session.test:3478',
      'stun:stun.example.test:19302',
      'turn:turn.session.test:3478',
      'turn:turn.session.test:3478?transport=tcp',
      'turns:turn.session.test:5349?transport=tcp',
    ]);
    // built afresh: a later change of the session shows in the next configuration
    state.turnCreds = null;
    assert.equal(iceConfig().iceServers.length, 2);
  } finally {
    Object.assign(state, saved);
  }
});

test('the later name by UTF-16 code units is the polite side; exactly one side of a pair is', () => {
  const cases = [
    // [local, remote, polite]
    ['bob', 'alice', true],
    ['alice', 'bob', false],
    ['anna', 'ann', true], // a proper prefix is the smaller
    ['ann', 'anna', false],
    ['Zoe', 'adam', false], // upper case sorts before lower case
    ['Анна', 'Борис', false],
    ['bob', 'Борис', false], // Latin before Cyrillic
    // U+FFFF is one code unit 0xFFFF; U+10000 is the pair 0xD800 0xDC00, which is smaller,
    // although its code point is larger
    ['\uFFFF', '\u{10000}', true],
    ['\u{10000}', '\uFFFF', false],
    ['a b', 'a_b', false], // space 0x20 before underscore 0x5F
  ];
  for (const [local, remote, polite] of cases) {
    assert.equal(isPolite(local, remote), polite, `${local} towards ${remote}`);
    assert.equal(isPolite(remote, local), !polite, `${remote} towards ${local}`);
  }
});

test('badge texts by connection state', () => {
  const table = { connecting: '⏳', failed: '❌', disconnected: '🔌', connected: '', new: '', closed: '', checking: '', toString: '' };
  for (const [s, text] of Object.entries(table)) assert.equal(badgeTextFor(s), text, s);
});

test('ping grades apply to the rounded value', () => {
  const cases = [
    [0, 'ping-good'],
    [79, 'ping-good'],
    [80, 'ping-ok'],
    [199, 'ping-ok'],
    [200, 'ping-bad'],
    [1500, 'ping-bad'],
  ];
  for (const [ms, grade] of cases) assert.equal(pingGrade(ms), grade, String(ms));
});

test('the round-trip time comes from the first succeeded candidate pair that has one', () => {
  const pair = (s, rtt, extra = {}) => ({ type: 'candidate-pair', state: s, ...(rtt === undefined ? {} : { currentRoundTripTime: rtt }), ...extra });
  assert.equal(roundTripMs([pair('succeeded', 0.0796)]), 80); // 79.6 ms shows 80 (and grades ping-ok)
  assert.equal(pingGrade(roundTripMs([pair('succeeded', 0.0796)])), 'ping-ok');
  assert.equal(roundTripMs([pair('succeeded', 0.0794)]), 79);
  assert.equal(
    roundTripMs([{ type: 'transport' }, pair('in-progress', 0.01), pair('succeeded', undefined), pair('succeeded', 0.2), pair('succeeded', 0.05)]),
    200,
  );
  assert.equal(roundTripMs([pair('failed', 0.01), { type: 'remote-candidate', currentRoundTripTime: 0.01 }]), null);
  assert.equal(roundTripMs([]), null);
});

test('a captured key shows as Space, a single character upper-cased, or the key name unchanged', () => {
  const cases = [
    [' ', 'Space'],
    ['a', 'A'],
    ['я', 'Я'],
    ['1', '1'],
    ['ß', 'SS'],
    ['Shift', 'Shift'],
    ['F5', 'F5'],
    ['CapsLock', 'CapsLock'],
    ['Escape', 'Escape'],
    ['😀', '😀'], // one character, two code units
  ];
  for (const [key, shown] of cases) assert.equal(keyDisplayText(key), shown, JSON.stringify(key));
});

test('stored volumes read as a number from 0 to 1, absent or unreadable as 1', () => {
  const cases = [
    [null, 1],
    ['', 1],
    ['1', 1],
    ['0', 0],
    ['0.35', 0.35],
    ['1.7', 1], // above 1 plays at 1
    ['-0.2', 0],
    ['abc', 1],
    ['Infinity', 1],
    [0.5, 0.5],
  ];
  for (const [text, volume] of cases) assert.equal(parseVolume(text), volume, JSON.stringify(text));
});

test('slider positions: volume times 100, capped at 100, rounded', () => {
  const cases = [
    [1, 100],
    [0, 0],
    [0.35, 35],
    [0.354, 35],
    [0.355, 36],
    [1.5, 100],
  ];
  for (const [volume, position] of cases) assert.equal(sliderValueFor(volume), position, String(volume));
});

test('the menu stays 200 px from the right and 120 px from the bottom edge, with no lower bound', () => {
  assert.deepEqual(menuPosition(100, 50, 860, 640), { left: 100, top: 50 });
  assert.deepEqual(menuPosition(850, 630, 860, 640), { left: 660, top: 520 });
  assert.deepEqual(menuPosition(660, 520, 860, 640), { left: 660, top: 520 });
  assert.deepEqual(menuPosition(50, 60, 150, 100), { left: -50, top: -20 });
});

test('device options without a label show the kind and the first 8 characters of the id', () => {
  assert.equal(deviceOptionText({ deviceId: 'abcdef0123456789', label: '' }, 'Микрофон'), 'Микрофон (abcdef01)');
  assert.equal(deviceOptionText({ deviceId: 'short', label: '' }, 'Динамик'), 'Динамик (short)');
  assert.equal(deviceOptionText({ deviceId: 'abcdef0123456789', label: 'USB Headset' }, 'Микрофон'), 'USB Headset');
});

test('capture constraints: exactly the chosen device, or the default one; never video', () => {
  assert.deepEqual(micConstraints('dev-1'), { audio: { deviceId: { exact: 'dev-1' } }, video: false });
  assert.deepEqual(micConstraints(''), { audio: true, video: false });
});

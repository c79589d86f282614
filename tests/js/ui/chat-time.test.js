import '../page-globals.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatChatTime } from '../../../page/src/ui/chat.js';

test('chat time is the local hour and minute, two digits each, 24-hour clock', () => {
  const cases = [
    { date: new Date(2024, 0, 15, 9, 5), expected: '09:05' },
    { date: new Date(2024, 0, 15, 0, 0), expected: '00:00' },
    { date: new Date(2024, 5, 30, 13, 7, 59), expected: '13:07' },
    { date: new Date(2024, 11, 31, 23, 59), expected: '23:59' },
  ];
  for (const c of cases) assert.equal(formatChatTime(c.date.getTime()), c.expected, `date: ${c.date}`);
});

test('a time stamp that is not a time gives an empty time instead of an exception', () => {
  for (const ts of [undefined, NaN, 'soon', {}, 1e20]) assert.equal(formatChatTime(ts), '', `ts: ${ts}`);
});

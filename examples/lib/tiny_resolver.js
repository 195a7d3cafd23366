'use strict';
// A DNS resolver that knows one name, for the demo's guest: the relay's gateway asks it
// (--gateway-dns) instead of this host's own resolvers, so the guest's lookups go nowhere else.
// An A record for the name; no records for its other types; NXDOMAIN for every other name.

const dgram = require('node:dgram');

const TYPE_A = 1;

// The question's name and type, or null for what is not a query with one question.
function readQuestion(message) {
  if (message.length < 12 || (message[2] & 0x80) !== 0 || message.readUInt16BE(4) !== 1) return null;
  const labels = [];
  let at = 12;
  while (at < message.length && message[at] !== 0) {
    if (message[at] > 63) return null;
    labels.push(message.subarray(at + 1, at + 1 + message[at]).toString('latin1'));
    at += 1 + message[at];
  }
  if (at + 5 > message.length) return null;
  return { name: labels.join('.').toLowerCase(), type: message.readUInt16BE(at + 1), end: at + 5 };
}

function answerFor(query, name, address) {
  const question = readQuestion(query);
  if (!question) return null;
  const known = question.name === name;
  const withRecord = known && question.type === TYPE_A;
  const header = Buffer.alloc(12);
  query.copy(header, 0, 0, 2);
  // A response, recursion desired and available; NXDOMAIN for a name it does not know.
  header.writeUInt16BE(0x8180 | (known ? 0 : 3), 2);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(withRecord ? 1 : 0, 6);
  const parts = [header, query.subarray(12, question.end)];
  if (withRecord) {
    const record = Buffer.alloc(16);
    record.writeUInt16BE(0xc00c, 0);  // the question's name
    record.writeUInt16BE(TYPE_A, 2);
    record.writeUInt16BE(1, 4);       // IN
    record.writeUInt32BE(60, 6);      // TTL
    record.writeUInt16BE(4, 10);
    Buffer.from(address.split('.').map(Number)).copy(record, 12);
    parts.push(record);
  }
  return { question, message: Buffer.concat(parts) };
}

// Listens on 127.0.0.1 (a free port); `onQuery` hears of each question answered.
function startResolver({ name, address, onQuery = () => {} }) {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (query, from) => {
    const answer = answerFor(query, name, address);
    if (!answer) return;
    onQuery(answer.question);
    socket.send(answer.message, from.port, from.address);
  });
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => resolve({ port: socket.address().port, close: () => socket.close() }));
  });
}

module.exports = { startResolver, answerFor };

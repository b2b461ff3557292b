// The sandbox's host, for one contract and top-level calls only, around V8 (node): the third
// engine of the differential fuzz target (engine_diff_fuzz.cpp). It runs the module as the
// sandbox rewrote it (gas counter, write notices, depth counter, NaN canonicalisation) and
// plays the host's part the way sandbox/src does: prices of `emit`, `panic` and saved pages,
// length checks first, rollback of a failed call, trap texts.
//
// Reads one JSON job from standard input:
//   {"wasm": hex, "buffer": A, "services": ["emit", ...], "globals": n, "exports": k,
//    "prices": {...}, "limits": {"topic": 256}, "calls": [{"export": i, "argument": hex, "gas": g}]}
// and writes one JSON line per call: {"outcome", "data" (hex), "gas", "memory" (SHA-256 hex),
// "size", "globals" (decimal strings), "events": [[topic hex, payload hex]...], "lost": true when
// a rollback could not put a NaN back into a float global (later calls are not comparable)}.
'use strict';
const crypto = require('crypto');

const kBuffer = 65536;
const kPage = 4096;
const kNoCachedPage = 0xfffff000;
const kMaxWasmFrames = 1024;

function hex(bytes) { return Buffer.from(bytes).toString('hex'); }
function unhex(text) { return new Uint8Array(Buffer.from(text, 'hex')); }

class HostTrap extends Error {}

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const job = JSON.parse(input);
  const prices = job.prices;
  const module = await WebAssembly.compile(unhex(job.wasm));

  let instance = null;
  let call = null;  // the call in progress: saved pages, events, why it trapped
  const exported = () => instance.exports;
  const memory = () => new Uint8Array(exported().mem.buffer);
  const gas = () => exported().gas.value;
  const charge = (price) => {
    if (gas() < BigInt(price)) {
      exported().gas.value = -1n;
      throw new HostTrap('out of gas');
    }
    exported().gas.value = gas() - BigInt(price);
  };
  const fail = (reason) => {
    call.serviceTrap = reason;
    throw new HostTrap(reason);
  };
  const inBounds = (offset, length) => offset <= memory().length && length <= memory().length - offset;
  const pagesOf = (offset, length) => {
    const size = memory().length;
    const pages = [];
    if (length === 0 || offset >= size) return pages;
    const end = Math.min(size, offset + length);
    for (let page = Math.floor(offset / kPage); page * kPage < end; ++page) pages.push(page);
    return pages;
  };
  const save = (page) => {
    if (call.saved.has(page)) return;
    call.saved.set(page, memory().slice(page * kPage, page * kPage + kPage));
  };

  const services = {
    caller: () => { charge(prices.host_caller); return 0; },
    callstack: () => { charge(prices.host_callstack); return 0; },
    c: (id, name, nameLength, argumentLength) => {
      if (!inBounds(id, 32)) fail('c: the contract id lies outside memory');
      if (nameLength > job.limits.name) fail('c: the function name is longer than the host\'s limit');
      if (!inBounds(name, nameLength)) fail('c: the function name lies outside memory');
      if (argumentLength > kBuffer) fail('c: the argument length exceeds the 65536-byte buffer');
      charge(prices.host_call + prices.host_per_byte * nameLength);
      return -3;  // no other contract exists here
    },
    emit: (topic, topicLength, payloadLength) => {
      if (topicLength > job.limits.topic) fail('emit: the topic is longer than the host\'s limit');
      if (!inBounds(topic, topicLength)) fail('emit: the topic lies outside memory');
      if (payloadLength > kBuffer) fail('emit: the payload length exceeds the 65536-byte buffer');
      charge(prices.host_emit + prices.host_per_byte * (topicLength + payloadLength));
      const m = memory();
      call.events.push([hex(m.slice(topic, topic + topicLength)), hex(m.slice(job.buffer, job.buffer + payloadLength))]);
    },
    panic: (length) => {
      if (length > kBuffer) fail('panic: the message length exceeds the 65536-byte buffer');
      charge(prices.host_panic);
      call.panic = memory().slice(job.buffer, job.buffer + length);
      throw new HostTrap('panic');
    },
  };
  const mark = (address, length) => {
    const pages = pagesOf(address, length);
    const unsaved = pages.filter((page) => !call.saved.has(page)).length;
    if (unsaved > 0) charge(prices.page_save * unsaved);
    pages.forEach(save);
    const size = memory().length;
    if (length === 0 || address >= size || address + length > size) return;
    const page = (address & ~(kPage - 1)) >>> 0;
    if (address + length - 1 - page >= kPage) return;
    exported().page1.value = exported().page0.value;
    exported().page0.value = page | 0;
  };
  const imports = {env: {}, tarvik: {mark}};
  for (const name of job.services) imports.env[name] = services[name];

  const instantiate = () => new WebAssembly.Instance(module, imports);
  const globalsOf = () => {
    const values = [];
    for (let i = 0; i < job.globals; ++i) {
      const g = exported()['g' + i];
      const kind = job.global_kinds[i];
      let bits;
      if (kind === 'i32') bits = BigInt(g.value >>> 0);
      else if (kind === 'i64') bits = BigInt.asUintN(64, g.value);
      else if (kind === 'f32') { const v = new DataView(new ArrayBuffer(4)); v.setFloat32(0, g.value, true); bits = BigInt(v.getUint32(0, true)); }
      else { const v = new DataView(new ArrayBuffer(8)); v.setFloat64(0, g.value, true); bits = v.getBigUint64(0, true); }
      values.push(bits);
    }
    return values;
  };
  // Puts back the globals that changed. A JavaScript number carries no NaN's bits: a float
  // global that held a NaN cannot be put back exactly; true when that happened (the state is
  // then no longer the sandbox's, and the comparison stops there).
  const isNaNBits = (bits, kind) =>
    kind === 'f32' ? (bits & 0x7f800000n) === 0x7f800000n && (bits & 0x7fffffn) !== 0n
    : kind === 'f64' ? (bits & 0x7ff0000000000000n) === 0x7ff0000000000000n && (bits & 0xfffffffffffffn) !== 0n
    : false;
  const setGlobals = (values) => {
    const now = globalsOf();
    let lost = false;
    for (let i = 0; i < job.globals; ++i) {
      if (now[i] === values[i]) continue;
      const g = exported()['g' + i];
      const kind = job.global_kinds[i];
      if (isNaNBits(values[i], kind)) lost = true;
      if (kind === 'i32') g.value = Number(BigInt.asIntN(32, values[i]));
      else if (kind === 'i64') g.value = BigInt.asIntN(64, values[i]);
      else if (kind === 'f32') { const v = new DataView(new ArrayBuffer(4)); v.setUint32(0, Number(values[i]), true); g.value = v.getFloat32(0, true); }
      else { const v = new DataView(new ArrayBuffer(8)); v.setBigUint64(0, values[i], true); g.value = v.getFloat64(0, true); }
    }
    return lost;
  };
  const trapText = (error) => {
    const text = String(error.message);
    if (/out of bounds/.test(text)) return 'out of bounds memory access';
    if (/unreachable/.test(text)) return 'unreachable executed';
    if (/divide by zero|remainder by zero/.test(text)) return 'integer divide by zero';
    if (/integer overflow/.test(text)) return 'integer overflow';
    // V8 gives one text for a NaN and for a number out of range; the sandbox tells them apart.
    if (/unrepresentable/.test(text)) return 'float unrepresentable in integer range';
    if (/table|signature|null function/.test(text)) return 'indirect call failed';
    return text;
  };

  instance = instantiate();
  for (const request of job.calls) {
    const before = {bytes: memory().slice(), globals: globalsOf()};
    call = {saved: new Map(), events: [], panic: null, serviceTrap: null};
    const limit = BigInt(request.gas);
    exported().gas.value = limit;
    exported().depth.value = 0;
    exported().page0.value = kNoCachedPage | 0;
    exported().page1.value = kNoCachedPage | 0;
    const argument = unhex(request.argument);
    const copied = argument.slice(0, kBuffer);
    pagesOf(job.buffer, copied.length).forEach(save);  // the host's own write: not charged
    memory().set(copied, job.buffer);
    let outcome = 'Ok', data = new Uint8Array(0), length = 0;
    try {
      length = exported()['e' + request.export](argument.length) >>> 0;
    } catch (error) {
      if (!(error instanceof HostTrap) && !(error instanceof WebAssembly.RuntimeError)) throw error;
      if (call.panic) { outcome = 'Panic'; data = call.panic; }
      else if (gas() < 0n) outcome = 'OutOfGas';
      else if (call.serviceTrap) { outcome = 'Panic'; data = Buffer.from('trap: ' + call.serviceTrap); }
      else if ((exported().depth.value >>> 0) > kMaxWasmFrames) { outcome = 'Panic'; data = Buffer.from('trap: call stack exhausted'); }
      else { outcome = 'Panic'; data = Buffer.from('trap: ' + trapText(error)); }
    }
    const remaining = gas();
    let used = outcome === 'OutOfGas' ? limit : limit - remaining;
    if (outcome === 'Ok') {
      if (length > kBuffer) { outcome = 'Panic'; data = Buffer.from('result length ' + (length | 0) + ' is outside the 65536-byte buffer'); }
      else data = memory().slice(job.buffer, job.buffer + length);
    }
    const events = outcome === 'Ok' ? call.events : [];
    let lost = false;
    if (outcome !== 'Ok') {
      // Memory cannot shrink in place: a fresh instance, grown to the old size and filled.
      const grown = memory().length !== before.bytes.length;
      if (grown) {
        instance = instantiate();
        const pages = (before.bytes.length - memory().length) / 65536;
        if (pages > 0) exported().mem.grow(pages);
      }
      memory().set(before.bytes);
      lost = setGlobals(before.globals);
    }
    const digest = crypto.createHash('sha256').update(memory()).digest('hex');
    process.stdout.write(JSON.stringify({outcome, data: hex(data), gas: used.toString(), memory: digest,
      size: memory().length, globals: globalsOf().map(String), events, lost}) + '\n');
  }
}

main().catch((error) => { process.stderr.write(String(error.stack) + '\n'); process.exit(1); });

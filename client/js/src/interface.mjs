// The registry's interface file read into types, and the codec that runs from it: JSON values
// (the tool's forms, u64 as BigInt) to the bytes the registry archives and back, event
// payloads by their topic, and abort messages by the catalogue's texts.
import { CheckError, MAX_PENDING, Validator, Writer } from "./archive.mjs";

const NUMBER_SIZES = { unit: 0, u8: 1, bool: 1, u32: 4, u64: 8 };

// "OutOfGas" -> "out_of_gas"
const snakeCase = (name) => name.replace(/[A-Z]/g, (c, i) => (i === 0 ? "" : "_") + c.toLowerCase());

export class InterfaceError extends Error {
  constructor(where, what) {
    super(where ? `${where}: ${what}` : what);
    this.name = "InterfaceError";
    this.where = where;
  }
}

const fail = (where, what) => {
  throw new InterfaceError(where, what);
};

const describeJson = (value) => {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  if (typeof value === "object") return "an object";
  if (typeof value === "string") return `the string ${JSON.stringify(value)}`;
  return String(value);
};

const fieldPath = (where, name) => (where ? `${where}.${name}` : name);

// ---- reading the file ----

function readTypes(document) {
  const layouts = document.types;
  if (layouts === null || typeof layouts !== "object") fail("types", "expected an object of layouts by type name");
  const types = new Map();
  for (const name of Object.keys(layouts)) types.set(name, { name });
  const done = new Set();
  const visiting = new Set();
  const reference = (name, where) => {
    if (typeof name !== "string" || !types.has(name)) fail(where, `names the type ${JSON.stringify(name)}, which types does not describe`);
    describe(name);
    return types.get(name);
  };
  const number = (object, key, where) => {
    const value = object?.[key];
    if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) fail(fieldPath(where, key), "expected a number from 0 to 4294967295");
    return value;
  };
  const field = (entry, where, container, named = true) => {
    const f = { name: named ? entry?.name : "value", offset: number(entry, "offset", where), type: reference(entry?.type, fieldPath(where, "type")) };
    if (named && typeof f.name !== "string") fail(fieldPath(where, "name"), "expected a string");
    if (f.offset % f.type.align !== 0 || f.offset + f.type.size > container.size)
      fail(where, `a ${f.type.name} at offset ${f.offset} does not lie inside the ${container.size} bytes of ${container.name} at its alignment`);
    return f;
  };
  const fields = (list, where, container) => {
    if (!Array.isArray(list)) fail(where, "expected an array of fields");
    return list.map((entry, i) => field(entry, `${where}[${i}]`, container));
  };
  const outOfLine = (layout, type, count, where) => {
    const header = layout.out_of_line;
    type.countAt = number(header, count, `${where}.out_of_line`);
    type.offsetAt = number(header, "offset", `${where}.out_of_line`);
    if (type.size !== 8 || type.align !== 4 || type.countAt + type.offsetAt !== 4 || type.countAt === type.offsetAt)
      fail(`${where}.out_of_line`, "an out-of-line form is 8 bytes, alignment 4: a count and an offset at 0 and 4");
  };
  function describe(name) {
    if (done.has(name)) return;
    const where = `types.${name}`;
    if (visiting.has(name)) fail(where, "the type contains itself");
    visiting.add(name);
    const layout = layouts[name];
    const type = types.get(name);
    type.kind = layout?.kind;
    if (!["unit", "u8", "bool", "u32", "u64", "bytes", "record", "pair", "enum", "option", "string", "list"].includes(type.kind))
      fail(`${where}.kind`, `unknown kind ${JSON.stringify(type.kind)}`);
    type.size = number(layout, "size", where);
    type.align = number(layout, "align", where);
    if (type.align === 0 || (type.align & (type.align - 1)) !== 0 || type.size % type.align !== 0)
      fail(where, "the size must be a multiple of the alignment, a power of two");
    if (type.kind in NUMBER_SIZES && (type.size !== NUMBER_SIZES[type.kind] || type.align !== Math.max(1, type.size)))
      fail(where, `a ${type.kind} has size ${NUMBER_SIZES[type.kind]}`);
    switch (type.kind) {
      case "record":
        type.fields = fields(layout.fields, `${where}.fields`, type);
        break;
      case "pair":
        type.fields = fields(layout.fields, `${where}.fields`, type);
        if (type.fields.length !== 2) fail(`${where}.fields`, "a pair has two fields");
        break;
      case "option":
        type.fields = [field(layout.value, `${where}.value`, type, false)];
        if (type.fields[0].offset < 1) fail(`${where}.value`, "the value lies after the tag");
        break;
      case "list":
        type.fields = [{ name: "element", offset: 0, type: reference(layout.element, `${where}.element`) }];
        outOfLine(layout, type, "count", where);
        break;
      case "string":
        type.inlineMax = number(layout, "inline_max", where);
        if (type.inlineMax >= type.size) fail(`${where}.inline_max`, "an inline text keeps its length in the last byte");
        outOfLine(layout, type, "length", where);
        break;
      case "enum": {
        const list = layout.variants;
        if (!Array.isArray(list) || list.length === 0 || list.length > 256) fail(`${where}.variants`, "expected an array of 1 to 256 variants");
        type.variants = list.map((v, i) => {
          const here = `${where}.variants[${i}]`;
          if (v?.tag !== i) fail(`${here}.tag`, `variants are listed by tag: expected ${i}`);
          if (typeof v.name !== "string") fail(`${here}.name`, "expected a string");
          const variantFields = fields(v.fields, `${here}.fields`, type);
          for (const f of variantFields) {
            if (f.offset === 0) fail(`${here}.fields`, "the tag is at offset 0");
            if (f.name === "kind") fail(`${here}.fields`, "a field may not be named kind");
          }
          return { name: v.name, jsonName: snakeCase(v.name), fields: variantFields };
        });
        const anyFields = type.variants.some((v) => v.fields.length > 0);
        const keyed = type.variants.every((v) => v.fields.length === 0 || (v.fields.length === 1 && v.fields[0].name === "value"));
        type.form = !anyFields ? "names" : keyed ? "keyed" : "tagged";
        break;
      }
    }
    visiting.delete(name);
    done.add(name);
  }
  for (const name of types.keys()) describe(name);
  return types;
}

// ---- JSON to bytes ----

const isEnum = (type) => type.kind === "enum" || type.kind === "option";

function readUnsigned(value, where, bits) {
  const max = (1n << BigInt(bits)) - 1n;
  let n;
  if (typeof value === "bigint") n = value;
  else if (typeof value === "number" && Number.isSafeInteger(value)) n = BigInt(value);
  else if (typeof value === "string" && /^[0-9]+$/.test(value)) n = BigInt(value);
  else fail(where, `expected an unsigned integer, got ${describeJson(value)}`);
  if (n < 0n || n > max) fail(where, `value ${n} out of range (0 to ${max})`);
  return n;
}

function readHex(value, where, size) {
  const expected = `expected ${size * 2} hex digits`;
  if (typeof value !== "string") fail(where, `${expected}, got ${describeJson(value)}`);
  const digits = value.startsWith("0x") ? value.slice(2) : value;
  if (digits.length !== size * 2) fail(where, `${expected}, got ${digits.length}`);
  const bad = digits.search(/[^0-9a-fA-F]/);
  if (bad >= 0) fail(where, `invalid hex digit '${digits[bad]}' at position ${bad}`);
  const out = new Uint8Array(size);
  for (let i = 0; i < size; ++i) out[i] = parseInt(digits.substr(2 * i, 2), 16);
  return out;
}

function checkKeys(value, where, names) {
  const list = names.join(", ");
  if (value === null || typeof value !== "object" || Array.isArray(value)) fail(where, `expected an object with ${list}, got ${describeJson(value)}`);
  for (const key of Object.keys(value)) if (!names.includes(key)) fail(fieldPath(where, key), `unknown field (expected ${list})`);
  for (const name of names) if (!(name in value)) fail(fieldPath(where, name), "missing field");
}

const choices = (type) => type.variants.map((v) => JSON.stringify(v.jsonName)).join(", ");

// A JSON value read against its type, before anything is written: {number, bytes, members, tag}.
function readValue(type, json, where) {
  switch (type.kind) {
    case "unit":
      if (json !== null && json !== undefined) fail(where, `takes no argument, got ${describeJson(json)}`);
      return {};
    case "u8":
    case "u32":
    case "u64":
      return { number: readUnsigned(json, where, type.size * 8) };
    case "bool":
      if (typeof json !== "boolean") fail(where, `expected true or false, got ${describeJson(json)}`);
      return { number: json ? 1n : 0n };
    case "bytes":
      return { bytes: readHex(json, where, type.size) };
    case "string":
      if (typeof json !== "string") fail(where, `expected a string, got ${describeJson(json)}`);
      return { bytes: new TextEncoder().encode(json) };
    case "record":
    case "pair":
      checkKeys(json, where, type.fields.map((f) => f.name));
      return { members: type.fields.map((f) => readValue(f.type, json[f.name], fieldPath(where, f.name))) };
    case "option":
      if (json === null || json === undefined) return { tag: 0 };
      return { tag: 1, members: [readValue(type.fields[0].type, json, where)] };
    case "list":
      if (!Array.isArray(json)) fail(where, `expected an array, got ${describeJson(json)}`);
      return { members: json.map((item, i) => readValue(type.fields[0].type, item, `${where}[${i}]`)) };
    case "enum":
      return readVariant(type, json, where);
  }
}

function readVariant(type, json, where) {
  const named = (name) => type.variants.findIndex((v) => v.jsonName === name);
  if (typeof json === "string") {
    const tag = named(json);
    if (tag < 0 || type.variants[tag].fields.length > 0) fail(where, `expected one of ${choices(type)}, got ${describeJson(json)}`);
    return { tag, members: [] };
  }
  if (type.form === "names") fail(where, `expected one of ${choices(type)}, got ${describeJson(json)}`);
  if (type.form === "keyed") {
    if (json === null || typeof json !== "object" || Array.isArray(json) || Object.keys(json).length !== 1)
      fail(where, `expected an object with one key of ${choices(type)}, got ${describeJson(json)}`);
    const key = Object.keys(json)[0];
    const tag = named(key);
    if (tag < 0) fail(where, `unknown variant ${JSON.stringify(key)} (expected one of ${choices(type)})`);
    const variant = type.variants[tag];
    if (variant.fields.length === 0) fail(fieldPath(where, key), "this variant has no value");
    return { tag, members: [readValue(variant.fields[0].type, json[key], fieldPath(where, key))] };
  }
  if (json === null || typeof json !== "object" || typeof json.kind !== "string")
    fail(where, `expected an object with "kind" one of ${choices(type)}, got ${describeJson(json)}`);
  const tag = named(json.kind);
  if (tag < 0) fail(fieldPath(where, "kind"), `unknown variant ${JSON.stringify(json.kind)} (expected one of ${choices(type)})`);
  const variant = type.variants[tag];
  checkKeys(json, where, ["kind", ...variant.fields.map((f) => f.name)]);
  return { tag, members: variant.fields.map((f) => readValue(f.type, json[f.name], fieldPath(where, f.name))) };
}

const fieldsOf = (type, value) => (type.kind === "enum" ? type.variants[value.tag].fields : type.fields);

function pendingOf(type, value) {
  switch (type.kind) {
    case "string":
      return value.bytes.length > type.inlineMax ? 1 : 0;
    case "list":
      return 1 + value.members.reduce((n, item) => n + pendingOf(type.fields[0].type, item), 0);
    case "option":
      return value.tag ? pendingOf(type.fields[0].type, value.members[0]) : 0;
    case "record":
    case "pair":
    case "enum":
      return fieldsOf(type, value).reduce((n, f, i) => n + pendingOf(f.type, value.members[i]), 0);
    default:
      return 0;
  }
}

function store(bytes, at, value, size) {
  let n = BigInt.asUintN(size * 8, BigInt(value));
  for (let i = 0; i < size; ++i, n >>= 8n) bytes[at + i] = Number(n & 0xffn);
}

// Out-of-line data first, in the order of the fields, as the registry's layouts write it.
function resolve(type, value, w) {
  switch (type.kind) {
    case "string":
      if (value.bytes.length > type.inlineMax) {
        w.remember(w.pos);
        w.write(value.bytes);
      }
      return;
    case "list": {
      const element = type.fields[0].type;
      if (isEnum(element)) w.claimScratch(value.members.length);
      for (const item of value.members) resolve(element, item, w);
      w.beginElements(element.align);
      for (const item of value.members) {
        const at = w.reserve(element.size);
        emplace(element, item, at, w);
      }
      return;
    }
    case "option":
      if (value.tag) resolve(type.fields[0].type, value.members[0], w);
      return;
    case "record":
    case "pair":
    case "enum":
      fieldsOf(type, value).forEach((f, i) => resolve(f.type, value.members[i], w));
      return;
  }
}

// The value's image at `at` (zero bytes), taking back the queued positions in the same order.
function emplace(type, value, at, w) {
  const bytes = w.bytes;
  switch (type.kind) {
    case "u8":
    case "bool":
    case "u32":
    case "u64":
      store(bytes, at, value.number, type.size);
      return;
    case "bytes":
      bytes.set(value.bytes, at);
      return;
    case "string":
      if (value.bytes.length <= type.inlineMax) {
        bytes.set(value.bytes, at);
        bytes[at + type.size - 1] = value.bytes.length;
      } else {
        store(bytes, at + type.countAt, value.bytes.length, 4);
        store(bytes, at + type.offsetAt, w.recall() - at, 4);
      }
      return;
    case "list":
      store(bytes, at + type.offsetAt, w.recall() - at, 4);
      store(bytes, at + type.countAt, value.members.length, 4);
      return;
    case "option":
      if (!value.tag) return;
      bytes[at] = 1;
      emplace(type.fields[0].type, value.members[0], at + type.fields[0].offset, w);
      return;
    case "enum":
      bytes[at] = value.tag;
    // fall through
    case "record":
    case "pair":
      fieldsOf(type, value).forEach((f, i) => emplace(f.type, value.members[i], at + f.offset, w));
      return;
  }
}

// ---- bytes to JSON ----

const load = (bytes, at, size) => {
  let n = 0n;
  for (let i = size - 1; i >= 0; --i) n = (n << 8n) | BigInt(bytes[at + i]);
  return n;
};
const loadOffset = (bytes, at) => Number(BigInt.asIntN(32, load(bytes, at, 4)));
const loadCount = (bytes, at) => Number(load(bytes, at, 4));

// The checks the registry's layouts make, in their order.
function check(type, v, at) {
  const bytes = v.bytes;
  switch (type.kind) {
    case "string":
      if (bytes[at + type.size - 1] <= type.inlineMax) return;
      v.checkSubtree(at, loadOffset(bytes, at + type.offsetAt), loadCount(bytes, at + type.countAt), 1, 1);
      return;
    case "list": {
      const element = type.fields[0].type;
      const count = loadCount(bytes, at + type.countAt);
      const target = v.checkSubtree(at, loadOffset(bytes, at + type.offsetAt), count, element.size, element.align);
      for (let i = 0; i < count; ++i) check(element, v, target + i * element.size);
      return;
    }
    case "option":
      v.checkTag(at, 2);
      if (bytes[at] !== 0) check(type.fields[0].type, v, at + type.fields[0].offset);
      return;
    case "pair":
      for (const [f, frame] of [
        [type.fields[1], { first: false }],
        [type.fields[0], { first: true }],
      ]) {
        try {
          check(f.type, v, at + f.offset);
        } catch (error) {
          if (error instanceof CheckError) error.wrap(frame);
          throw error;
        }
      }
      return;
    case "enum":
      v.checkTag(at, type.variants.length);
    // fall through
    case "record":
      for (const f of type.kind === "enum" ? type.variants[bytes[at]].fields : type.fields) {
        try {
          check(f.type, v, at + f.offset);
        } catch (error) {
          if (error instanceof CheckError) error.wrap({ field: f.name });
          throw error;
        }
      }
      return;
  }
}

function read(type, bytes, at) {
  switch (type.kind) {
    case "unit":
      return null;
    case "u8":
    case "u32":
      return Number(load(bytes, at, type.size));
    case "u64":
      return load(bytes, at, 8);
    case "bool":
      return bytes[at] !== 0;
    case "bytes":
      return Array.from(bytes.subarray(at, at + type.size), (b) => b.toString(16).padStart(2, "0")).join("");
    case "string": {
      const last = bytes[at + type.size - 1];
      if (last <= type.inlineMax) return new TextDecoder().decode(bytes.subarray(at, at + last));
      const text = at + loadOffset(bytes, at + type.offsetAt);
      return new TextDecoder().decode(bytes.subarray(text, text + loadCount(bytes, at + type.countAt)));
    }
    case "list": {
      const element = type.fields[0].type;
      const first = at + loadOffset(bytes, at + type.offsetAt);
      return Array.from({ length: loadCount(bytes, at + type.countAt) }, (_, i) => read(element, bytes, first + i * element.size));
    }
    case "option":
      return bytes[at] === 0 ? null : read(type.fields[0].type, bytes, at + type.fields[0].offset);
    case "record":
    case "pair":
      return Object.fromEntries(type.fields.map((f) => [f.name, read(f.type, bytes, at + f.offset)]));
    case "enum": {
      const variant = type.variants[bytes[at]];
      if (variant.fields.length === 0) return variant.jsonName;
      if (type.form === "keyed") return { [variant.jsonName]: read(variant.fields[0].type, bytes, at + variant.fields[0].offset) };
      return Object.fromEntries([["kind", variant.jsonName], ...variant.fields.map((f) => [f.name, read(f.type, bytes, at + f.offset)])]);
    }
  }
}

const asBytes = (bytes) => {
  if (bytes instanceof Uint8Array) return bytes;
  if (typeof bytes === "string") return readHex(bytes, "bytes", (bytes.startsWith("0x") ? bytes.length - 2 : bytes.length) / 2);
  fail("bytes", "expected a Uint8Array or hex digits");
};

// ---- messages ----

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// "Panic(\"...\")" back to its message (the escapes undone), or the kind's name.
function readCallError(text, callErrors) {
  for (const form of callErrors) {
    const [start, end] = form.text.split("{message}");
    if (end === undefined) {
      if (text === form.text) return { kind: form.kind };
      continue;
    }
    if (!text.startsWith(start) || !text.endsWith(end) || text.length < start.length + end.length) continue;
    const escaped = text.slice(start.length, text.length - end.length);
    const message = escaped.replace(/\\(u\{([0-9a-f]{2})\}|.)/g, (_, e, code) =>
      code !== undefined ? String.fromCharCode(parseInt(code, 16)) : { n: "\n", r: "\r", t: "\t", 0: "\0" }[e] ?? e,
    );
    return { kind: form.kind, message };
  }
  return null;
}

export class Interface {
  constructor(document) {
    if (document === null || typeof document !== "object" || document.interface !== 1)
      fail("", 'not an interface file of this form ("interface": 1)');
    this.document = document;
    this.types = readTypes(document);
    this.exports = new Map();
    for (const [i, e] of (document.exports ?? []).entries()) {
      if (!this.types.has(e.argument) || !this.types.has(e.result)) fail(`exports[${i}]`, "names a type that types does not describe");
      this.exports.set(e.name, e);
    }
    this.events = new Map((document.events ?? []).map((e) => [e.topic, e.payloads.map((p) => ({ type: this.type(p.type), attributes: p.attributes.map((a) => a.name) }))]));
    this.bufferAddress = document.module?.buffer?.address ?? 0;
  }

  type(name) {
    const type = this.types.get(name);
    if (type === undefined) fail("", `no type ${JSON.stringify(name)} in the interface`);
    return type;
  }
  exportOf(name) {
    const entry = this.exports.get(name);
    if (entry === undefined) fail("", `unknown export ${JSON.stringify(name)}`);
    return entry;
  }

  // The archive of `value` (its root at the end), as a Uint8Array.
  encode(typeName, value) {
    const type = this.type(typeName);
    const read = readValue(type, value, "value");
    if (type.kind === "unit") return new Uint8Array(0);
    if (pendingOf(type, read) > MAX_PENDING) fail("value", `has more out-of-line parts than the writer keeps (${MAX_PENDING})`);
    const w = new Writer();
    resolve(type, read, w);
    const root = w.reserveRoot(type.size, type.align);
    emplace(type, read, root, w);
    return w.result();
  }

  // The value archived in `bytes` (a Uint8Array or hex), validated first: a CheckError (its
  // `rendering` the registry's words) for bytes that are no archive of the type. Addresses in
  // errors count from `base`, by default the module's buffer.
  decode(typeName, bytes, { base = this.bufferAddress } = {}) {
    const type = this.type(typeName);
    const data = asBytes(bytes);
    if (type.kind === "unit") return null;
    const v = new Validator(data, base);
    const root = v.checkRoot(type.size, type.align);
    check(type, v, root);
    return read(type, data, root);
  }

  encodeArgument(exportName, value) {
    return this.encode(this.exportOf(exportName).argument, value);
  }
  decodeResult(exportName, bytes, options) {
    return this.decode(this.exportOf(exportName).result, bytes, options);
  }

  // {topic, ...the payload's fields}: the payload type of the topic that validates and whose
  // attribute is one of its names.
  decodeEvent(topic, bytes, { base = this.bufferAddress } = {}) {
    const payloads = this.events.get(topic);
    if (payloads === undefined) fail("", `unknown topic ${JSON.stringify(topic)} (the registry announces ${[...this.events.keys()].join(", ")})`);
    const refusals = [];
    for (const payload of payloads) {
      let fields;
      try {
        fields = this.decode(payload.type.name, bytes, { base });
      } catch (error) {
        if (!(error instanceof CheckError)) throw error;
        refusals.push(`${payload.type.name}: ${error.rendering}`);
        continue;
      }
      if (payload.attributes.length === 0 || payload.attributes.includes(fields.attribute)) return { topic, ...fields };
      refusals.push(`${payload.type.name}: its attribute ${JSON.stringify(fields.attribute)} is not one of its names`);
    }
    fail("", `no payload of ${topic} fits (${refusals.join("; ")})`);
  }

  // An abort message (bytes or text) by the catalogue: {kind: "check" | "call_check" | "plain"
  // | "form" | "unknown", name, text, ...what it carries}.
  decodeMessage(bytes) {
    const text = typeof bytes === "string" ? bytes : new TextDecoder().decode(bytes);
    const messages = this.document.messages;
    for (const m of messages.checks) if (m.text === text) return { kind: "check", name: m.name, text, message: text.slice(messages.prefix.length) };
    for (const m of messages.plain) if (m.text === text) return { kind: "plain", name: m.name, text };
    for (const m of messages.call_checks) {
      const [start] = m.text.split("{call_error}");
      const [shortStart, shortRest] = m.short_answer.split("{length}");
      const short = new RegExp(`^${escapeRegExp(shortStart)}([0-9]+)${escapeRegExp(shortRest)}$`).exec(text);
      if (short) return { kind: "call_check", name: m.name, text, shortAnswer: Number(short[1]) };
      if (text.startsWith(start)) {
        const callError = readCallError(text.slice(start.length), messages.call_errors);
        if (callError) return { kind: "call_check", name: m.name, text, callError };
      }
    }
    for (const form of messages.forms) {
      const hole = /\{([a-z_]+)\}/.exec(form.text);
      const [start, end] = [form.text.slice(0, hole.index), form.text.slice(hole.index + hole[0].length)];
      if (!text.startsWith(start) || !text.endsWith(end) || text.length < start.length + end.length) continue;
      const value = text.slice(start.length, text.length - end.length);
      if (hole[1] === "end" && !/^[0-9]+$/.test(value)) continue;
      return { kind: "form", name: form.name, text, [hole[1]]: hole[1] === "end" ? Number(value) : value };
    }
    return { kind: "unknown", text };
  }
}

// The interface from a parsed interface file.
export function loadInterface(document) {
  return new Interface(document);
}

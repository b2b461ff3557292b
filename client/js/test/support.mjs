// What the tests run against: the interface file the build wrote, the tool, and the fixtures
// the tool wrote for them (tests/client/js_fixtures.cpp), all named by the environment.
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";

import { readInterface } from "../src/index.mjs";

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (ctest sets it: run the tests with make test)`);
  return value;
};

export const interfacePath = need("TARVIK_INTERFACE");
export const registry = readInterface(interfacePath);
export const fixtures = parseExact(readFileSync(need("TARVIK_JS_FIXTURES"), "utf8"));

// Runs the tool; its standard output, or {status, stderr} when it fails.
export function tool(...args) {
  const run = spawnSync(need("TARVIK_TOOL"), args, { encoding: "utf8" });
  if (run.status !== 0) return { status: run.status, stderr: run.stderr };
  return run.stdout;
}
export const toolOk = (...args) => execFileSync(need("TARVIK_TOOL"), args, { encoding: "utf8" });

// JSON with every integer read exactly, as a BigInt.
export function parseExact(text) {
  let at = 0;
  const space = () => {
    while (/\s/.test(text[at] ?? "")) ++at;
  };
  const value = () => {
    space();
    const c = text[at];
    if (c === "{") {
      ++at;
      const out = {};
      space();
      if (text[at] === "}") return ++at, out;
      for (;;) {
        space();
        const key = string();
        space();
        ++at; // :
        out[key] = value();
        space();
        if (text[at++] === "}") return out;
      }
    }
    if (c === "[") {
      ++at;
      const out = [];
      space();
      if (text[at] === "]") return ++at, out;
      for (;;) {
        out.push(value());
        space();
        if (text[at++] === "]") return out;
      }
    }
    if (c === '"') return string();
    const literal = /^(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|true|false|null)/.exec(text.slice(at))[0];
    at += literal.length;
    if (/^-?[0-9]+$/.test(literal)) return BigInt(literal);
    return JSON.parse(literal);
  };
  const string = () => {
    const start = at++;
    while (text[at] !== '"') at += text[at] === "\\" ? 2 : 1;
    return JSON.parse(text.slice(start, ++at));
  };
  const out = value();
  return out;
}

// A value as comparable text: keys in order, every integer as its digits.
export function canonical(value) {
  if (typeof value === "bigint" || typeof value === "number") return String(value);
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value !== null && typeof value === "object")
    return `{${Object.keys(value)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(",")}}`;
  return JSON.stringify(value);
}

export const hex = (bytes) => Buffer.from(bytes).toString("hex");

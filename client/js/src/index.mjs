// The tarvik_substrate registry for off-chain code, from its interface file
// (tarvik_substrate.interface.json; docs/interface.md):
//
//   import { readInterface } from "tarvik-substrate-client";
//   const registry = readInterface("tarvik_substrate.interface.json");
//   registry.encode("u64", 5n)                          // Uint8Array 05 00 00 00 00 00 00 00
//   registry.decode("Option<Capacity>", bytes)          // {current: 7n, maximum: 9n} or null
//   registry.decodeEvent("runtime_update", payload)     // {topic, change, attribute}
//   registry.decodeMessage(message)                     // {kind: "check", name, text, message}
//
// JSON forms are the tool's (`tarvik encode` / `tarvik decode`), with u64 as BigInt (a safe
// integer Number or a decimal string is accepted too). Invalid bytes throw a CheckError whose
// `rendering` is the registry's own wording; a value that is no value of its type throws an
// InterfaceError naming where it went wrong.
import { readFileSync } from "node:fs";

import { Interface, loadInterface } from "./interface.mjs";

export { CheckError, WriteError } from "./archive.mjs";
export { Interface, InterfaceError, loadInterface } from "./interface.mjs";

// The interface from an interface file on disk.
export function readInterface(path) {
  return loadInterface(JSON.parse(readFileSync(path, "utf8")));
}

export default Interface;

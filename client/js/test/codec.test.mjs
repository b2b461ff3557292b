// The JavaScript client against the tool, byte for byte: every export's example argument (the
// tool's `encode` and `decode`), every export's example result (as the tool archived it), and
// damaged archives of every type, refused in the same words or read the same.
import assert from "node:assert/strict";
import { test } from "node:test";

import { CheckError, InterfaceError } from "../src/index.mjs";
import { canonical, fixtures, hex, parseExact, registry, toolOk } from "./support.mjs";

test("every export's example argument: the tool's bytes, and the tool's reading of them", () => {
  assert.equal(registry.exports.size, 39);
  for (const [name, entry] of registry.exports) {
    const example = parseExact(JSON.stringify(entry.example));
    const bytes = hex(registry.encodeArgument(name, example));
    assert.equal(bytes, toolOk("encode", name, JSON.stringify(entry.example)).trim(), name);
    const read = parseExact(toolOk("decode", name, bytes, "--argument"));
    assert.equal(canonical(registry.decode(entry.argument, bytes)), canonical(read), name);
  }
});

test("every export's example result, as the tool archives and reads it", () => {
  assert.equal(fixtures.results.length, [...registry.exports.values()].filter((e) => e.result !== "()").length);
  for (const result of fixtures.results) {
    assert.equal(registry.exportOf(result.export).result, result.type, result.export);
    assert.equal(hex(registry.encode(result.type, result.value)), result.hex, result.export);
    assert.equal(canonical(registry.decodeResult(result.export, result.hex)), canonical(result.value), result.export);
  }
});

test("damaged archives of every argument and result: the tool's verdict, word for word", () => {
  let refused = 0;
  let read = 0;
  for (const entry of fixtures.damaged) {
    let verdict = "ok";
    try {
      const value = registry.decode(entry.type, entry.hex, { base: Number(fixtures.base) });
      // What reads also writes back: the same value from the bytes it archives to.
      if (entry.type !== "bool") assert.equal(canonical(registry.decode(entry.type, registry.encode(entry.type, value))), canonical(value));
      ++read;
    } catch (error) {
      if (!(error instanceof CheckError)) throw error;
      verdict = error.rendering;
      ++refused;
    }
    assert.equal(verdict, entry.verdict, `${entry.type} of ${entry.hex}`);
  }
  assert.ok(refused > 100 && read > 100, `${refused} refused, ${read} read`);
});

test("u64 values are exact past 2^53, as BigInt, Number or decimal string", () => {
  const max = 18446744073709551615n;
  assert.equal(hex(registry.encode("u64", max)), "ffffffffffffffff");
  assert.equal(hex(registry.encode("u64", "18446744073709551615")), "ffffffffffffffff");
  assert.equal(hex(registry.encode("u64", 1000)), "e803000000000000");
  assert.equal(registry.decode("u64", "ffffffffffffffff"), max);
  assert.equal(hex(registry.encode("u64", max)), toolOk("encode", "--type", "u64", "18446744073709551615").trim());
});

test("JSON that is no value of its type is refused with where and what", () => {
  const cases = [
    ["u64", -1n, /value -1 out of range/],
    ["u64", 18446744073709551616n, /out of range \(0 to 18446744073709551615\)/],
    ["u64", 1.5, /expected an unsigned integer/],
    ["u8", 256, /value 256 out of range \(0 to 255\)/],
    ["Feature", "maintenance_mode", /expected one of "maintenance", "synchronization"/],
    ["Account", { contract: "00" }, /value.contract: expected 64 hex digits, got 2/],
    ["Account", { pool: "00" }, /unknown variant "pool"/],
    ["Capacity", { current: 1 }, /value.maximum: missing field/],
    ["Capacity", { current: 1, maximum: 2, spare: 3 }, /value.spare: unknown field/],
    ["Change<u64>", { kind: "updated", old: 1 }, /value.new: missing field/],
  ];
  for (const [type, value, message] of cases) assert.throws(() => registry.encode(type, value), (e) => e instanceof InterfaceError && message.test(e.message), type);
});

test("a value too large for the buffer gets the writer's error", () => {
  const many = Array.from({ length: 340 }, (_, i) => i.toString(16).padStart(2, "0").slice(-2) + "5a".repeat(192));
  assert.throws(() => registry.encode("List<Provisioner>", many), { rendering: "SerializerError(Overflow { pos: 65427, bytes_needed: 193, archive_len: 65536 })" });
  assert.equal(registry.encode("List<Provisioner>", many.slice(1)).length, 339 * 193 + 1 + 8);
});

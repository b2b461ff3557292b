// Abort messages by the catalogue of the interface file: every abort the example scenarios met
// is one of its messages or forms, and each kind reads back with what it carries.
import assert from "node:assert/strict";
import { test } from "node:test";

import { fixtures, registry } from "./support.mjs";

test("every abort of the example scenarios is a message of the catalogue", () => {
  assert.ok(fixtures.messages.length >= 10);
  for (const message of fixtures.messages) {
    const read = registry.decodeMessage(new TextEncoder().encode(message));
    assert.notEqual(read.kind, "unknown", message);
    assert.equal(read.text, message);
  }
});

test("each kind of message with what it carries", () => {
  const cases = [
    ["[substrate] The operator should be registered", { kind: "check", name: "operator_registered", message: "The operator should be registered" }],
    ["Caller is expected", { kind: "plain", name: "caller_expected" }],
    ["[substrate] Querying for a contract should succeed: DoesNotExist", { kind: "call_check", name: "hub_query_succeeds", callError: { kind: "DoesNotExist" } }],
    [
      '[substrate] Querying for a contract should succeed: Panic("[hub] a \\"quoted\\" line\\n\\u{01}")',
      { kind: "call_check", callError: { kind: "Panic", message: '[hub] a "quoted" line\n\u0001' } },
    ],
    ["[substrate] Querying for a contract should succeed: ShortAnswer { length: 3, expected: 33 }", { kind: "call_check", shortAnswer: 3 }],
    ["range end index 65537 out of range for slice of length 65536", { kind: "form", name: "length", end: 65537 }],
    ["Argument should correctly deserialize: CheckBytesError(InvalidTag(2))", { kind: "form", name: "argument", validation_error: "CheckBytesError(InvalidTag(2))" }],
    ["called `Result::unwrap()` on an `Err` value: SerializerError(Overflow { pos: 65432, bytes_needed: 264, archive_len: 65536 })", { kind: "form", name: "event" }],
    ["[pool] something else", { kind: "unknown" }],
  ];
  for (const [text, expected] of cases) {
    const read = registry.decodeMessage(text);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(read[key], value, `${text}: ${key}`);
  }
});

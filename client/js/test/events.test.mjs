// Every event of the example scenarios, as the module emitted it: read by its topic alone as
// the tool reads it, and written again to the same bytes; damaged payloads read (or refused)
// as the tool reads them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { InterfaceError } from "../src/index.mjs";
import { canonical, fixtures, hex, registry, tool } from "./support.mjs";

test("every event of the example scenarios, both ways", () => {
  const topics = new Set();
  for (const event of fixtures.events) {
    const read = registry.decodeEvent(event.topic, event.hex);
    assert.equal(canonical(read), canonical(event.decoded), `${event.topic} ${event.hex}`);
    const { topic, ...fields } = read;
    const shape = registry.events.get(topic).find((p) => p.attributes.length === 0 || p.attributes.includes(fields.attribute));
    assert.equal(hex(registry.encode(shape.type.name, fields)), event.hex, `${event.topic} written again`);
    topics.add(event.topic);
  }
  assert.deepEqual([...topics].sort(), ["operator_lifecycle", "operator_update", "provisioner_update", "runtime_update"]);
});

test("damaged payloads are read, or refused, as the tool does", () => {
  let read = 0;
  for (const event of fixtures.damaged_events) {
    let decoded = null;
    try {
      decoded = registry.decodeEvent(event.topic, event.hex, { base: Number(fixtures.base) });
      ++read;
    } catch (error) {
      if (!(error instanceof InterfaceError)) throw error;
    }
    assert.equal(canonical(decoded), canonical(event.decoded), `${event.topic} ${event.hex}`);
  }
  assert.ok(read > 20 && read < fixtures.damaged_events.length, `${read} of ${fixtures.damaged_events.length} read`);
});

test("a payload under the wrong topic fits none of its shapes, and the refusal says why, as the tool's", () => {
  const payload = fixtures.events.find((e) => e.topic === "runtime_update").hex;
  const toolRefusal = tool("decode", "--event", "operator_update", payload);
  assert.equal(toolRefusal.status, 2);
  assert.throws(
    () => registry.decodeEvent("operator_update", payload),
    (e) => toolRefusal.stderr.includes(e.message),
  );
  assert.throws(() => registry.decodeEvent("stake_update", payload), /unknown topic "stake_update"/);
});

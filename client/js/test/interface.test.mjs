// The interface file as the client takes it: its exports, types and events, and a damaged file
// refused with where and what.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { InterfaceError, loadInterface } from "../src/index.mjs";
import { interfacePath, registry } from "./support.mjs";

test("the registry's exports, types and topics", () => {
  assert.equal(registry.exportOf("insert_provisioner").argument, "Pair<Account, Provisioner>");
  assert.equal(registry.type("Account").size, 194);
  assert.deepEqual([...registry.events.keys()], ["runtime_update", "operator_update", "provisioner_update", "operator_lifecycle"]);
  assert.match(registry.document.module.sha256, /^[0-9a-f]{64}$/);
});

test("a damaged interface file is refused with where and what", () => {
  const original = readFileSync(interfacePath, "utf8");
  const cases = [
    [(d) => (d.interface = 2), /not an interface file of this form/],
    [(d) => (d.types.Capacity.kind = "struct"), /types.Capacity.kind: unknown kind "struct"/],
    [(d) => (d.types.Capacity.fields[1].offset = 12), /does not lie inside the 16 bytes of Capacity/],
    [(d) => (d.types.Capacity.fields[0].type = "u128"), /names the type "u128"/],
    [(d) => (d.types.FeeRate.fields[0].type = "FeeRate"), /types.FeeRate: the type contains itself/],
    [(d) => (d.types.Feature.variants[1].tag = 5), /listed by tag/],
  ];
  for (const [edit, message] of cases) {
    const document = JSON.parse(original);
    edit(document);
    assert.throws(() => loadInterface(document), (e) => e instanceof InterfaceError && message.test(e.message), String(message));
  }
});

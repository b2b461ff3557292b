// Drives `tarvik batch`: one JSON request per line in, one JSON answer per line out.
// Usage: node examples/batch.mjs [path/to/tarvik] (a state must exist: `tarvik deploy`)
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const tarvik = spawn(process.argv[2] ?? "build/tarvik", ["batch"], { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: tarvik.stdout });
const waiting = new Map();
answers.on("line", (line) => {
  const answer = JSON.parse(line);
  waiting.get(answer.id)(answer);
  waiting.delete(answer.id);
});
let next = 0;
const ask = (request) =>
  new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    tarvik.stdin.write(JSON.stringify({ ...request, id }) + "\n");
  });

await ask({ snapshot: "save", name: "before-batch" });
const set = await ask({ call: "set_active_stake", argument: 1000, as: "pool" });
console.log("set_active_stake:", set.outcome, "gas", set.gas, "event", JSON.stringify(set.events[0].change));
const refused = await ask({ call: "set_active_stake", argument: 1, as: "external" });
console.log("as external:", refused.outcome, "-", refused.message);

const started = process.hrtime.bigint();
const queries = await Promise.all(Array.from({ length: 20000 }, () => ask({ query: "active_stake" })));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`${queries.length} queries, all ${queries[0].result}: ${Math.round(queries.length / seconds)} per second`);

await ask({ snapshot: "restore", name: "before-batch" });
console.log("restored:", (await ask({ query: "active_stake" })).result);
await ask({ snapshot: "delete", name: "before-batch" });
tarvik.stdin.end();

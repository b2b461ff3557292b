// The explorer in a real browser: Debian's Chromium, driven over its DevTools protocol by cdp.mjs
// (no npm packages), on a state that the example scenario built. Each test checks what a person
// sees on a page against what the tool's own commands say about the same state; the last ones
// change the state from outside while a page is open. Screenshots of the main pages go to
// $TARVIK_SCREENSHOTS.
//
//   TARVIK=build/tarvik CHROMIUM=/usr/bin/chromium TARVIK_EXAMPLES=examples \
//   TARVIK_SCREENSHOTS=build/explorer-screenshots node --test tests/explorer/browser/
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { createInterface } from "node:readline";

import { launch } from "./cdp.mjs";

const TARVIK = process.env.TARVIK ?? "build/tarvik";
const EXAMPLES = process.env.TARVIK_EXAMPLES ?? "examples";
const SHOTS = process.env.TARVIK_SCREENSHOTS ?? "build/explorer-screenshots";
const WAIT = 10_000; // the longest any page may take to show what it should

const work = mkdtempSync(join(tmpdir(), "tarvik-explorer-"));
const state = join(work, "state.db");
const tarvik = (...args) => execFileSync(TARVIK, ["--state", state, ...args], { encoding: "utf8" });
const tool = (...args) => JSON.parse(tarvik("--json", ...args));

let server, browser, page, url;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  tarvik("deploy");
  tarvik("run", "--quiet", join(EXAMPLES, "scenarios", "pool-life.json"));
  server = spawn(TARVIK, ["--state", state, "serve", "--port", "0", "--gas-snapshot", join(EXAMPLES, "gas-snapshot.json")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  url = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => {
      const found = line.match(/http:\/\/127\.0\.0\.1:\d+\//);
      found ? resolve(found[0]) : reject(new Error("serve said: " + line));
    });
    server.once("exit", (code) => reject(new Error("serve exited with " + code)));
  });
  browser = await launch({ executable: process.env.CHROMIUM ?? "chromium", timeout: WAIT });
  page = await browser.newPage({ width: 1400, height: 1000 });
});

after(async () => {
  await browser?.close();
  server?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

async function open(route, selector) {
  await page.goto(url + route);
  await page.waitForSelector(selector);
}

const text = (selector) => page.text(selector);
const digits = (n) => n.toLocaleString("en-US");
const short = (hex) => hex.slice(0, 8) + "…" + hex.slice(-4);
// Every page shot is also one that fits the window's width: long keys wrap, nothing scrolls sideways.
const shot = async (name) => {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the ${name} page is ${overflow} px wider than the window`);
  await page.screenshot(join(SHOTS, name + ".png"));
};

test("the pool page shows the pool-wide values and the counts", async () => {
  const summary = tool("state");
  await open("#/", "#pool-values");
  const value = (label) => text(`#pool-values tr[data-value="${label}"] td:last-child`);
  assert.equal(await value("active stake"), digits(summary.active_stake));
  assert.equal(await value("sync block height"), digits(summary.sync_block_height));
  const deposit = summary.stake_fee_rates.deposit;
  assert.equal(await value("stake deposit fee rate"), `${deposit.numerator}/${deposit.denominator}`);
  assert.equal(await value("maintenance feature"), String(summary.features.maintenance));
  assert.equal(await value("manager"), "external " + short(summary.manager.external));
  const count = (label) => text(`[data-count="${label}"] .figure`);
  assert.equal(await count("operators"), String(summary.operators.length));
  assert.equal(await count("calls"), String(tool("log").length));
  assert.equal(await count("events"), String(tool("events").length));
  await shot("pool");
});

test("the operators table has a row per operator with its capacity and provisioner count, sorts and filters", async () => {
  const operators = tool("state").operators;
  await open("#/operators", "#operators tbody tr");
  assert.equal(await page.count("#operators tbody tr"), operators.length);
  for (const op of operators) {
    const row = `#operators tbody tr[data-operator='${JSON.stringify(op.operator)}']`;
    assert.equal(await text(`${row} [data-provisioners]`), String(op.provisioners.length));
    assert.match(await text(`${row} .bar-label`), new RegExp(`^${digits(op.capacity.current)} / ${digits(op.capacity.maximum)}$`));
  }
  // Sorted by provisioners, most first: a click on the header, and another for the other way.
  await page.click('th[data-sort="provisioners"]');
  await page.waitFor("the sort in the address", () => location.hash.includes("sort=provisioners"));
  await page.waitForSelector("th.sorted[data-sort=provisioners]");
  await page.click('th[data-sort="provisioners"]');
  await page.waitForSelector("th.sorted.desc[data-sort=provisioners]");
  const most = Math.max(...operators.map((op) => op.provisioners.length));
  assert.equal(await text("#operators tbody tr:first-child [data-provisioners]"), String(most));
  await shot("operators");
  // Filtered by part of an account's hex, typed into the filter field.
  const part = JSON.stringify(operators.at(-1).operator).slice(-9, -2);
  const matching = operators.filter((op) => JSON.stringify(op.operator).includes(part));
  assert.ok(matching.length < operators.length, `${part} leaves out some operator`);
  await page.fill('input[aria-label="filter operators"]', part);
  await page.pressEnter();
  await page.waitFor("the filtered rows", (part) => location.hash.includes("filter=" + part) &&
    [...document.querySelectorAll("#operators tbody tr")].every((row) => row.dataset.operator.includes(part)), part);
  assert.equal(await page.count("#operators tbody tr"), matching.length);
  assert.equal(await page.value('input[aria-label="filter operators"]'), part);
});

test("an operator's page shows its record, its provisioners and its history", async () => {
  const op = tool("state").operators.find((o) => o.provisioners.length > 0);
  await open("#/operators", "#operators tbody tr");
  await page.click(`#operators tbody tr[data-operator='${JSON.stringify(op.operator)}'] td:first-child a`);
  await page.waitForSelector("#operator-record");
  assert.equal(await text('#operator-record tr[data-field="provisioners"] td:last-child'), String(op.provisioners.length));
  assert.equal(await page.count("#operator-provisioners tbody tr"), op.provisioners.length);
  const history = tool("events", "--operator", JSON.stringify(op.operator));
  assert.equal(await page.count("#operator-events tbody tr"), Math.min(20, history.length));
  await shot("operator");
});

test("provisioners are found by a prefix of their key, with the module's operator_of", async () => {
  const op = tool("state").operators.find((o) => o.provisioners.length > 0);
  const key = op.provisioners[0];
  await open("#/provisioners?prefix=" + key.slice(0, 6), "#provisioners tbody tr");
  const row = `#provisioners tbody tr[data-provisioner="${key}"]`;
  assert.equal(await page.count(row), 1);
  assert.equal(await page.attribute(`${row} td:nth-child(4) a`, "title"), JSON.stringify(tool("query", "operator_of", JSON.stringify(key)).result));
});

test("the events timeline takes the tool's filters", async () => {
  const expected = tool("events", "--topic", "runtime_update");
  await open("#/events?topic=runtime_update&order=oldest", "#events tbody tr");
  assert.equal(await page.count("#events tbody tr"), expected.length);
  const shown = await page.evaluate(() => [...document.querySelectorAll("#events tbody tr")].map((row) => Number(row.dataset.event)));
  assert.deepEqual(shown, expected.map((e) => e.event));
  assert.deepEqual([...new Set(await page.texts("#events tbody tr .tag"))], ["runtime_update"]);
  assert.equal(await page.value('#filters select[name="topic"]'), "runtime_update");
  await shot("events");
});

test("a call shows its trace, gas and events", async () => {
  const [last] = tool("log", "--export", "set_active_stake", "--outcome", "ok", "--tail", "1");
  await open("#/log?export=set_active_stake", "#log tbody tr");
  await shot("calls");
  await page.click(`#log tbody tr[data-call="${last.call}"] a`);
  await page.waitForSelector("#trace");
  assert.equal(await text('#call tr[data-field="gas"] td:last-child'), digits(last.gas));
  const trace = await text("#trace");
  assert.match(trace, /substrate\.set_active_stake\(\d+\)\s+gas [\d,]+ \(own [\d,]+\)\s+ok/);
  assert.match(trace, /hub\.contract\(pool\)/);
  assert.match(trace, /emit runtime_update\s+active_stake: \d+ -> \d+/);
  assert.equal(await page.count("#call-events tbody tr"), 1);
  await shot("call");
});

test("gas per export is a chart, with the diff against the snapshot", async () => {
  await open("#/gas", "#gas-chart svg rect");
  const exports = Object.keys(tool("gas"));
  assert.equal(await page.count("#gas tbody tr"), exports.length);
  assert.ok((await page.count("#gas-chart svg rect.ok")) >= exports.length - 1);
  assert.ok((await page.count("#gas-diff tbody tr")) > 0);
  await shot("gas");
});

test("the flame graph of a chosen call", async () => {
  await open("#/flame?export=set_active_stake&argument=5&as=pool", "#flame svg");
  assert.ok((await page.count("#flame svg rect")) > 3);
  assert.match(await text("h2"), /set_active_stake as pool: ok/);
  assert.ok((await page.count("#functions tbody tr")) > 0);
  await shot("flame");
});

test("an event that a call just made appears without a reload", async () => {
  await open("#/events", "#events tbody tr");
  await page.evaluate(() => { window.stillTheSamePage = true; });
  const before = Number(await page.attribute("#events tbody tr:first-child", "data-event"));
  tarvik("call", "set_active_stake", "4321");
  const row = `#events tbody tr[data-event="${before + 1}"]`;
  await page.waitForSelector(row);
  assert.match(await text(row), /active_stake: \d+ -> 4321/);
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  // The pool page follows as well.
  await page.click('nav a[data-route="overview"]');
  await page.waitFor("the new active stake on the pool page",
    () => document.querySelector('#pool-values tr[data-value="active stake"] td:last-child')?.textContent === "4,321");
});

test("the explorer refuses writes and the page breaks no rule of its policy", async () => {
  assert.deepEqual(page.problems, []);
  const statuses = await page.evaluate(async () =>
    Promise.all(["POST", "PUT", "DELETE"].map(async (method) => (await fetch("/api/overview", { method })).status)));
  assert.deepEqual(statuses, [405, 405, 405]);
});

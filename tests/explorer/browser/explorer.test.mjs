// The explorer in a real browser: Debian's Chromium, driven by playwright-core, on a state that
// the example scenario built. Each test checks what a person sees on a page against what the
// tool's own commands say about the same state; the last ones change the state from outside
// while a page is open. Screenshots of the main pages go to $TARVIK_SCREENSHOTS.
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

import { chromium } from "playwright-core";

const TARVIK = process.env.TARVIK ?? "build/tarvik";
const EXAMPLES = process.env.TARVIK_EXAMPLES ?? "examples";
const SHOTS = process.env.TARVIK_SCREENSHOTS ?? "build/explorer-screenshots";
const WAIT = 10_000; // the longest any page may take to show what it should

const work = mkdtempSync(join(tmpdir(), "tarvik-explorer-"));
const state = join(work, "state.db");
const tarvik = (...args) => execFileSync(TARVIK, ["--state", state, ...args], { encoding: "utf8" });
const tool = (...args) => JSON.parse(tarvik("--json", ...args));

let server, browser, page, url;
const problems = []; // what the browser complained about: CSP refusals, script errors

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
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-proxy-server"];
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "chromium", headless: true, args });
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });
  page.on("pageerror", (error) => problems.push(error.message));
});

after(async () => {
  await browser?.close();
  server?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

async function open(route, selector) {
  await page.goto(url + route);
  await page.waitForSelector(selector, { timeout: WAIT });
}

const text = (selector) => page.locator(selector).innerText();
const digits = (n) => n.toLocaleString("en-US");
const short = (hex) => hex.slice(0, 8) + "…" + hex.slice(-4);
const shot = (name) => page.screenshot({ path: join(SHOTS, name + ".png"), fullPage: true });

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

test("the operators table has a row per operator with its capacity and provisioner count", async () => {
  const operators = tool("state").operators;
  await open("#/operators", "#operators tbody tr");
  const rows = page.locator("#operators tbody tr");
  assert.equal(await rows.count(), operators.length);
  for (const op of operators) {
    const row = page.locator(`#operators tbody tr[data-operator='${JSON.stringify(op.operator)}']`);
    assert.equal(await row.locator("[data-provisioners]").innerText(), String(op.provisioners.length));
    assert.match(await row.locator(".bar-label").innerText(), new RegExp(`^${digits(op.capacity.current)} / ${digits(op.capacity.maximum)}$`));
  }
  // Sorted by provisioners, most first: a click on the header, and another for the other way.
  await page.click('th[data-sort="provisioners"]');
  await page.waitForFunction(() => location.hash.includes("sort=provisioners"));
  await page.waitForSelector("th.sorted[data-sort=provisioners]");
  await page.click('th[data-sort="provisioners"]');
  await page.waitForSelector("th.sorted.desc[data-sort=provisioners]");
  const most = Math.max(...operators.map((op) => op.provisioners.length));
  assert.equal(await page.locator("#operators tbody tr").first().locator("[data-provisioners]").innerText(), String(most));
  await shot("operators");
});

test("an operator's page shows its record, its provisioners and its history", async () => {
  const op = tool("state").operators.find((o) => o.provisioners.length > 0);
  await open("#/operators", "#operators tbody tr");
  await page.locator(`#operators tbody tr[data-operator='${JSON.stringify(op.operator)}'] td:first-child a`).click();
  await page.waitForSelector("#operator-record");
  assert.equal(await text('#operator-record tr[data-field="provisioners"] td:last-child'), String(op.provisioners.length));
  assert.equal(await page.locator("#operator-provisioners tbody tr").count(), op.provisioners.length);
  const history = tool("events", "--operator", JSON.stringify(op.operator));
  assert.equal(await page.locator("#operator-events tbody tr").count(), Math.min(20, history.length));
  await shot("operator");
});

test("provisioners are found by a prefix of their key, with the module's operator_of", async () => {
  const op = tool("state").operators.find((o) => o.provisioners.length > 0);
  const key = op.provisioners[0];
  await open("#/provisioners?prefix=" + key.slice(0, 6), "#provisioners tbody tr");
  const row = page.locator(`#provisioners tbody tr[data-provisioner="${key}"]`);
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator("td:nth-child(4) a").getAttribute("title"), JSON.stringify(tool("query", "operator_of", JSON.stringify(key)).result));
});

test("the events timeline takes the tool's filters", async () => {
  const expected = tool("events", "--topic", "runtime_update");
  await open("#/events?topic=runtime_update&order=oldest", "#events tbody tr");
  const rows = page.locator("#events tbody tr");
  assert.equal(await rows.count(), expected.length);
  assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => Number(r.dataset.event))), expected.map((e) => e.event));
  assert.deepEqual([...new Set(await rows.locator(".tag").allInnerTexts())], ["runtime_update"]);
  assert.equal(await page.locator('#filters select[name="topic"]').inputValue(), "runtime_update");
  await shot("events");
});

test("a call shows its trace, gas and events", async () => {
  const [last] = tool("log", "--export", "set_active_stake", "--outcome", "ok", "--tail", "1");
  await open("#/log?export=set_active_stake", "#log tbody tr");
  await shot("calls");
  await page.locator(`#log tbody tr[data-call="${last.call}"] a`).click();
  await page.waitForSelector("#trace");
  assert.equal(await text('#call tr[data-field="gas"] td:last-child'), digits(last.gas));
  const trace = await text("#trace");
  assert.match(trace, /substrate\.set_active_stake\(\d+\)\s+gas [\d,]+ \(own [\d,]+\)\s+ok/);
  assert.match(trace, /hub\.contract\(pool\)/);
  assert.match(trace, /emit runtime_update\s+active_stake: \d+ -> \d+/);
  assert.equal(await page.locator("#call-events tbody tr").count(), 1);
  await shot("call");
});

test("gas per export is a chart, with the diff against the snapshot", async () => {
  await open("#/gas", "#gas-chart svg rect");
  const exports = Object.keys(tool("gas"));
  assert.equal(await page.locator("#gas tbody tr").count(), exports.length);
  assert.ok((await page.locator("#gas-chart svg rect.ok").count()) >= exports.length - 1);
  assert.ok((await page.locator("#gas-diff tbody tr").count()) > 0);
  await shot("gas");
});

test("the flame graph of a chosen call", async () => {
  await open("#/flame?export=set_active_stake&argument=5&as=pool", "#flame svg");
  assert.ok((await page.locator("#flame svg rect").count()) > 3);
  assert.match(await page.locator("h2").first().innerText(), /set_active_stake as pool: ok/);
  assert.ok((await page.locator("#functions tbody tr").count()) > 0);
  await shot("flame");
});

test("an event that a call just made appears without a reload", async () => {
  await open("#/events", "#events tbody tr");
  await page.evaluate(() => { window.stillTheSamePage = true; });
  const before = Number(await page.locator("#events tbody tr").first().getAttribute("data-event"));
  tarvik("call", "set_active_stake", "4321");
  const row = page.locator(`#events tbody tr[data-event="${before + 1}"]`);
  await row.waitFor({ timeout: WAIT });
  assert.match(await row.innerText(), /active_stake: \d+ -> 4321/);
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  // The pool page follows as well.
  await page.click('nav a[data-route="overview"]');
  await page.waitForFunction(() => document.querySelector('#pool-values tr[data-value="active stake"] td:last-child')?.textContent === "4,321", null, { timeout: WAIT });
});

test("the explorer refuses writes and the page breaks no rule of its policy", async () => {
  assert.deepEqual(problems, []);
  const statuses = await page.evaluate(async () =>
    Promise.all(["POST", "PUT", "DELETE"].map(async (method) => (await fetch("/api/overview", { method })).status)));
  assert.deepEqual(statuses, [405, 405, 405]);
});

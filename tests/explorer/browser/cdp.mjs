// A small driver for Debian's Chromium over its DevTools protocol, for the explorer's browser
// tests: no npm packages, Node 18 or later. Chromium runs headless with the protocol on a pipe
// (--remote-debugging-pipe: JSON messages ended by a NUL byte, fd 3 to it, fd 4 from it), so it
// opens no port. Every command and every wait has a timeout that fails naming what it waited for,
// and Chromium is killed when the browser is closed or, at the latest, when this process exits.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const POLL = 50; // ms between two looks at the page while waiting for it

// Starts Chromium; `timeout` (ms) bounds every command and every wait of its pages.
export async function launch({ executable = "chromium", timeout = 10_000 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tarvik-chromium-"));
  // Without the background-networking flags Chromium keeps trying to reach Google's hosts; as root
  // it does not start without --no-sandbox (which turns its protection off, so only then).
  const args = ["--headless", "--remote-debugging-pipe", `--user-data-dir=${profile}`, "--no-first-run",
    "--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-proxy-server", "--hide-scrollbars"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const child = spawn(executable, [...args, "about:blank"], { stdio: ["ignore", "pipe", "pipe", "pipe", "pipe"] });
  const browser = new Browser(child, profile, timeout);
  try {
    await browser.send("Browser.getVersion"); // answers once Chromium is up, or fails saying why not
  } catch (error) {
    await browser.close();
    throw error;
  }
  return browser;
}

class Browser {
  #child;
  #profile;
  #timeout;
  #next = 1;
  #waiters = new Set(); // commands waiting for their answer, waits for an event
  #subscribers = new Set(); // pages hearing every event
  #stderr = "";
  #gone = null; // why Chromium is no longer there
  #exited;
  #kill = () => { this.#child.kill("SIGKILL"); this.#removeProfile(); };

  constructor(child, profile, timeout) {
    this.#child = child;
    this.#profile = profile;
    this.#timeout = timeout;
    process.once("exit", this.#kill);
    child.stdout.resume();
    child.stderr.on("data", (chunk) => { this.#stderr = (this.#stderr + chunk).slice(-20_000); });
    let pending = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (let end; (end = pending.indexOf(0)) >= 0; pending = pending.subarray(end + 1)) {
        this.#receive(JSON.parse(pending.subarray(0, end).toString("utf8")));
      }
    });
    for (const fd of [3, 4]) child.stdio[fd].on("error", () => {}); // Chromium died: its exit says so
    this.#exited = new Promise((resolve) => {
      const gone = (why) => {
        if (this.#gone) return;
        // Its last words, without the complaints about a missing D-Bus that it makes on every start.
        const said = this.#stderr.split("\n").filter((line) => line.trim() && !line.includes("dbus")).slice(-5);
        this.#gone = new Error(`chromium ${why}${said.length ? "; it said:\n" + said.join("\n") : ""}`);
        for (const waiter of [...this.#waiters]) this.#settle(waiter, this.#gone);
        resolve();
      };
      child.once("exit", (code, signal) => gone(`exited (${signal ?? "code " + code})`));
      child.once("error", (error) => gone(`could not be started (${child.spawnfile}): ${error.message}`));
    });
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.#gone) return Promise.reject(this.#gone);
    const id = this.#next++;
    const answer = this.#wait((message) => message.id === id, `chromium did not answer ${method}`);
    this.#child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return answer;
  }

  // The next event `method` of a page; `cancel()` stops waiting for it.
  expect(method, sessionId, what) {
    return this.#wait((message) => message.method === method && message.sessionId === sessionId, `timed out waiting for ${what}`);
  }

  subscribe(listener) { this.#subscribers.add(listener); }
  get gone() { return this.#gone; }

  async newPage({ width = 1400, height = 1000 } = {}) {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId, this.#timeout);
    await page.start(width, height);
    return page;
  }

  // Asks Chromium to quit, kills it if it has not within a few seconds, and removes its profile.
  async close() {
    this.send("Browser.close").catch(() => {});
    const timer = setTimeout(() => this.#child.kill("SIGKILL"), 3000);
    await this.#exited;
    clearTimeout(timer);
    process.off("exit", this.#kill);
    this.#removeProfile();
  }

  #removeProfile() {
    try {
      rmSync(this.#profile, { recursive: true, force: true, maxRetries: 5 }); // its helpers may still be writing
    } catch {
      // A profile left in the temporary directory is no reason to fail a test.
    }
  }

  #wait(match, what) {
    let waiter;
    const promise = new Promise((resolve, reject) => {
      waiter = { match, resolve, reject };
      waiter.timer = setTimeout(() => this.#settle(waiter, new Error(`${what} within ${this.#timeout} ms`)), this.#timeout);
      this.#waiters.add(waiter);
    });
    promise.cancel = () => this.#settle(waiter);
    return promise;
  }

  #settle(waiter, error, value) {
    if (!this.#waiters.delete(waiter)) return;
    clearTimeout(waiter.timer);
    error ? waiter.reject(error) : waiter.resolve(value);
  }

  #receive(message) {
    if (message.method) for (const listener of this.#subscribers) listener(message);
    for (const waiter of this.#waiters) {
      if (!waiter.match(message)) continue;
      const error = message.error && new Error(`chromium refused: ${message.error.message} (${message.error.code})`);
      this.#settle(waiter, error, message.result ?? message.params);
      return;
    }
  }
}

// One tab: open, wait, evaluate, read, click, type, screenshot. Selectors are CSS selectors; the
// reads take the first element that matches and wait until there is one. `problems` collects what the page complained about: console errors,
// uncaught exceptions, and every breach of its Content-Security-Policy.
class Page {
  #browser;
  #session;
  #timeout;
  problems = [];

  constructor(browser, session, timeout) {
    this.#browser = browser;
    this.#session = session;
    this.#timeout = timeout;
    browser.subscribe((message) => {
      if (message.sessionId !== session) return;
      const { method, params } = message;
      if (method === "Runtime.consoleAPICalled" && params.type === "error") {
        this.problems.push("console: " + params.args.map((arg) => arg.value ?? arg.description).join(" "));
      } else if (method === "Runtime.exceptionThrown") {
        this.problems.push("uncaught: " + (params.exceptionDetails.exception?.description ?? params.exceptionDetails.text));
      } else if (method === "Log.entryAdded" && params.entry.level === "error") {
        this.problems.push(`${params.entry.source}: ${params.entry.text}`);
      } else if (method === "Runtime.bindingCalled" && params.name === "tarvikPolicyViolation") {
        this.problems.push("policy: " + params.payload);
      }
    });
  }

  async start(width, height) {
    await this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    for (const domain of ["Page", "Runtime", "Log"]) await this.send(domain + ".enable");
    // Reported through a binding of the protocol, which the page's own policy cannot block.
    await this.send("Runtime.addBinding", { name: "tarvikPolicyViolation" });
    await this.send("Page.addScriptToEvaluateOnNewDocument", {
      source: `addEventListener("securitypolicyviolation", (e) =>
        tarvikPolicyViolation(e.violatedDirective + " refused " + (e.blockedURI || "inline code") + " at " + e.sourceFile + ":" + e.lineNumber));`,
    });
  }

  send(method, params) { return this.#browser.send(method, params, this.#session); }

  // Loads `url` as a new document, by way of an empty one: also when only its fragment differs
  // from the page before, nothing waited for afterwards can be left over from that page.
  async goto(url) {
    for (const next of ["about:blank", url]) {
      const loaded = this.#browser.expect("Page.loadEventFired", this.#session, `${next} to load`);
      const { loaderId, errorText } = await this.send("Page.navigate", { url: next });
      if (errorText || !loaderId) loaded.cancel(); // failed, or only a fragment of about:blank: no load
      if (errorText) throw new Error(`could not open ${next}: ${errorText}`);
      await loaded;
    }
  }

  // The value of `fn(...args)` in the page (`fn` a function or its source; `args` go as JSON).
  async evaluate(fn, ...args) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", {
      expression: `(${fn})(...${JSON.stringify(args)})`, awaitPromise: true, returnByValue: true,
    });
    if (exceptionDetails) throw new Error("in the page: " + (exceptionDetails.exception?.description ?? exceptionDetails.text));
    return result.value;
  }

  // Polls `fn(...args)` until it gives something other than null, undefined or false, and
  // returns that; fails after the timeout naming `what` (and the last error, if the page threw).
  async waitFor(what, fn, ...args) {
    const deadline = Date.now() + this.#timeout;
    let lastError = null;
    for (;;) {
      try {
        const value = await this.evaluate(fn, ...args);
        if (value !== null && value !== undefined && value !== false) return value;
        lastError = null;
      } catch (error) {
        if (this.#browser.gone) throw error;
        lastError = error; // a document being replaced has no context to evaluate in for a moment
      }
      if (Date.now() > deadline) {
        const where = await this.evaluate(() => location.href).catch(() => "?");
        throw new Error(`timed out after ${this.#timeout} ms waiting for ${what} on ${where}` + (lastError ? ` (${lastError.message})` : ""));
      }
      await new Promise((resolve) => setTimeout(resolve, POLL));
    }
  }

  // Waits until an element matches `selector` and a person could see it.
  waitForSelector(selector) {
    return this.waitFor(selector, (s) => document.querySelector(s)?.checkVisibility() || null, selector);
  }

  // `read(element, ...args)` of the first element that matches `selector`, once there is one.
  async #read(selector, read, ...args) {
    const found = `(s, ...args) => { const e = document.querySelector(s); return e ? [(${read})(e, ...args)] : null; }`;
    const [value] = await this.waitFor(selector, found, selector, ...args);
    return value;
  }

  text(selector) { return this.#read(selector, (e) => e.innerText); }
  value(selector) { return this.#read(selector, (e) => e.value); }
  attribute(selector, name) { return this.#read(selector, (e, name) => e.getAttribute(name), name); }
  count(selector) { return this.evaluate((s) => document.querySelectorAll(s).length, selector); }
  texts(selector) { return this.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.innerText), selector); }

  // A real mouse click in the middle of the element, once it is in view and nothing covers it.
  async click(selector) {
    const { x, y } = await this.waitFor(`${selector} to be clickable`, (s) => {
      const element = document.querySelector(s);
      if (!element?.checkVisibility()) return null;
      element.scrollIntoView({ block: "center", inline: "center" });
      const box = element.getBoundingClientRect();
      const x = box.left + box.width / 2, y = box.top + box.height / 2;
      return element.contains(document.elementFromPoint(x, y)) ? { x, y } : null;
    }, selector);
    await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    for (const type of ["mousePressed", "mouseReleased"]) {
      await this.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1 });
    }
  }

  // Types `text` into an input field in place of what it held, as a keyboard would.
  async fill(selector, text) {
    await this.waitFor(`${selector} to take input`, (s) => {
      const element = document.querySelector(s);
      if (!element?.checkVisibility()) return null;
      element.focus();
      element.select();
      return document.activeElement === element;
    }, selector);
    await this.send("Input.insertText", { text });
  }

  // Presses Enter in the focused element (the one key the tests need).
  async pressEnter() {
    const key = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13 };
    await this.send("Input.dispatchKeyEvent", { type: "keyDown", ...key, text: "\r" });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", ...key });
  }

  // The whole page, not only what fits the window, as a PNG file.
  async screenshot(path) {
    const size = await this.evaluate(() => ({ width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight }));
    const clip = { x: 0, y: 0, ...size, scale: 1 };
    const { data } = await this.send("Page.captureScreenshot", { format: "png", clip, captureBeyondViewport: true });
    writeFileSync(path, Buffer.from(data, "base64"));
  }
}

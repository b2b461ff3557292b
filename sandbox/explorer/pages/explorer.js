// The explorer's pages: one page per route (#/operators, #/call/7 ...), each drawn from the
// server's JSON answers, and drawn again whenever the state changes (the server's revision).
// Everything is built as DOM nodes: no text from the state is ever parsed as HTML.
"use strict";

const PAGE = 50;
const POLL_MS = 400;

// ---- small helpers ----

function h(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "text") node.textContent = value;
    else if (key === "class") node.className = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attributes, ...children) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  for (const child of children.flat()) if (child) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function digits(n) {
  return typeof n === "number" ? n.toLocaleString("en-US") : String(n);
}

// The contracts every state has, by their ids (the names' bytes, zero-padded).
const NAMES = {
  "706f6f6c00000000000000000000000000000000000000000000000000000000": "$pool",
  "6875620000000000000000000000000000000000000000000000000000000000": "$hub",
  "7375627374726174650000000000000000000000000000000000000000000000": "$substrate",
  "0100000000000000000000000000000000000000000000000000000000000000": "$entry",
};

function shortHex(text) {
  if (NAMES[text]) return NAMES[text];
  return /^[0-9a-f]{17,}$/.test(text) ? text.slice(0, 8) + "…" + text.slice(-4) : text;
}

// A value for people: hex shortened, accounts as "external a1a1a1a1…a1a1".
function show(value) {
  if (value === null || value === undefined) return "null";
  if (typeof value === "string") return shortHex(value);
  if (typeof value !== "object") return String(value);
  if (!Array.isArray(value)) {
    const keys = Object.keys(value);
    if (keys.length === 1 && (keys[0] === "contract" || keys[0] === "external") && typeof value[keys[0]] === "string") {
      const named = NAMES[value[keys[0]]];
      return named || keys[0] + " " + shortHex(value[keys[0]]);
    }
    if ("numerator" in value && "denominator" in value && keys.length === 2) return value.numerator + "/" + value.denominator;
  }
  return JSON.stringify(value, (key, inner) => (typeof inner === "string" ? shortHex(inner) : inner));
}

function rate(value) {
  return value && typeof value === "object" ? value.numerator + "/" + value.denominator : show(value);
}

function operatorLink(account) {
  return h("a", { href: "#/operator/" + encodeURIComponent(JSON.stringify(account)), class: "mono", title: JSON.stringify(account) }, show(account));
}

function callLink(n) {
  return h("a", { href: "#/call/" + n }, "#" + n);
}

function outcomeCell(outcome) {
  return h("span", { class: outcome === "ok" ? "outcome-ok" : "outcome-bad" }, outcome);
}

// A change as the tool's `events` prints it: "active_stake: 1000 -> 1005".
function eventWhat(event) {
  if (event.undecoded) return "undecoded " + shortHex(event.undecoded);
  if (event.topic === "operator_lifecycle") return event.kind + " " + show(event.operator);
  let attribute = event.attribute || "?";
  if (typeof event.subattribute === "string") attribute += "." + event.subattribute;
  const change = event.change || {};
  const what = change.kind === "updated" ? show(change.old) + " -> " + show(change.new)
    : change.kind === "inserted" ? "+ " + show(change.value) : "- " + show(change.value);
  const subject = event.operator ? show(event.operator) + " " : event.provisioner ? shortHex(event.provisioner) + " " : "";
  return subject + attribute + ": " + what;
}

class ApiError extends Error {}

async function api(path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (Array.isArray(value)) value.forEach((v) => query.append(key, v));
    else if (value !== undefined && value !== null && value !== "") query.append(key, value);
  }
  const response = await fetch("/api/" + path + (query.toString() ? "?" + query : ""), { cache: "no-store" });
  const body = await response.json().catch(() => ({ error: "the server's answer is not JSON" }));
  if (!response.ok) throw new ApiError(body.error || response.statusText);
  return body;
}

// ---- routes ----

function currentRoute() {
  const hash = location.hash.replace(/^#/, "") || "/";
  const [path, query] = hash.split("?");
  const parts = path.split("/").filter(Boolean);
  return { name: parts[0] || "overview", arg: parts.slice(1).join("/"), params: new URLSearchParams(query || "") };
}

function go(name, arg, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) if (value !== undefined && value !== null && value !== "") query.set(key, value);
  location.hash = "#/" + (name === "overview" ? "" : name) + (arg ? "/" + arg : "") + (query.toString() ? "?" + query : "");
}

function withParams(route, changes) {
  const params = Object.fromEntries(route.params.entries());
  Object.assign(params, changes);
  go(route.name, route.arg, params);
}

function pager(route, page, key = "offset") {
  const offset = page.offset || 0;
  const shown = page.rows;
  return h("div", { class: "pager" },
    h("button", { class: "plain", disabled: offset === 0, onclick: () => withParams(route, { [key]: Math.max(0, offset - PAGE) }) }, "‹ previous"),
    h("span", {}, page.matching === 0 ? "none" : `${digits(offset + 1)}–${digits(offset + shown)} of ${digits(page.matching)}` +
      (page.total !== undefined && page.total !== page.matching ? ` (of ${digits(page.total)} in all)` : "")),
    h("button", { class: "plain", disabled: offset + shown >= page.matching, onclick: () => withParams(route, { [key]: offset + PAGE }) }, "next ›"));
}

function pageInfo(answer, rows) {
  return { offset: answer.offset, rows: rows.length, matching: answer.matching, total: answer.total };
}

// ---- pages ----

async function overviewPage() {
  const o = await api("overview");
  const events = await api("events", { size: 8, order: "newest" });
  const c = o.counts;
  const count = (label, figure, href) =>
    h("a", { class: "card count", href, "data-count": label }, h("div", { class: "figure" }, digits(figure)), h("div", { class: "label" }, label));
  const p = o.pool;
  const row = (label, value) => h("tr", { "data-value": label }, h("td", {}, label), h("td", { class: "mono" }, value));
  return [
    h("h1", {}, "Pool"),
    h("div", { class: "cards" },
      count("operators", c.operators, "#/operators"),
      count("provisioners", c.provisioners, "#/provisioners"),
      count("liquidations", c.liquidations, "#/provisioners"),
      count("calls", c.calls, "#/log"),
      count("aborted calls", c.aborted_calls, "#/log?outcome=aborted"),
      count("events", c.events, "#/events")),
    h("div", { class: "split" },
      h("div", {},
        h("h2", {}, "Pool-wide values"),
        h("table", { class: "kv", id: "pool-values" }, h("tbody", {},
          row("active stake", digits(p.active_stake)),
          row("sync block height", digits(p.sync_block_height)),
          row("stake deposit fee rate", rate(p.stake_fee_rates.deposit)),
          row("stake reward fee rate", rate(p.stake_fee_rates.reward)),
          row("maintenance feature", show(p.features.maintenance)),
          row("synchronization feature", show(p.features.synchronization)),
          row("manager", show(p.manager)),
          row("treasury", show(p.treasury))))),
      h("div", {},
        h("h2", {}, "Latest events"),
        eventTable(events.events, "latest-events"),
        h("h2", {}, "State"),
        h("table", { class: "kv" }, h("tbody", {},
          row("file", o.state),
          row("module sha256", o.module.sha256),
          row("module bytes", digits(o.module.bytes)),
          ...Object.entries(o.hub_names).map(([name, id]) => row("hub name " + name, shortHex(id))))))),
    o.notes.length ? h("div", {}, h("h2", {}, "Notes"), ...o.notes.map((n) => h("p", { class: "muted" }, n))) : null,
  ];
}

function capacityBar(capacity) {
  if (!capacity) return h("span", { class: "muted" }, "?");
  const share = capacity.maximum === 0 ? (capacity.current > 0 ? 1 : 0) : capacity.current / capacity.maximum;
  const fill = h("span", {});
  fill.style.width = Math.min(100, share * 100).toFixed(1) + "%";
  return h("span", { class: "bar-cell" },
    h("span", { class: "bar" + (share > 1 ? " over" : ""), title: `${capacity.current} of ${capacity.maximum} (${(share * 100).toFixed(1)}%)` }, fill),
    h("span", { class: "bar-label" }, `${digits(capacity.current)} / ${digits(capacity.maximum)}`));
}

async function operatorsPage(route) {
  const sort = route.params.get("sort") || "registered";
  const order = route.params.get("order") || "asc";
  const filter = route.params.get("filter") || "";
  const offset = Number(route.params.get("offset") || 0);
  const answer = await api("operators", { sort, order, filter, offset, size: PAGE });
  const header = (label, key, num) => {
    const sorted = key === sort;
    return h("th", {
      class: "sortable" + (num ? " num" : "") + (sorted ? " sorted" + (order === "desc" ? " desc" : "") : ""),
      "data-sort": key,
      onclick: () => withParams(route, { sort: key, order: sorted && order === "asc" ? "desc" : "asc", offset: 0 }),
    }, label);
  };
  const input = h("input", { class: "wide", placeholder: "part of an operator's hex…", value: filter, "aria-label": "filter operators" });
  input.addEventListener("change", () => withParams(route, { filter: input.value.trim(), offset: 0 }));
  const rows = answer.operators.map((op) =>
    h("tr", { "data-operator": JSON.stringify(op.operator) },
      h("td", {}, operatorLink(op.operator), op.unconfirmed ? h("span", { class: "tag", title: op.unconfirmed }, "unconfirmed") : null),
      h("td", {}, capacityBar(op.capacity)),
      h("td", { class: "num" }, rate(op.performance_fee_rate)),
      h("td", { class: "num" }, show(op.constraint)),
      h("td", { class: "mono" }, op.sync_data ? op.sync_data.first + ", " + op.sync_data.second : "?"),
      h("td", { class: "num", "data-provisioners": op.provisioner_count }, digits(op.provisioner_count)),
      h("td", { class: "num" }, callLink(op.registered_by))));
  return [
    h("h1", {}, "Operators"),
    h("div", { class: "toolbar" }, h("label", {}, "filter", input)),
    h("table", { id: "operators" },
      h("thead", {}, h("tr", {},
        header("operator", "operator"), header("capacity used / maximum", "used"), header("fee rate", "fee", true),
        header("constraint", "constraint", true), h("th", {}, "sync data"), header("provisioners", "provisioners", true),
        header("registered by", "registered", true))),
      h("tbody", {}, rows)),
    pager(route, pageInfo(answer, answer.operators)),
  ];
}

function provisionerTable(rows, id) {
  return h("table", { id },
    h("thead", {}, h("tr", {}, h("th", {}, "provisioner"), h("th", {}, "listed under"), h("th", { class: "num" }, "position"),
      h("th", {}, "operator_of (the module's answer)"), h("th", { class: "num" }, "liquidated at"))),
    h("tbody", {}, rows.map((p) => {
      const agrees = p.listed_under === null || JSON.stringify(p.operator_of) === JSON.stringify(p.listed_under);
      return h("tr", { "data-provisioner": p.provisioner },
        h("td", { class: "mono", title: p.provisioner }, shortHex(p.provisioner)),
        h("td", {}, p.listed_under ? operatorLink(p.listed_under) : h("span", { class: "muted" }, "-")),
        h("td", { class: "num" }, p.position === null ? "-" : digits(p.position)),
        h("td", {}, p.operator_of ? operatorLink(p.operator_of) : h("span", { class: "muted" }, "null"),
          agrees ? null : h("span", { class: "tag new", title: "the module answers otherwise than the event log says" }, "differs")),
        h("td", { class: "num" }, p.liquidation_block_height === null ? "-" : digits(p.liquidation_block_height)));
    })));
}

function eventTable(events, id) {
  if (!events.length) return h("p", { class: "muted", id }, "No events.");
  return h("table", { id },
    h("thead", {}, h("tr", {}, h("th", { class: "num" }, "event"), h("th", { class: "num" }, "call"), h("th", {}, "topic"), h("th", {}, "what"))),
    h("tbody", {}, events.map((e) =>
      h("tr", { "data-event": e.event },
        h("td", { class: "num" }, "#" + e.event),
        h("td", { class: "num" }, callLink(e.call)),
        h("td", {}, h("span", { class: "tag" }, e.topic)),
        h("td", { class: "mono", title: JSON.stringify(e) }, eventWhat(e))))));
}

async function operatorPage(route) {
  const account = JSON.parse(decodeURIComponent(route.arg));
  const offset = Number(route.params.get("offset") || 0);
  const eventsOffset = Number(route.params.get("events") || 0);
  const [record, provisioners, events] = await Promise.all([
    api("operator", { account: JSON.stringify(account) }),
    api("operator/provisioners", { account: JSON.stringify(account), offset, size: PAGE }),
    api("events", { operator: JSON.stringify(account), offset: eventsOffset, size: 20, order: "newest" }),
  ]);
  const op = record.operator;
  const row = (label, value, key) => h("tr", { "data-field": key || label }, h("td", {}, label), h("td", { class: "mono" }, value));
  return [
    h("h1", {}, "Operator ", h("span", { class: "mono" }, show(account))),
    record.registered ? null : h("p", { class: "error" }, "The module does not know this operator (any more)."),
    h("table", { class: "kv", id: "operator-record" }, h("tbody", {},
      row("account", JSON.stringify(account)),
      row("capacity", capacityBar(op.capacity)),
      row("performance fee rate", rate(op.performance_fee_rate)),
      row("constraint", show(op.constraint)),
      row("sync data", op.sync_data ? op.sync_data.first + ", " + op.sync_data.second : "null"),
      row("provisioners", digits(op.provisioner_count), "provisioners"),
      row("registered by", op.registered_by ? callLink(op.registered_by) : "-"))),
    h("h2", {}, `Provisioners (${digits(provisioners.matching)})`),
    provisionerTable(provisioners.provisioners, "operator-provisioners"),
    pager(route, pageInfo(provisioners, provisioners.provisioners)),
    h("h2", {}, `Event history (${digits(events.matching)})`),
    eventTable(events.events, "operator-events"),
    pager(route, pageInfo(events, events.events), "events"),
  ];
}

async function provisionersPage(route) {
  const prefix = route.params.get("prefix") || "";
  const offset = Number(route.params.get("offset") || 0);
  const answer = await api("provisioners", { prefix, offset, size: PAGE });
  const input = h("input", { class: "wide mono", placeholder: "hex digits a key starts with…", value: prefix, "aria-label": "key prefix" });
  input.addEventListener("change", () => withParams(route, { prefix: input.value.trim(), offset: 0 }));
  return [
    h("h1", {}, "Provisioners"),
    h("div", { class: "toolbar" }, h("label", {}, "key prefix (up to the whole 386 digits)", input)),
    provisionerTable(answer.provisioners, "provisioners"),
    pager(route, pageInfo(answer, answer.provisioners)),
  ];
}

let exportNames = null;
async function knownExports() {
  if (!exportNames) exportNames = (await api("exports")).exports;
  return exportNames;
}

// The tool's filters of `log` and `events`, as a form.
async function filterForm(route, fields) {
  const names = await knownExports();
  const inputs = {};
  const field = (key, label, control) => {
    inputs[key] = control;
    control.value = route.params.get(key) || "";
    control.name = key;
    return h("label", {}, label, control);
  };
  const choice = (options) => h("select", {}, h("option", { value: "" }, "any"), options.map((o) => h("option", { value: o }, o)));
  const all = {
    export: () => field("export", "export", choice(names.map((e) => e.name))),
    outcome: () => field("outcome", "outcome", choice(["ok", "panic", "out_of_gas", "does_not_exist", "aborted"])),
    as: () => field("as", "as", h("input", { placeholder: "pool, external…", size: 10 })),
    topic: () => field("topic", "topic", choice(["runtime_update", "operator_update", "provisioner_update", "operator_lifecycle"])),
    attribute: () => field("attribute", "attribute or kind", h("input", { size: 14 })),
    account: () => field("account", "account", h("input", { placeholder: "JSON, $name or hex", size: 18 })),
    operator: () => field("operator", "operator", h("input", { placeholder: "account JSON", size: 18 })),
    provisioner: () => field("provisioner", "provisioner", h("input", { placeholder: "386 hex", size: 14 })),
    calls: () => field("calls", "calls", h("input", { placeholder: "5..9", size: 7 })),
    limit: () => field("limit", "limit", h("input", { size: 4 })),
    tail: () => field("tail", "tail", h("input", { size: 4 })),
    order: () => field("order", "order", h("select", {}, h("option", { value: "newest" }, "newest first"), h("option", { value: "oldest" }, "oldest first"))),
  };
  const controls = fields.map((key) => all[key]());
  if (!route.params.get("order") && inputs.order) inputs.order.value = "newest";
  const apply = () => {
    const params = {};
    for (const [key, control] of Object.entries(inputs)) params[key] = control.value.trim();
    go(route.name, route.arg, params);
  };
  return h("form", { class: "toolbar", id: "filters", onsubmit: (e) => { e.preventDefault(); apply(); } },
    controls, h("button", { type: "submit" }, "apply"), h("button", { type: "button", class: "plain", onclick: () => go(route.name) }, "clear"));
}

function filterParams(route, keys) {
  const out = {};
  for (const key of keys) if (route.params.get(key)) out[key] = route.params.get(key);
  out.offset = route.params.get("offset") || 0;
  out.size = PAGE;
  return out;
}

const LOG_FILTERS = ["export", "outcome", "as", "topic", "attribute", "account", "calls", "limit", "tail", "order"];
const EVENT_FILTERS = [...LOG_FILTERS.slice(0, -1), "operator", "provisioner", "order"];

async function eventsPage(route) {
  const answer = await api("events", filterParams(route, EVENT_FILTERS));
  return [
    h("h1", {}, "Events"),
    await filterForm(route, EVENT_FILTERS),
    eventTable(answer.events, "events"),
    pager(route, pageInfo(answer, answer.events)),
  ];
}

async function logPage(route) {
  const answer = await api("log", filterParams(route, LOG_FILTERS));
  const detail = (c) => {
    const text = c.export === "(hub)" ? show(c.argument) : c.outcome === "ok" ? show(c.result) : c.message;
    return text.length > 90 ? text.slice(0, 87) + "..." : text;
  };
  return [
    h("h1", {}, "Calls"),
    await filterForm(route, LOG_FILTERS),
    h("table", { id: "log" },
      h("thead", {}, h("tr", {}, h("th", { class: "num" }, "call"), h("th", {}, "export"), h("th", {}, "as"), h("th", {}, "outcome"),
        h("th", { class: "num" }, "gas"), h("th", {}, "result or message"))),
      h("tbody", {}, answer.log.map((c) =>
        h("tr", { "data-call": c.call },
          h("td", { class: "num" }, callLink(c.call)),
          h("td", {}, c.export),
          h("td", {}, c.as),
          h("td", {}, outcomeCell(c.outcome)),
          h("td", { class: "num" }, digits(c.gas)),
          h("td", { class: "mono" }, detail(c)))))),
    pager(route, pageInfo(answer, answer.log)),
  ];
}

// A call tree as the tool's `--trace` prints it, one line per frame and host service.
function traceTree(frame) {
  const head = h("div", { class: "frame mono" },
    h("strong", {}, `${frame.contract}.${frame.function}`), `(${show(frame.argument)})  gas ${digits(frame.gas)} (own ${digits(frame.own_gas)})  `,
    outcomeCell(frame.outcome),
    "result" in frame ? " -> " + show(frame.result) : "",
    "message" in frame ? ": " + frame.message : "");
  const steps = frame.steps.map((step) => {
    const price = h("span", { class: "price" }, `  [${digits(step.gas)}]`);
    if (step.service === "c" && step.call) return h("div", {}, h("div", { class: "mono" }, "c", price), traceTree(step.call));
    const what = step.service === "caller" ? "caller -> " + show(step.caller)
      : step.service === "callstack" ? "callstack -> " + show(step.callstack)
      : step.service === "emit" ? "emit " + step.event.topic + "  " + eventWhat(step.event)
      : step.service + (step.message ? " " + JSON.stringify(step.message) : "");
    return h("div", { class: "mono", "data-service": step.service }, what, price);
  });
  return h("div", {}, head, h("div", { class: "steps" }, steps));
}

async function callPage(route) {
  const call = await api("call", { call: route.arg });
  const row = (label, value) => h("tr", { "data-field": label }, h("td", {}, label), h("td", { class: "mono" }, value));
  const profile = "#/flame?" + new URLSearchParams({ export: call.export, argument: JSON.stringify(call.argument), as: call.as });
  return [
    h("h1", {}, `Call #${call.call} `, h("span", { class: "mono" }, call.export)),
    h("table", { class: "kv", id: "call" }, h("tbody", {},
      row("export", call.export),
      row("as", call.as),
      row("argument", h("span", { title: JSON.stringify(call.argument) }, show(call.argument))),
      row("outcome", outcomeCell(call.outcome)),
      call.outcome === "ok" ? row("result", show(call.result)) : row("message", call.message),
      row("gas", digits(call.gas)))),
    h("h2", {}, `Events (${call.events.length})`),
    eventTable(call.events, "call-events"),
    h("h2", {}, "Trace"),
    call.trace ? h("div", { class: "trace", id: "trace" }, traceTree(call.trace))
      : h("p", { class: "muted", id: "trace" }, "This state kept no trace of the call (it was made by an older tarvik)."),
    call.export !== "(hub)" ? h("p", {}, h("a", { href: profile }, "Flame graph of this call, run again on the state as it is now (a dry run)")) : null,
  ];
}

function gasChart(exports, diff) {
  const rows = Object.entries(exports).map(([name, figures]) => ({ name, ok: figures.ok, aborted: figures.aborted }));
  const old = {};
  for (const d of diff || []) if (d.old && (d.calls === "ok" || d.calls === "all")) old[d.export] = d.old.median;
  const max = Math.max(1, ...rows.map((r) => Math.max(r.ok ? r.ok.median : 0, r.aborted ? r.aborted.median : 0, old[r.name] || 0)));
  const line = 22, left = 230, width = 620;
  const chart = svg("svg", { width: left + width + 90, height: rows.length * line + 30, role: "img", "aria-label": "median gas per export" });
  rows.forEach((r, i) => {
    const y = 10 + i * line;
    chart.append(svg("text", { x: left - 8, y: y + 13, "text-anchor": "end" }, r.name));
    const bar = (value, cls, dy, heightPx) => {
      if (!value) return;
      const w = Math.max(1, (value / max) * width);
      chart.append(svg("rect", { x: left, y: y + dy, width: w, height: heightPx, class: cls, rx: 2 }, svg("title", {}, `${r.name} ${cls}: median ${digits(value)}`)));
    };
    bar(old[r.name], "old", 0, 18);
    bar(r.ok && r.ok.median, "ok", 3, 7);
    bar(r.aborted && r.aborted.median, "aborted", 10, 7);
    const figure = r.ok ? r.ok.median : r.aborted ? r.aborted.median : 0;
    chart.append(svg("text", { x: left + (figure / max) * width + 6, y: y + 13 }, digits(figure)));
  });
  return h("div", { class: "chart", id: "gas-chart" }, chart,
    h("p", { class: "muted" }, "median gas: blue successful calls, amber aborted ones", diff ? ", grey the snapshot's median" : ""));
}

async function gasPage() {
  const answer = await api("gas");
  const stat = (s) => (s ? `${digits(s.min)} / ${digits(s.median)} / ${digits(s.max)} (${digits(s.calls)})` : "-");
  const parts = [
    h("h1", {}, "Gas per export"),
    gasChart(answer.exports, answer.diff),
    h("h2", {}, "Figures (min / median / max, calls)"),
    h("table", { id: "gas" },
      h("thead", {}, h("tr", {}, h("th", {}, "export"), h("th", { class: "num" }, "successful"), h("th", { class: "num" }, "aborted"))),
      h("tbody", {}, Object.entries(answer.exports).map(([name, f]) =>
        h("tr", { "data-export": name }, h("td", {}, name), h("td", { class: "num" }, stat(f.ok)), h("td", { class: "num" }, stat(f.aborted)))))),
  ];
  if (!answer.diff) {
    parts.push(h("p", { class: "muted" }, "Start the explorer with --gas-snapshot FILE to see the call log against a gas snapshot."));
    return parts;
  }
  const signed = (n) => (n > 0 ? "+" : "") + digits(n);
  parts.push(h("h2", {}, "Against the snapshot ", h("span", { class: "mono" }, answer.snapshot)),
    h("table", { id: "gas-diff" },
      h("thead", {}, h("tr", {}, ["export", "calls", "old median", "new median", "change", "%", "old max", "new max"].map((t, i) => h("th", { class: i > 1 ? "num" : "" }, t)))),
      h("tbody", {}, answer.diff.map((d) => h("tr", { "data-export": d.export, class: d.increased ? "up" : "" },
        h("td", {}, d.export), h("td", {}, d.calls),
        h("td", { class: "num" }, d.old ? digits(d.old.median) : "-"), h("td", { class: "num" }, d.new ? digits(d.new.median) : "-"),
        h("td", { class: "num " + (d.change > 0 ? "up" : d.change < 0 ? "down" : "") }, signed(d.change)),
        h("td", { class: "num" }, !d.old || !d.new ? (d.old ? "gone" : "new") : (d.percent > 0 ? "+" : "") + d.percent.toFixed(1) + "%"),
        h("td", { class: "num" }, d.old ? digits(d.old.max) : "-"), h("td", { class: "num" }, d.new ? digits(d.new.max) : "-"))))));
  return parts;
}

async function flamePage(route) {
  const names = await knownExports();
  const chosen = route.params.get("export") || "";
  const select = h("select", { name: "export" }, names.map((e) => h("option", { value: e.name, selected: e.name === chosen }, e.name)));
  const entry = () => names.find((e) => e.name === select.value);
  const argument = h("input", { class: "wide mono", name: "argument", value: route.params.get("argument") || "" });
  if (!route.params.has("argument") && entry()) argument.value = JSON.stringify(entry().example);
  select.addEventListener("change", () => { argument.value = JSON.stringify(entry().example); });
  const as = h("input", { name: "as", value: route.params.get("as") || "pool", size: 10 });
  const form = h("form", { class: "toolbar", onsubmit: (e) => { e.preventDefault(); go("flame", "", { export: select.value, argument: argument.value, as: as.value }); } },
    h("label", {}, "export", select), h("label", {}, "argument (JSON)", argument), h("label", {}, "as", as), h("button", { type: "submit" }, "profile"));
  const parts = [h("h1", {}, "Flame graph"),
    h("p", { class: "muted" }, "One call, run on the state as it is now and thrown away (a dry run): where its gas goes, per function of the module."), form];
  if (!chosen) return parts;
  const answer = await api("profile", { export: chosen, argument: route.params.get("argument"), as: route.params.get("as") });
  const parsed = new DOMParser().parseFromString(answer.svg, "image/svg+xml").documentElement;
  const total = answer.gas || 1;
  parts.push(h("h2", {}, answer.title + " — " + digits(answer.gas) + " gas in the module's functions"),
    h("div", { class: "flame", id: "flame" }, document.importNode(parsed, true)),
    h("h2", {}, "Top functions"),
    h("table", { id: "functions" },
      h("thead", {}, h("tr", {}, h("th", { class: "num" }, "self gas"), h("th", { class: "num" }, "self %"), h("th", { class: "num" }, "total gas"), h("th", {}, "function"))),
      h("tbody", {}, answer.functions.slice(0, 20).map((f) => h("tr", {},
        h("td", { class: "num" }, digits(f.self)), h("td", { class: "num" }, ((100 * f.self) / total).toFixed(1) + "%"),
        h("td", { class: "num" }, digits(f.total)), h("td", { class: "mono" }, f.function))))));
  return parts;
}

const PAGES = {
  overview: overviewPage,
  operators: operatorsPage,
  operator: operatorPage,
  provisioners: provisionersPage,
  events: eventsPage,
  log: logPage,
  call: callPage,
  gas: gasPage,
  flame: flamePage,
};
const NAV = { operator: "operators", call: "log" };

let drawing = 0;
async function draw() {
  const route = currentRoute();
  const number = ++drawing;
  const page = PAGES[route.name];
  for (const link of document.querySelectorAll("nav a")) link.classList.toggle("current", link.dataset.route === (NAV[route.name] || route.name));
  let content;
  try {
    content = page ? await page(route) : [h("p", { class: "error" }, "No such page.")];
  } catch (error) {
    content = [h("p", { class: "error", id: "error" }, error instanceof ApiError ? error.message : "The explorer cannot be reached: " + error.message)];
  }
  if (number !== drawing) return;  // a newer drawing started meanwhile
  const main = document.getElementById("page");
  const scroll = window.scrollY;
  main.replaceChildren(...[content].flat().filter(Boolean));
  window.scrollTo(0, scroll);
  main.dataset.revision = revision;
}

// ---- following the state ----

let revision = null;
async function poll() {
  const live = document.getElementById("live");
  try {
    const answer = await api("version");
    live.classList.remove("lost");
    if (revision !== null && answer.revision !== revision) {
      revision = answer.revision;
      live.classList.add("flash");
      setTimeout(() => live.classList.remove("flash"), 600);
      // A form being filled in is left alone until it is submitted.
      if (!document.activeElement || !document.activeElement.closest("form, .toolbar")) await draw();
    }
    revision = answer.revision;
  } catch (error) {
    live.classList.add("lost");
  }
  setTimeout(poll, POLL_MS);
}

window.addEventListener("hashchange", draw);
window.addEventListener("DOMContentLoaded", async () => {
  try {
    revision = (await api("version")).revision;
  } catch (error) {
    revision = null;
  }
  await draw();
  setTimeout(poll, POLL_MS);
});

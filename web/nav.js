// Kivo AI: helpers shared by the pages, and the status line of the top bar
// (Tally online, last sync, the Sync button with its live progress). How
// figures and dates are written is in format.js.
"use strict";

const Kivo = (() => {
  // JSON over the local server. POSTs always say application/json: the
  // server refuses anything else.
  async function api(path, body) {
    const opts = body === undefined
      ? { method: "GET", cache: "no-store" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    let res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      // Nothing answered at all (an error reply is an answer): the bar says
      // so now rather than at its next poll. The caller still gets the failure.
      wentDown();
      throw e;
    }
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (data === null) data = { ok: false, error: "The server answered " + res.status + " without data." };
    data._status = res.status;
    return data;
  }

  // What every page says when the program does not answer a call.
  const notAnswering = "Kivo AI is not answering. Is the program still running?";

  // A page's call: the program's answer as it came (a refusal included), or
  // { ok: false, error: notAnswering, unanswered: true } when nothing
  // answered at all, so the page shows that as it shows any other refusal
  // instead of hanging half done.
  async function call(path, body) {
    try {
      return await api(path, body);
    } catch (e) {
      return { ok: false, error: notAnswering, unanswered: true };
    }
  }

  // Runs `work` (a page's call and what it shows) with `buttons` (one or a
  // list) disabled, so a second click cannot send the call again; they come
  // back whatever the outcome, a thrown error included.
  async function whileBusy(buttons, work) {
    const list = [buttons].flat();
    for (const b of list) b.disabled = true;
    try {
      return await work();
    } finally {
      for (const b of list) b.disabled = false;
    }
  }

  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === null || v === undefined || v === false) continue;
        if (k === "class") e.className = v;
        else if (k === "text") e.textContent = v;
        else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
        else e.setAttribute(k, v === true ? "" : v);
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      e.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
    }
    return e;
  }

  function ago(epoch) {
    if (!epoch) return "never";
    const s = Math.max(0, Date.now() / 1000 - epoch);
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(epoch * 1000).toLocaleDateString("en-IN");
  }

  // ---- the status line --------------------------------------------------------------
  let lastStatus = null;
  let pollTimer = null;
  const listeners = [];

  // Listeners get each new status, or null when the program does not answer.
  function onStatus(fn) { listeners.push(fn); if (lastStatus) tell(fn, lastStatus); }

  // A listener that fails hears no more than it did, but it must not keep the
  // others from hearing, nor stop the status line's own checks.
  function tell(fn, st) {
    try { fn(st); } catch (e) { console.error("status listener:", e); }
  }

  function renderStatus(st) {
    const dot = document.getElementById("tally-dot");
    const tally = document.getElementById("tally-text");
    const last = document.getElementById("last-sync");
    const bar = document.getElementById("syncbar");
    const btn = document.getElementById("sync-btn");
    if (!dot) return;
    const sync = st.sync || {};
    dot.className = "dot " + (st.tally_online ? "on" : "off");
    tally.textContent = st.tally_online ? "Tally online" : "Tally offline";
    last.textContent = "Last sync: " + ago(sync.last_ok);
    if (sync.last_error && !sync.running) last.title = sync.last_error; else last.removeAttribute("title");
    const running = !!sync.running;
    btn.disabled = running;
    btn.textContent = running ? "Syncing…" : "Sync";
    bar.classList.toggle("show", running);
    if (running) {
      const pct = Math.max(0, Math.min(100, sync.pct || 0));
      document.getElementById("sync-fill").style.width = pct + "%";
      let text = (sync.message || "Reading from Tally") + " — " + pct + "%";
      if (sync.eta) text += " (about " + Math.ceil(sync.eta / 60) + " min left)";
      document.getElementById("sync-text").textContent = text;
    }
  }

  // The program itself does not answer (stopped, or restarting): say so, and
  // leave nothing on the bar that claims otherwise.
  let down = false;
  function renderDown() {
    down = true;
    const dot = document.getElementById("tally-dot");
    if (!dot) return;
    dot.className = "dot off";
    document.getElementById("tally-text").textContent = "Kivo AI is not answering";
    const last = document.getElementById("last-sync");
    last.textContent = "Is the program still running? Start Kivo AI again, then reload this page.";
    last.removeAttribute("title");
    const btn = document.getElementById("sync-btn");
    btn.disabled = true;
    btn.textContent = "Sync";
    document.getElementById("syncbar").classList.remove("show");
    listeners.forEach((fn) => tell(fn, null));
  }

  // Any call that gets no answer, the status poll's or a page's, lands here.
  // The bar turns once per outage, so a listener that calls the program again
  // when told it went down does not start a loop; the quicker poll then
  // brings the bar back when the program answers.
  let started = false;
  function wentDown() {
    if (!started) return;
    const was = down;
    down = true;
    schedule();
    if (!was) renderDown();
  }

  async function refreshStatus() {
    let st;
    try {
      st = await api("/api/status");
    } catch (e) {
      return; // wentDown has drawn the bar and set the next poll
    }
    if (st && st.version) {
      down = false;
      lastStatus = st;
      renderStatus(st);
      sayRecovery(st);
      listeners.forEach((fn) => tell(fn, st));
    } else renderDown();
    schedule();
  }

  // What a start did about a restore that was cut short, said once on a page
  // with a notice line; the program forgets it only once it has been shown.
  let recoverySaid = false;
  function sayRecovery(st) {
    if (recoverySaid || !st.restore_recovery || !document.getElementById("notices")) return;
    recoverySaid = true;
    pageNotice(st.restore_recovery, !/has now been finished|has been put back|had finished|nothing was changed/.test(st.restore_recovery));
    api("/api/backup/recovery_seen", {}).catch(() => { recoverySaid = false; });
  }

  function schedule() {
    clearTimeout(pollTimer);
    const running = !down && lastStatus && lastStatus.sync && lastStatus.sync.running;
    pollTimer = setTimeout(refreshStatus, running ? 1000 : down ? 5000 : 15000);
  }

  let syncNoteTimer = null;
  async function startSync() {
    const btn = document.getElementById("sync-btn");
    btn.disabled = true;
    btn.textContent = "Syncing…";
    document.getElementById("syncbar").classList.add("show");
    document.getElementById("sync-text").textContent = "Starting the sync…";
    // The sync answers when it has finished; meanwhile the status shows progress.
    const done = api("/api/sync", {});
    setTimeout(refreshStatus, 400);
    let res;
    try {
      res = await done;
    } catch (e) {
      res = { ok: false, message: "Kivo AI stopped answering before the sync ended." };
    }
    const note = document.getElementById("sync-result");
    if (note) {
      // A run that left a company behind answers ok false (with what did
      // sync): it reads as a failure, and stays until the next sync.
      clearTimeout(syncNoteTimer);
      note.textContent = res.ok ? "Sync finished" + (res.message ? ": " + res.message : "")
                                : "Sync failed: " + (res.message || res.error || "no reason was given");
      note.className = res.ok ? "pill ok" : "pill bad";
      note.setAttribute("role", res.ok ? "status" : "alert");
      note.hidden = false;
      if (res.ok) syncNoteTimer = setTimeout(() => { note.hidden = true; }, 15000);
    }
    refreshStatus();
  }

  // ---- the company choice ------------------------------------------------------------
  // One choice for every page, made in the top bar and kept in this browser,
  // so the next page opens on the same company. A page opened with
  // ?company=… names the company itself: the address wins, and becomes the
  // choice the next page keeps.
  const STORE = "kivo-company";
  const fromAddress = new URLSearchParams(location.search).get("company") || "";
  let stored = "";
  try { stored = localStorage.getItem(STORE) || ""; } catch (e) { stored = ""; }
  let current = fromAddress || stored;
  const companyListeners = [];

  function remember(name) {
    try { localStorage.setItem(STORE, name); } catch (e) { /* a browser without storage keeps the choice for this page */ }
  }

  // The chosen company: the address's, the one chosen before, or, once the
  // list of copies is known, the first of them. Empty before that when
  // nothing was chosen: the program then answers for its first company.
  function company() { return current; }

  // `fn(name)` hears each change of the choice, the first settling included.
  // With `notices`, the page also says so there when the program stops
  // answering.
  function onCompany(fn, notices) {
    companyListeners.push(fn);
    if (notices) onStatus((st) => { if (!st) notice(notices, notAnswering, true); });
  }

  function choose(name) {
    if (name === current) return;
    current = name;
    companyListeners.forEach((fn) => { try { fn(name); } catch (e) { console.error("company listener:", e); } });
  }

  // Fills the top bar's list from the status and settles the choice on one
  // of its names (any letter case). A name in the address that has no copy
  // stays the choice, so the page says what the program answers for it.
  function renderCompanies(st) {
    const select = document.getElementById("company");
    const pick = document.getElementById("company-pick");
    if (!select || !pick) return;
    const list = st.companies || [];
    if (list.join("\n") !== Array.from(select.options, (o) => o.value).join("\n"))
      select.replaceChildren(...list.map((c) => el("option", { value: c, text: c })));
    pick.hidden = list.length < 2;
    if (!list.length) return;
    const hit = list.find((c) => c.toLowerCase() === current.toLowerCase());
    if (hit) {
      select.value = hit;
      if (current === fromAddress || !stored) remember(hit);
      choose(hit);
    } else if (current && current === fromAddress) {
      select.value = "";
    } else {
      select.value = list[0];
      choose(list[0]);
    }
  }

  function wireCompany() {
    const select = document.getElementById("company");
    if (!select) return;
    select.addEventListener("change", () => {
      if (!select.value) return;
      stored = select.value;
      remember(select.value);
      choose(select.value);
    });
    onStatus((st) => { if (st) renderCompanies(st); });
  }

  // ---- what a page says ----------------------------------------------------------------
  // A page's element by its id: the one lookup every page shares.
  const byId = (id) => document.getElementById(id);
  const boxOf = (box) => (typeof box === "string" ? byId(box) : box);

  // The screens a message may send the user to, each with its address: a
  // message that names one ("… fill in Settings > E-mail account") links it.
  const SCREENS = [
    ["Settings > Backup and Update > Backup folders", "/settings#backup-folder"],
    ["Settings > Backup and Update", "/settings#backup-card"],
    ["Settings > E-mail account", "/settings#email-card"],
  ];
  function linked(text) {
    const out = [];
    let rest = String(text || "");
    for (;;) {
      let hit = null;
      for (const [name, href] of SCREENS) {
        const at = rest.indexOf(name);
        if (at >= 0 && (!hit || at < hit.at)) hit = { at, name, href };
      }
      if (!hit) break;
      if (hit.at) out.push(rest.slice(0, hit.at));
      out.push(el("a", { href: hit.href, text: hit.name }));
      rest = rest.slice(hit.at + hit.name.length);
    }
    if (rest) out.push(rest);
    return out;
  }

  // One notice line in `box` (an element or its id; an error, read out at
  // once, when `error`); empty text clears it.
  function notice(box, text, error) {
    boxOf(box).replaceChildren(text
      ? el("div", { class: "notice" + (error ? " error" : ""), role: error ? "alert" : null }, linked(text)) : "");
  }

  // The notice line at the top of the page (its box "notices").
  const pageNotice = (text, error) => notice("notices", text, error);

  // What a reply says, as a notice in `box`: its message, or its error.
  const replyNotice = (box, reply) => notice(box, reply.ok ? reply.message : reply.error, !reply.ok);

  // A short line of text beside a button (`box` an element or its id): red
  // when `bad`, green otherwise; empty text clears it.
  function say(box, text, bad) {
    const b = boxOf(box);
    b.replaceChildren(...linked(text));
    b.className = bad ? "bad-text" : "ok-text";
  }

  // A figure tile: its label, its value as text (red when `bad`), a line
  // `note` under the value, and with `words` a value that may wrap.
  function tile(label, value, { bad, note, words } = {}) {
    return el("div", { class: "tile" + (bad ? " bad" : "") }, el("div", { class: "label", text: label }),
      el("div", { class: "value" + (words ? " words" : ""), text: value }),
      note ? el("div", { class: "label", text: note }) : null);
  }

  // Table cells: text, set right as a figure when `figure`; an amount in
  // rupees, red when below zero.
  const textCell = (text, figure) => el("td", { class: figure ? "num" : null, text });
  const amountCell = (v) => el("td", { class: "num" + (Number(v) < 0 ? " neg" : ""), text: Fmt.rupees(v) });

  // Tab buttons (each with data-tab="name") that show their panel, the box
  // "tab-" + name, and hide the others; `shown(name)` hears each choice.
  function wireTabs(shown) {
    const buttons = document.querySelectorAll("[data-tab]");
    for (const b of buttons) {
      b.addEventListener("click", () => {
        for (const o of buttons) {
          o.setAttribute("aria-selected", String(o === b));
          byId("tab-" + o.dataset.tab).hidden = o !== b;
        }
        shown(b.dataset.tab);
      });
    }
  }

  // A report on the top bar's company for the day in the field "day" (the
  // address's ?date= at first), asked of `path`: loaded by `load()`, again
  // when the form "pick" is sent or the company changes. A later load wins
  // over one still on its way. `render(reply)` draws an answer; a refusal is
  // said in the notices with `failed` as its fallback, and hides "report".
  function dayReport(path, { loading, failed, render }) {
    const day = byId("day");
    const date = new URLSearchParams(location.search).get("date");
    if (date) day.value = date;
    let wanted = company();
    let loads = 0;
    async function load() {
      const seq = ++loads;
      pageNotice(loading);
      const q = new URLSearchParams();
      if (wanted) q.set("company", wanted);
      if (day.value) q.set("date", day.value);
      const d = await call(path + "?" + q);
      if (seq !== loads) return; // a later choice is on its way
      if (!d.ok) { pageNotice(d.error || failed, true); byId("report").hidden = true; return; }
      pageNotice("");
      wanted = d.company;
      if (!day.value) day.value = d.date;
      render(d);
    }
    onCompany((c) => { if (c !== wanted) { wanted = c; load(); } }, "notices");
    byId("pick").addEventListener("submit", (e) => { e.preventDefault(); load(); });
    return { load, company: () => wanted };
  }

  // ---- the menu ---------------------------------------------------------------------
  // Every page the program serves, grouped as an owner thinks of the work.
  // A new page joins the menu by one row here: its group, its address and
  // the words the menu shows.
  const GROUPS = ["Ask", "Entries", "Money owed", "Watch", "Phone", "Settings"];
  const MENU = [
    ["Ask", "/", "Ask about your business"],
    ["Entries", "/entry", "Make an entry"],
    ["Entries", "/post", "Entries from other software"],
    ["Entries", "/billphoto", "Enter a bill from its photo"],
    ["Entries", "/quote", "Quotations"],
    ["Money owed", "/reminders", "Payment reminders"],
    ["Money owed", "/reminders/auto", "Automatic reminders"],
    ["Money owed", "/statement", "Party statement"],
    ["Money owed", "/confirm", "Balance confirmations"],
    ["Watch", "/daily", "Daily report (MIS)"],
    ["Watch", "/gp", "Gross profit, bill by bill"],
    ["Watch", "/alerts", "Alerts"],
    ["Watch", "/cctv", "Changes in the books"],
    ["Watch", "/group", "All companies side by side"],
    ["Watch", "/cashflow", "Cash-flow forecast"],
    ["Watch", "/compliance", "Returns and tax due dates"],
    ["Phone", "/mobile", "Phone companion"],
    ["Settings", "/settings", "Settings"],
    ["Settings", "/sources", "Your software"],
  ];

  // "/index.html" is the question page under its other name.
  const here = location.pathname === "/index.html" ? "/" : location.pathname;

  function drawMenu() {
    const groups = GROUPS.map((g) => {
      const rows = MENU.filter((r) => r[0] === g);
      if (!rows.length) return null;
      return el("div", { class: "menu-group" }, el("h2", { text: g }),
        el("ul", null, rows.map(([, path, label]) => el("li", null,
          el("a", { href: path, class: path === here ? "current" : null, "aria-current": path === here ? "page" : null, text: label })))));
    });
    return el("nav", { class: "menu", id: "menu", "aria-label": "Pages", hidden: true },
      el("div", { class: "menu-panel" }, groups));
  }

  function setMenu(open) {
    const menu = document.getElementById("menu");
    const btn = document.getElementById("menu-btn");
    if (!menu || !btn) return;
    menu.hidden = !open;
    btn.setAttribute("aria-expanded", open ? "true" : "false");
    document.body.classList.toggle("menu-open", open);
    if (open) { const a = menu.querySelector("a.current") || menu.querySelector("a"); if (a) a.focus(); }
  }

  function wireMenu() {
    const btn = document.getElementById("menu-btn");
    const menu = document.getElementById("menu");
    if (!btn || !menu) return;
    btn.addEventListener("click", () => setMenu(menu.hidden));
    // A click beside the panel (the drawer's shade) or Escape closes it.
    menu.addEventListener("click", (e) => { if (e.target === menu) setMenu(false); });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !menu.hidden) { setMenu(false); btn.focus(); }
    });
  }

  // ---- the top bar ------------------------------------------------------------------
  // The top bar every page shares: a page leaves its <header class="topbar">
  // empty and gets it drawn here, so it is written once.
  const TOPBAR = `
  <button class="menu-btn" id="menu-btn" type="button" aria-controls="menu" aria-expanded="false"><span class="burger" aria-hidden="true"></span>Menu</button>
  <a class="brand" href="/"><span class="mark">K</span>Kivo AI <small>Your AI assistant for Tally</small></a>
  <div class="status" id="status">
    <span class="pill"><span class="dot" id="tally-dot"></span><span id="tally-text">Checking Tally…</span></span>
    <span class="pill" id="last-sync">Last sync: …</span>
    <label class="pill" id="company-pick" hidden>Company
      <select id="company" aria-label="Company"></select></label>
    <span class="pill" id="sync-result" hidden></span>
    <button class="btn small" id="sync-btn" type="button">Sync</button>
  </div>`;
  const SYNCBAR = `
  <span id="sync-text">Reading from Tally…</span>
  <div class="progress"><div id="sync-fill"></div></div>`;

  // Drawn as soon as this script runs (it comes after the header), so a
  // page's own script finds the company list and the status line in place.
  function drawTopbar() {
    const bar = document.querySelector("header.topbar");
    if (!bar || bar.children.length) return;
    bar.innerHTML = TOPBAR;
    const sync = el("div", { class: "syncbar", id: "syncbar", role: "status", "aria-live": "polite" });
    sync.innerHTML = SYNCBAR;
    bar.after(sync);
    bar.after(drawMenu());
  }
  drawTopbar();

  // ---- tables on a phone ------------------------------------------------------------
  // On a narrow screen app.css turns each row of a data table into a card
  // whose cells read "heading  value" one under the other, so a row's name,
  // amount and status are all in sight without scrolling sideways. Each cell
  // carries its column's heading as data-label for that; it is set here for
  // every table of class "data", whenever rows are drawn, so a page builds
  // its tables as before. A row of headings alone (a table without a thead)
  // is marked "headrow" and hidden in the card view.
  function labelTable(table) {
    const rows = Array.from(table.rows);
    const head = rows.find((r) => r.cells.length && Array.from(r.cells).every((c) => c.tagName === "TH"));
    if (!head) return;
    const labels = [];
    for (const th of head.cells) {
      const text = th.textContent.trim();
      for (let k = 0; k < th.colSpan; k++) labels.push(text);
    }
    for (const r of rows) {
      if (r === head) { r.classList.add("headrow"); continue; }
      let col = 0;
      for (const cell of r.cells) {
        const label = cell.colSpan > 1 ? "" : labels[col] || "";
        if (label) cell.dataset.label = label; else delete cell.dataset.label;
        // A cell with nothing in it (a debit column on a credit line) is
        // left out of the card rather than shown as a heading alone.
        cell.classList.toggle("blank", !cell.children.length && !cell.textContent.trim());
        col += cell.colSpan;
      }
    }
  }
  let labelling = false;
  function labelTables() {
    labelling = false;
    for (const t of document.querySelectorAll("table.data")) labelTable(t);
  }
  // Pages draw their tables at any time (a load, a tab, a sort): one pass
  // per burst of changes, before the next paint.
  function watchTables() {
    labelTables();
    new MutationObserver(() => {
      if (labelling) return;
      labelling = true;
      queueMicrotask(labelTables);
    }).observe(document.body, { childList: true, subtree: true });
  }

  // Every page has the same icon: set here, so a page's head holds only its
  // title and what the page needs before its first paint.
  if (!document.querySelector('link[rel="icon"]'))
    document.head.append(el("link", { rel: "icon", href: "/favicon.png" }));

  function initTopbar() {
    drawTopbar();
    wireMenu();
    wireCompany();
    const btn = document.getElementById("sync-btn");
    if (btn) btn.addEventListener("click", startSync);
    started = true;
    watchTables();
    refreshStatus();
  }

  return {
    api, call, notAnswering, whileBusy, el, ago, onStatus, refreshStatus, initTopbar, company, onCompany,
    byId, notice, pageNotice, replyNotice, say, tile, textCell, amountCell, wireTabs, dayReport, menu: MENU, status: () => lastStatus,
  };
})();

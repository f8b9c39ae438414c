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
      listeners.forEach((fn) => tell(fn, st));
    } else renderDown();
    schedule();
  }

  function schedule() {
    clearTimeout(pollTimer);
    const running = !down && lastStatus && lastStatus.sync && lastStatus.sync.running;
    pollTimer = setTimeout(refreshStatus, running ? 1000 : down ? 5000 : 15000);
  }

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
      note.textContent = res.ok ? "Sync finished" + (res.message ? ": " + res.message : "")
                                : "Sync: " + (res.message || res.error || "failed");
      note.className = res.ok ? "pill" : "pill bad";
      note.hidden = false;
      setTimeout(() => { note.hidden = true; }, 15000);
    }
    refreshStatus();
  }

  // A page's company list from the status line: fills `select` and chooses
  // the company named `wanted()` (any letter case) when it is there. Shows
  // in `notices` when the program stops answering.
  function companyPicker(select, wanted, notices) {
    onStatus((st) => {
      if (!st) {
        if (notices) notice(notices, "Kivo AI is not answering. Is the program still running?", true);
        return;
      }
      const list = st.companies || [];
      if (list.join("\n") === Array.from(select.options, (o) => o.value).join("\n")) return;
      select.replaceChildren(...list.map((c) => el("option", { value: c, text: c })));
      const w = (wanted() || "").toLowerCase();
      const hit = list.find((c) => c.toLowerCase() === w);
      if (hit) select.value = hit;
    });
  }

  // One notice line in `box` (an error when `error`); empty text clears it.
  function notice(box, text, error) {
    box.replaceChildren(text ? el("div", { class: "notice" + (error ? " error" : ""), text }) : "");
  }

  // The top bar every page shares: a page that leaves its <header
  // class="topbar"> empty gets it drawn here, so it is written once.
  const TOPBAR = `
  <a class="brand" href="/"><span class="mark">K</span>Kivo AI <small>Your AI assistant for Tally</small></a>
  <div class="status" id="status">
    <span class="pill"><span class="dot" id="tally-dot"></span><span id="tally-text">Checking Tally…</span></span>
    <span class="pill" id="last-sync">Last sync: …</span>
    <span class="pill" id="sync-result" hidden></span>
    <button class="btn small" id="sync-btn" type="button">Sync</button>
  </div>`;
  const SYNCBAR = `
  <span id="sync-text">Reading from Tally…</span>
  <div class="progress"><div id="sync-fill"></div></div>`;

  function drawTopbar() {
    const bar = document.querySelector("header.topbar");
    if (!bar || bar.children.length) return;
    bar.innerHTML = TOPBAR;
    const sync = el("div", { class: "syncbar", id: "syncbar", role: "status", "aria-live": "polite" });
    sync.innerHTML = SYNCBAR;
    bar.after(sync);
  }

  function initTopbar() {
    drawTopbar();
    const btn = document.getElementById("sync-btn");
    if (btn) btn.addEventListener("click", startSync);
    started = true;
    refreshStatus();
  }

  return { api, whileBusy, el, ago, onStatus, refreshStatus, initTopbar, companyPicker, notice, status: () => lastStatus };
})();

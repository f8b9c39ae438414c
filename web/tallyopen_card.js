// The Settings page's card for opening Tally at the sync times: the switch,
// the Tally path (with the one Kivo AI found), the window and closing
// choices, the times, each company's Tally number, the wait, "Test now" with
// its live log and the last result, and whether Tally answers now.
"use strict";
(() => {
  const { el, call, notAnswering } = Kivo;
  const box = (id) => document.getElementById("autoopen-" + id);
  let view = null;
  let following = null;
  let polls = 0;
  let before = "";  // the last run as it was when "Test now" was pressed

  function stateLine(v) {
    const found = v.found_exe ? " Tally found at " + v.found_exe + "." : "";
    const online = (v.tally_online ? "Tally answers now." : "Tally is closed or not answering now.") + found;
    if (!v.windows) return online + " Tally can be opened by Kivo AI only on Windows.";
    const s = v.settings;
    if (!s.enabled) return online + " Opening Tally at the sync times is off.";
    return online + " Tally is opened at " + (s.times || []).join(", ") + " when it is closed.";
  }

  // Every company with a copy, and every company already given a number.
  function numberRows(v) {
    const numbers = (v.settings && typeof v.settings.numbers === "object" && v.settings.numbers) || {};
    const names = [...v.companies];
    for (const n of Object.keys(numbers)) if (!names.includes(n)) names.push(n);
    if (!names.length) return [el("p", { class: "muted", text: "No company yet: sync once with Tally open." })];
    return names.map((name) => el("div", { class: "row" },
      el("span", { class: "name", text: name }),
      el("label", {}, "Number ", el("input", { class: "autoopen-number", inputmode: "numeric", "data-company": name,
        "aria-label": "Tally company number of " + name, value: numbers[name] || "" }))));
  }

  function showRun(state) {
    const log = state.log || [];
    box("log").replaceChildren(...log.map((e) => el("li", {
      class: e.kind === "ok" ? "ok-text" : e.kind === "bad" ? "bad-text" : "", text: e.at + "  " + e.text })));
    const last = state.last;
    const lastText = last ? "Last: " + Fmt.when(last.at) + " (" + last.reason + ") - " + last.message : "No run yet.";
    const okText = state.last_ok ? " Last good run: " + Fmt.when(state.last_ok) + "." : "";
    box("last").textContent = (state.running ? "Running now… " : "") + lastText + okText;
  }

  function fill(v) {
    view = v;
    const s = v.settings;
    box("enabled").checked = !!s.enabled;
    box("exe").value = typeof s.exe === "string" ? s.exe : "";
    box("exe").placeholder = v.found_exe ? "Found: " + v.found_exe : "C:\\TallyPrime\\tally.exe";
    box("hidden").checked = !!s.hidden;
    box("close").checked = !!s.close_after;
    box("times").value = Array.isArray(s.times) ? s.times.join(", ") : String(s.times || "");
    box("wait").value = s.wait_seconds;
    box("numbers").replaceChildren(...numberRows(v));
    box("state").textContent = stateLine(v);
    showRun(v.state);
  }

  async function load() {
    const v = await call("/api/tallyopen");
    if (!v.ok) { box("state").textContent = v.error || notAnswering; return null; }
    fill(v);
    return v;
  }

  function numbers() {
    const out = {};
    for (const input of document.querySelectorAll(".autoopen-number")) out[input.dataset.company] = input.value;
    return out;
  }

  function save() {
    return Kivo.whileBusy(box("save"), async () => {
      const r = await call("/api/tallyopen/settings", {
        enabled: box("enabled").checked, exe: box("exe").value, hidden: box("hidden").checked,
        close_after: box("close").checked, times: box("times").value, numbers: numbers(), wait_seconds: box("wait").value });
      if (r.ok) await load();
      Kivo.notice(box("say"), r.ok ? "Saved ✓" : r.error, !r.ok);
    });
  }

  // The run goes on in the program: its log is read until it has ended.
  async function follow() {
    clearTimeout(following);
    const v = await load();
    if (!v) return;
    const done = !v.state.running && JSON.stringify(v.state.last) !== before;
    if (done) Kivo.notice(box("say"), v.state.last.message, !v.state.last.ok);
    else if (++polls < 600) following = setTimeout(follow, 1000);
  }

  function test() {
    return Kivo.whileBusy(box("test"), async () => {
      before = JSON.stringify(view ? view.state.last : null);
      polls = 0;
      const r = await call("/api/tallyopen/test", {});
      if (!r.ok) { Kivo.notice(box("say"), r.error, true); return; }
      Kivo.notice(box("say"), "Test started…");
      following = setTimeout(follow, 700);
    });
  }

  box("save").addEventListener("click", save);
  box("test").addEventListener("click", test);
  box("form").addEventListener("submit", (ev) => { ev.preventDefault(); save(); });
  load().then((v) => {
    if (v && v.state.running) { before = JSON.stringify(v.state.last); follow(); }
  });
})();

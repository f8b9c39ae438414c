// Kivo AI: a page's calls to the program that always come back with an
// answer. When the program does not answer at all (closed, or the network
// call fails), the page gets { ok: false, error } in its own words, so it
// shows that as it shows any other refusal instead of hanging half done.
// Loaded after nav.js; the calls themselves are Kivo.api's.
"use strict";

const Answer = (() => {
  // Kivo.api(path, body), or { ok: false, error: down } when nothing answers.
  function orSay(down) {
    return async (path, body) => {
      try {
        return await Kivo.api(path, body);
      } catch (e) {
        return { ok: false, error: down };
      }
    };
  }

  return { orSay };
})();

// The bridge client of the test pages: listens, greets the core, and tries
// what the policy must refuse.
const state = (window.__testState = { events: [], greeting: null, error: null, done: false });
window.__teskDispatch = (name, payload) => {
  state.events.push({ name, payload });
};
const call = (cmd, args = {}) => window.webkit.messageHandlers.tesk.postMessage({ cmd, args });

(async () => {
  try {
    await call("frame:listen", { event: "core:greeting" });
    state.greeting = await call("greet_core");
    document.getElementById("greeting").textContent =
      "core " + state.greeting.version + " greets " + state.greeting.window;
    try {
      await call("no_such_command");
    } catch (e) {
      state.refusal = e.message;
    }
    try {
      await fetch("http://127.0.0.1:9/");
      state.fetched = true;
    } catch (e) {
      state.fetched = false;
    }
    state.foreignScriptRan = window.__foreignScriptRan === true;
    // Ask for the foreign font outright: a font is otherwise fetched only when
    // layout gets to its text, which a busy machine can put off for long.
    try {
      await document.fonts.load('16px "Foreign"');
    } catch (e) {
      // Refused by the policy, as it must be; the violation event tells.
    }
  } catch (e) {
    state.error = String((e && e.message) || e);
  }
  state.done = true;
})();

// The demo extension's service worker. It opens the native port to the Velto host at once,
// greets, answers translation requests and keeps a log of what it received. The functions on
// globalThis.velto are driven from outside through the DevTools protocol (Runtime.evaluate).

const HOST = "ai.omrik.velto";
const VERSION = chrome.runtime.getManifest().version;

const state = {
  port: null,
  received: [],      // every message from the host, in order
  disconnects: [],   // one entry per closed port: the browser's reason, if any
  translateAnswer: { ok: true, mode: "demo" },
};

function greeting() {
  return { t: "hello", v: 1, ext: VERSION, key: "Alt" };
}

function connect() {
  const port = chrome.runtime.connectNative(HOST);
  state.port = port;
  port.onMessage.addListener((message) => {
    state.received.push(message);
    if (message && message.t === "translatePage") {
      const answer = { t: "translated", id: message.id, ok: state.translateAnswer.ok };
      if (state.translateAnswer.mode !== undefined) answer.mode = state.translateAnswer.mode;
      port.postMessage(answer);
    }
  });
  port.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError;
    state.disconnects.push(error ? String(error.message) : "");
    if (state.port === port) state.port = null;
  });
  port.postMessage(greeting());
}

globalThis.velto = {
  // Reports a click at `atMs` (milliseconds since the Unix epoch) with result "mine", "none" or
  // "paused". Gives false when no port is open.
  sendTap(atMs, result) {
    if (!state.port) return false;
    state.port.postMessage({ t: "tap", at: atMs, r: result });
    return true;
  },
  // Posts any message as it is (tests use it for odd messages).
  post(message) {
    if (!state.port) return false;
    state.port.postMessage(message);
    return true;
  },
  // Closes the port; the browser then closes the helper's standard input.
  disconnect() {
    if (!state.port) return false;
    const port = state.port;
    state.port = null;
    port.disconnect();
    return true;
  },
  // Closes any open port and opens a new one, which greets again.
  reconnect() {
    this.disconnect();
    connect();
    return true;
  },
  // What the next translated answer says.
  setTranslateAnswer(ok, mode) {
    state.translateAnswer = { ok, mode };
    return true;
  },
  // The log as JSON text: received messages, disconnect reasons, whether a port is open.
  log() {
    return JSON.stringify({
      received: state.received,
      disconnects: state.disconnects,
      connected: state.port !== null,
      id: chrome.runtime.id,
    });
  },
  clearLog() {
    state.received = [];
    state.disconnects = [];
    return true;
  },
};

connect();

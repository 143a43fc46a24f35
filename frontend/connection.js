"use strict";

// Every API call of the page, session expiry and the activity monitor.

const SESSION_PATH = "/api/session";
const ACTIVITY_PATH = "/api/session/activity";
const SESSION_TIMEOUT_MS = 5000;
const READ_TIMEOUT_MS = 30000;
// The relay waits up to 60 s for the daemon: a change carried through to it
// must outlive that. Every other request, the activity report included,
// keeps the short limits, so an outage shows within them.
const CHANGE_TIMEOUT_MS = 65000;
const DAEMON_CHANGE_PATHS = ["/api/runtime", "/api/network-profiles"];
// Daemon actions that only read or check: they change nothing.
const DAEMON_READ_ACTIONS = new Set([
  "status",
  "route-status",
  "backup-status",
  "update-status",
  "server-preview",
  "client-export",
]);
const PROBE_INTERVAL_MS = 5000;
const ACTIVITY_MAX_AGE_MS = 60000;
const ACTIVITY_EVENTS = ["pointerdown", "keydown", "input", "wheel", "touchstart"];

const connectionState = {
  sessionShown: false,
  deadline: null, // on the performance.now() clock
  lost: false,
  probing: false,
  lastInput: 0,
  lastReported: 0,
  started: false,
  changesInFlight: 0, // changes carried through to the daemon still running
  focusBefore: null, // what had the focus when the connection was lost
};

function apiError(code, line) {
  const error = new Error(code || "ERROR");
  error.code = code || "ERROR";
  error.line = line === undefined || line === null ? "" : String(line);
  return error;
}

function carriesDaemonChange(path, body) {
  if (body === undefined || !DAEMON_CHANGE_PATHS.includes(path)) return false;
  const action = body !== null && typeof body === "object" ? body.action : undefined;
  return !DAEMON_READ_ACTIONS.has(action);
}

function requestTimeout(path, change) {
  if (path === SESSION_PATH) return SESSION_TIMEOUT_MS;
  return change ? CHANGE_TIMEOUT_MS : READ_TIMEOUT_MS;
}

function noteSessionRemaining(response, startedAt) {
  const header = response.headers.get("X-Session-Remaining-Ms");
  if (header === null || header.trim() === "") return;
  const remaining = Number(header);
  if (Number.isFinite(remaining)) connectionState.deadline = startedAt + remaining;
}

// One request; a probe's time-out while a change is carried through to the
// daemon does not count as a lost connection, because the server answers
// late while it holds its lock for that change. With a `condition`, a read
// sends its entity tag: a 304 sets `unchanged` and gives nothing, any other
// reply leaves its own tag there.
async function sendRequest(path, body, probe, condition) {
  const isPost = body !== undefined;
  const change = !probe && carriesDaemonChange(path, body);
  const startedAt = performance.now();
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(
    () => {
      timedOut = true;
      controller.abort();
    },
    requestTimeout(path, change),
  );
  const options = {
    method: isPost ? "POST" : "GET",
    cache: "no-store",
    credentials: "same-origin",
    signal: controller.signal,
  };
  if (isPost) {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify(body);
  } else if (condition && condition.etag) {
    options.headers = { "If-None-Match": condition.etag };
  }
  if (change) connectionState.changesInFlight++;
  let response;
  let data;
  try {
    response = await fetch(path, options);
    noteSessionRemaining(response, startedAt);
    if (response.status === 401 && path !== "/api/login") {
      expireSession();
      throw apiError("UNAUTHORIZED");
    }
    if (condition) {
      condition.etag = response.headers.get("ETag") || "";
      condition.unchanged = response.status === 304;
      if (condition.unchanged) return null;
    }
    data = await response.json();
  } catch (cause) {
    if (cause.code === "UNAUTHORIZED") throw cause;
    const serverBusyWithChange = probe && timedOut && connectionState.changesInFlight > 0;
    if (!serverBusyWithChange) setConnectionLost(true);
    throw apiError("NETWORK_ERROR");
  } finally {
    clearTimeout(timer);
    if (change) connectionState.changesInFlight--;
  }
  if (!response.ok) {
    const reply = data !== null && typeof data === "object" ? data : {};
    throw apiError(typeof reply.error === "string" && reply.error ? reply.error : "ERROR", reply.line);
  }
  return data;
}

function monitoredAPI(path, body) {
  return sendRequest(path, body, false);
}

// A read of what the page may hold already under `etag`: null when the
// server says it is unchanged, else { data, etag }.
async function monitoredRead(path, etag) {
  const condition = { etag: etag || "", unchanged: false };
  const data = await sendRequest(path, undefined, false, condition);
  return condition.unchanged ? null : { data, etag: condition.etag };
}

// Making the page inert drops the focus to the body: it goes back to its
// control when the connection returns, unless something took it meanwhile.
function setConnectionLost(lost) {
  if (lost && !connectionState.lost) connectionState.focusBefore = document.activeElement;
  const returned = !lost && connectionState.lost;
  connectionState.lost = lost;
  $("connection-banner").hidden = !lost;
  $("main").inert = lost;
  $("export-dialog").inert = lost;
  if (!returned) return;
  const before = connectionState.focusBefore;
  connectionState.focusBefore = null;
  if (focusLost() && focusable(before)) before.focus({ preventScroll: true });
}

function setSessionShown(shown) {
  connectionState.sessionShown = shown;
  if (!shown) connectionState.deadline = null;
}

// What the administrator was doing is kept for the next sign-in.
function expireSession() {
  if (!connectionState.sessionShown) return;
  callHook("keepWork");
  showSession(null);
  showReason("SESSION_EXPIRED");
}

function sessionDeadlinePassed() {
  return connectionState.deadline !== null && performance.now() >= connectionState.deadline;
}

function unreportedInputAge() {
  const state = connectionState;
  if (!state.sessionShown || state.lost || state.lastInput <= state.lastReported) return null;
  const age = performance.now() - state.lastInput;
  return age <= ACTIVITY_MAX_AGE_MS ? age : null;
}

async function probeConnection() {
  const state = connectionState;
  if (state.probing) return;
  state.probing = true;
  try {
    const age = unreportedInputAge();
    if (age !== null) {
      const reported = state.lastInput;
      await sendRequest(ACTIVITY_PATH, { idle_ms: Math.floor(age) }, true);
      state.lastReported = reported;
    }
    await sendRequest(SESSION_PATH, undefined, true);
    setConnectionLost(false);
  } catch (error) {
    if (error.code === "UNAUTHORIZED") {
      setConnectionLost(false);
      expireSession();
    } else if (error.code !== "NETWORK_ERROR") {
      setConnectionLost(true);
    }
  } finally {
    state.probing = false;
  }
}

function noteInput(event) {
  if (!event.isTrusted) return;
  if (!connectionState.sessionShown || connectionState.lost) return;
  connectionState.lastInput = performance.now();
}

function monitorTick() {
  if (connectionState.lost && connectionState.sessionShown && sessionDeadlinePassed()) expireSession();
  probeConnection();
}

function startConnectionMonitor() {
  if (connectionState.started) return;
  connectionState.started = true;
  for (const type of ACTIVITY_EVENTS) {
    document.addEventListener(type, noteInput, { capture: true, passive: true });
  }
  setInterval(monitorTick, PROBE_INTERVAL_MS);
  window.addEventListener("online", () => probeConnection());
  window.addEventListener("offline", () => setConnectionLost(true));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") probeConnection();
  });
}

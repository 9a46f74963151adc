// One player's session with the game server: the requests of the desktop client sent by
// fetch to paths relative to the page, their answers applied to the world, and the
// client's manners: a time-out on every request, re-sends after a growing pause, no
// pile-up while the server is away, and a new login when the server has forgotten us.
// Fetch, timers and clock are passed in, so tests drive it without a browser; it runs
// on the page's one thread.

import { ConvertError, decodeCp1252, encodeCp1252, parseAnswer } from "./records.mjs";
import { World } from "./world.mjs";

// The wait before a request that ended unanswered is sent again: it starts here, doubles
// with every re-send up to the maximum, and any handled answer starts it over for the
// requests that come after it.
export const RETRY_START_MS = 100;
export const RETRY_MAX_MS = 2000;
// Between two polls for changes.
export const UPDATE_INTERVAL_MS = 300;
// A request with no complete answer after this many update intervals (and at least the
// minimum) counts as unanswered.
export const TIMEOUT_INTERVALS = 10;
export const MIN_TIMEOUT_MS = 5000;
// The server sends every user a snapshot (a list that begins with the area record) this
// often; after this many periods without one it has forgotten us.
export const SNAPSHOT_PERIOD_MS = 5000;
export const MISSED_SNAPSHOTS = 3;

export const Direction = { up: 0, down: 1, left: 2, right: 3 };

// The actions, by the word that names them in the request path; Login and Move carry a body.
const ACTION_NAMES = { login: "Login", logout: "Logout", move: "Move", use: "Use", fire: "Fire", data: "GetData" };
const ANSWER_NAMES = { ok: "OK", login: "Login", data: "Data", error: "Error" };

// What each action expects as its answer.
const EXPECTED_ANSWER = { login: "login", logout: "ok", move: "ok", use: "ok", fire: "ok", data: "data" };

export class Session {
  // fetch: the browser's fetch or a stand-in; clock: {now, setTimeout, clearTimeout,
  // setInterval, clearInterval}; log: one line of text; onChange: called after anything
  // the page shows has changed.
  constructor({ fetch, clock, log, onChange = () => {}, updateIntervalMs = UPDATE_INTERVAL_MS }) {
    this.fetch = fetch;
    this.clock = clock;
    this.log = log;
    this.onChange = onChange;
    this.timeoutMs = Math.max(TIMEOUT_INTERVALS * updateIntervalMs, MIN_TIMEOUT_MS);
    this.userId = 0;
    this.nickname = "";
    this.world = new World(log);
    this.worldVersion = 0; // counts the changes of the world, so the page paints only then
    this.requests = new Set(); // {action, controller, timer, retryTimer} sent and not yet ended
    this.retryDelayMs = RETRY_START_MS;
    this.unansweredSince = null; // when the first request ended unanswered since the last answer
    this.droppingPresses = false; // the presses of this outage are being dropped (logged once)
    this.lastSnapshotAt = 0;
    this.poller = clock.setInterval(() => this.poll(), updateIntervalMs);
  }

  // Stops polling and every request; the session is not used again.
  close() {
    this.clock.clearInterval(this.poller);
    this.clearRequests();
  }

  get loggedIn() {
    return this.userId !== 0;
  }

  // "out", "loggingIn", "playing" or "loggingOut".
  get phase() {
    if (!this.loggedIn) return this.pending("login") ? "loggingIn" : "out";
    return this.pending("logout") ? "loggingOut" : "playing";
  }

  // Logs in with the nickname; a nickname of blanks only, or a login while logged in or
  // logging in, sends nothing. Returns whether a login was sent.
  login(nickname) {
    if (nickname.trim() === "" || this.phase !== "out") return false;
    this.nickname = nickname;
    this.send({ word: "login", body: nickname });
    return true;
  }

  logout() {
    if (this.phase === "playing") this.send({ word: "logout" });
  }

  move(direction) {
    this.press({ word: "move", body: String(direction) });
  }

  use() {
    this.press({ word: "use" });
  }

  fire() {
    this.press({ word: "fire" });
  }

  // The poll timer: a data request while logged in and none is under way or waiting; a
  // new login once no snapshot has come for too long.
  poll() {
    if (!this.loggedIn) return;
    if (this.clock.now() - this.lastSnapshotAt > MISSED_SNAPSHOTS * SNAPSHOT_PERIOD_MS) {
      this.log(`no snapshot for ${MISSED_SNAPSHOTS * SNAPSHOT_PERIOD_MS / 1000} s: the server has forgotten us; logging in again as "${this.nickname}"`);
      this.loggedOut();
      this.send({ word: "login", body: this.nickname });
      return;
    }
    if (!this.pending("data")) this.send({ word: "data" });
  }

  // Milliseconds since the server last failed to answer, while it has not answered
  // since; null while all is well.
  silentMs() {
    return this.unansweredSince === null ? null : this.clock.now() - this.unansweredSince;
  }

  pending(word) {
    for (const request of this.requests) if (request.action.word === word) return true;
    return false;
  }

  waitingForResend() {
    for (const request of this.requests) if (request.retryTimer !== null) return true;
    return false;
  }

  // A key press: dropped, not queued, while the server is away (a re-send waits).
  press(action) {
    if (this.phase !== "playing") return;
    if (this.waitingForResend()) {
      if (!this.droppingPresses) this.log("the server is not answering: key presses are dropped until it does");
      this.droppingPresses = true;
      return;
    }
    this.send(action);
  }

  send(action) {
    const request = { action, controller: null, timer: null, retryTimer: null, lastDelayMs: 0 };
    this.requests.add(request);
    this.start(request);
    this.onChange();
  }

  // One attempt of the request, stamped with the user ID of now.
  async start(request) {
    request.retryTimer = null;
    const controller = new AbortController();
    request.controller = controller;
    request.timer = this.clock.setTimeout(() => controller.abort(), this.timeoutMs);
    const { word, body } = request.action;
    const init = body === undefined
      ? { method: "GET" }
      : { method: "POST", body: encodeCp1252(body), headers: { "Content-Type": "application/x-www-form-urlencoded" } };
    let text;
    try {
      const response = await this.fetch(`${word}/${this.userId}`, { ...init, cache: "no-store", signal: controller.signal });
      text = decodeCp1252(new Uint8Array(await response.arrayBuffer()));
    } catch (error) {
      if (this.requests.has(request)) this.unanswered(request, controller.signal.aborted ? "no answer in time" : error.message);
      return;
    } finally {
      this.clock.clearTimeout(request.timer);
    }
    if (this.requests.has(request)) this.answered(request, text);
  }

  answered(request, body) {
    let answer;
    try {
      answer = parseAnswer(body, this.log);
    } catch (error) {
      if (!(error instanceof ConvertError)) throw error;
      // An answer that cannot be read is no answer.
      this.log(`ERROR: ${error.message}`);
      this.unanswered(request, "an answer that cannot be read");
      return;
    }
    this.requests.delete(request);
    this.retryDelayMs = RETRY_START_MS;
    this.unansweredSince = null;
    this.droppingPresses = false;
    this.handleAnswer(request.action, answer);
    this.onChange();
  }

  handleAnswer(action, answer) {
    const fail = (reason) =>
      this.log(`ERROR (${ACTION_NAMES[action.word]}-Action -> ${ANSWER_NAMES[answer?.kind] ?? "unknown"}-Answer): ${reason}`);
    if (answer?.kind === "error") return fail("got error");
    if (answer?.kind !== EXPECTED_ANSWER[action.word]) return fail("bad answer");
    switch (action.word) {
      case "login":
        this.userId = answer.userId;
        this.lastSnapshotAt = this.clock.now();
        this.log(`logged in as "${this.nickname}" (${this.userId})`);
        return;
      case "logout":
        this.loggedOut();
        this.log("logged out");
        return;
      case "data":
        if (answer.records.length === 0) return;
        if (answer.records[0].kind === "an") this.lastSnapshotAt = this.clock.now();
        this.world.applyList(answer.records);
        this.worldVersion++;
        return;
    }
  }

  // A request that ended without an answer is sent again after the pause while logged
  // in, and a login always; a logout the server does not answer leaves us logged out.
  unanswered(request, reason) {
    const { action } = request;
    this.log(`no answer to ${action.word}/${this.userId}: ${reason}`);
    if (this.unansweredSince === null) this.unansweredSince = this.clock.now();
    if (action.word === "logout") {
      this.loggedOut();
      this.log("logged out (the server did not answer the logout)");
    } else if (this.loggedIn || action.word === "login") {
      // A request that keeps failing waits longer each time even while others are
      // answered (a server that refuses it, while polls go through, would otherwise
      // see it again every few milliseconds).
      const delay = Math.max(this.retryDelayMs, Math.min(2 * request.lastDelayMs, RETRY_MAX_MS));
      request.lastDelayMs = delay;
      request.controller = null;
      request.retryTimer = this.clock.setTimeout(() => this.start(request), delay);
      this.retryDelayMs = Math.min(this.retryDelayMs * 2, RETRY_MAX_MS);
    } else {
      this.requests.delete(request);
    }
    this.onChange();
  }

  loggedOut() {
    this.userId = 0;
    this.clearRequests();
    this.world = new World(this.log);
    this.worldVersion++;
  }

  clearRequests() {
    const ended = [...this.requests];
    this.requests.clear();
    for (const request of ended) {
      this.clock.clearTimeout(request.timer);
      this.clock.clearTimeout(request.retryTimer);
      request.controller?.abort();
    }
  }
}

// The status line, in plain words.
export function statusText(session) {
  const silent = session.silentMs();
  if (silent !== null && silent >= 1000)
    return `No answer from the server for ${Math.floor(silent / 1000)} s, trying again.`;
  const name = session.nickname;
  switch (session.phase) {
    case "loggingIn":
      return `Logging in as ${name}…`;
    case "playing":
      return `Playing as ${name}. Arrow keys move, Enter uses, Space fires.`;
    case "loggingOut":
      return "Logging out…";
    default:
      return "Logged out. Type a nickname and press Login.";
  }
}

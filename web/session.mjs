// One player's session with the game server: the requests of the desktop client sent by
// fetch to paths relative to the page, their answers read within bounds and applied to
// the world, and the client's manners: a time-out on every request, re-sends after a
// growing pause, no pile-up while the server is away, a wait when the world is full, and
// a new login as soon as the server shows that it has forgotten us. Fetch, timers and
// clock are passed in, so tests drive it without a browser; it runs on the page's one
// thread.

import { AnswerBoundError, readAnswer, readRefusal, statusLine } from "./http.mjs";
import { ConvertError, encodeCp1252, parseAnswer } from "./records.mjs";
import { NICKNAME_HEADER, World } from "./world.mjs";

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
// often (its SnapshotPeriodMs, protocol/uActionAnswers.h, which a module cannot import);
// after this many periods without one it has forgotten us.
export const SNAPSHOT_PERIOD_MS = 5000;
export const MISSED_SNAPSHOTS = 3;
// An answer past a bound of the answer limits comes from a server at fault, not from one
// that is away: for this long nothing is sent to it on the page's own (no poll, re-send
// or new login), since reading such an answer to its bound costs the tab seconds.
export const REFUSED_HOLD_MS = 60000;
// A login refused because the world, or the share of one address, is full is sent again
// after this long, or after the server's Retry-After when that is longer.
export const FULL_RETRY_MS = 10000;
// Asked for when the server closed a game request unanswered (or a proxy said it did not
// answer): a server that answers this while it refuses our requests no longer knows us.
export const PROBE_PATH = "favicon.ico";

export const Direction = { up: 0, down: 1, left: 2, right: 3 };

// The actions, by the word that names them in the request path; Login and Move carry a body.
const ACTION_NAMES = { login: "Login", logout: "Logout", move: "Move", use: "Use", fire: "Fire", data: "GetData" };
const ANSWER_NAMES = { ok: "OK", login: "Login", data: "Data", error: "Error" };

// What each action expects as its answer.
const EXPECTED_ANSWER = { login: "login", logout: "ok", move: "ok", use: "ok", fire: "ok", data: "data" };
// The actions that may change the own square's picture.
const COLOUR_ACTIONS = new Set(["use", "fire"]);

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
    this.requests = new Set(); // {action, controller, timer, retryTimer, lastDelayMs, started} sent and not yet ended
    this.retryDelayMs = RETRY_START_MS;
    this.unansweredSince = null; // when the first request ended unanswered since the last answer
    // What keeps the requests from being answered, for the status line, until an answer
    // is handled: {kind: "silent" | "refused" | "held" | "full" | "addressfull", reason,
    // count, until}.
    this.trouble = null;
    this.loggedReasons = new Set(); // the failures logged since the last handled answer
    this.droppingPresses = false; // the presses of this outage are being dropped (logged once)
    this.holdUntil = 0; // nothing is sent on the page's own before this time
    this.probing = false;
    this.relogging = false; // the login under way is the page's own, after the server forgot us
    this.lastSnapshotAt = 0;
    // The own square as the answers since the login showed it: {picture, nickname}.
    this.own = null;
    this.attempts = 0; // counts the attempts sent, so answers can be told apart by age
    // A use or fire was sent since the own picture was last known: the first poll sent
    // after it ended (colourSettledAfter, an attempt count) shows the picture it left.
    this.colourOpen = false;
    this.colourSettledAfter = 0;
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
    this.relogging = false;
    this.send({ word: "login", body: nickname });
    return true;
  }

  logout() {
    if (this.phase === "playing") this.send({ word: "logout" });
  }

  // Gives up a login that is still trying (a full world, a server away).
  cancelLogin() {
    if (this.phase !== "loggingIn") return;
    this.log(`login as "${this.nickname}" given up`);
    this.clearRequests();
    this.relogging = false;
    this.endTrouble();
    this.onChange();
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
  // new login once no snapshot has come for too long. Nothing while a hold lasts; the
  // periods count from its end.
  poll() {
    if (!this.loggedIn) return;
    if (this.holding()) {
      this.lastSnapshotAt = this.clock.now();
      return;
    }
    if (this.clock.now() - this.lastSnapshotAt > MISSED_SNAPSHOTS * SNAPSHOT_PERIOD_MS) {
      this.logInAgain(`no snapshot for ${MISSED_SNAPSHOTS * SNAPSHOT_PERIOD_MS / 1000} s: the server has forgotten us`);
      return;
    }
    if (!this.pending("data")) this.send({ word: "data" });
  }

  // Milliseconds since the server last failed to answer, while it has not answered
  // since; null while all is well.
  silentMs() {
    return this.unansweredSince === null ? null : this.clock.now() - this.unansweredSince;
  }

  holding() {
    return this.clock.now() < this.holdUntil;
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
    if (this.waitingForResend() || this.holding()) {
      if (!this.droppingPresses) this.log("the server is not answering: key presses are dropped until it does");
      this.droppingPresses = true;
      return;
    }
    this.send(action);
  }

  send(action) {
    if (COLOUR_ACTIONS.has(action.word)) this.colourOpen = true;
    const request = { action, controller: null, timer: null, retryTimer: null, lastDelayMs: 0, started: 0 };
    this.requests.add(request);
    this.start(request);
    this.onChange();
  }

  // One attempt of the request, stamped with the user ID of now. Its answer is read
  // through the body's stream within the answer limits, under the request's time-out.
  async start(request) {
    request.retryTimer = null;
    request.started = ++this.attempts;
    const controller = new AbortController();
    request.controller = controller;
    request.timer = this.clock.setTimeout(() => controller.abort(), this.timeoutMs);
    const { word, body } = request.action;
    const path = `${word}/${this.userId}`;
    const init = body === undefined
      ? { method: "GET" }
      : { method: "POST", body: encodeCp1252(body), headers: { "Content-Type": "application/x-www-form-urlencoded" } };
    let answer;
    try {
      const response = await this.fetch(path, { ...init, cache: "no-store", signal: controller.signal });
      answer = await readAnswer(response);
    } catch (error) {
      if (!this.requests.has(request)) return;
      if (error instanceof AnswerBoundError) {
        this.held(request, path, error.message);
      } else if (controller.signal.aborted) {
        this.unanswered(request, "silent", "no answer in time", `no answer to ${path}: no answer in time`);
      } else {
        this.unanswered(request, "silent", error.message, `no answer to ${path}: ${error.message}`);
        this.probe(path);
      }
      return;
    } finally {
      this.clock.clearTimeout(request.timer);
    }
    if (!this.requests.has(request)) return;
    if (answer.status === 200) this.answered(request, answer.text);
    else this.refused(request, path, answer);
  }

  answered(request, body) {
    let answer;
    try {
      answer = parseAnswer(body, this.log);
    } catch (error) {
      if (!(error instanceof ConvertError)) throw error;
      // An answer that cannot be read is no answer.
      this.log(`ERROR: ${error.message}`);
      this.unanswered(request, "refused", "an answer that cannot be read", `no answer to ${request.action.word}/${this.userId}: an answer that cannot be read`);
      return;
    }
    this.requests.delete(request);
    this.retryDelayMs = RETRY_START_MS;
    this.endTrouble();
    if (COLOUR_ACTIONS.has(request.action.word)) this.colourSettledAfter = this.attempts;
    this.handleAnswer(request, answer);
    this.onChange();
  }

  // A handled answer: the server answers again.
  endTrouble() {
    this.unansweredSince = null;
    this.trouble = null;
    this.loggedReasons.clear();
    this.droppingPresses = false;
    this.holdUntil = 0;
  }

  handleAnswer(request, answer) {
    const { action } = request;
    const fail = (reason) =>
      this.log(`ERROR (${ACTION_NAMES[action.word]}-Action -> ${ANSWER_NAMES[answer?.kind] ?? "unknown"}-Answer): ${reason}`);
    if (answer?.kind === "error") return fail("got error");
    if (answer?.kind !== EXPECTED_ANSWER[action.word]) return fail("bad answer");
    switch (action.word) {
      case "login":
        this.userId = answer.userId;
        this.lastSnapshotAt = this.clock.now();
        this.relogging = false;
        this.own = null;
        this.colourOpen = false;
        this.log(`logged in as "${this.nickname}" (${this.userId})`);
        return;
      case "logout":
        this.loggedOut();
        this.log("logged out");
        return;
      case "data": {
        if (answer.records.length === 0) return;
        const snapshot = answer.records[0].kind === "an";
        if (snapshot) this.lastSnapshotAt = this.clock.now();
        this.world.applyList(answer.records);
        this.worldVersion++;
        const other = this.ownSquareChanged(request, snapshot);
        if (other) this.logInAgain(`the snapshot shows user ${this.userId} with ${other}: the server has restarted`);
        return;
      }
    }
  }

  // What a snapshot shows of the own square that no request of ours explains (another
  // nickname, or another picture while no use or fire could have changed it), or null.
  // A server that restarted without sessions gives our ID to a new player, whose square
  // this is.
  ownSquareChanged(request, snapshot) {
    const type = this.world.typeById(this.userId);
    if (!type) return null;
    const seen = this.own;
    const nickname = type.headers.get(NICKNAME_HEADER) ?? seen?.nickname;
    this.own = { picture: type.picture, nickname };
    const colourKnown = !this.colourOpen;
    if (this.colourOpen && request.started > this.colourSettledAfter && ![...COLOUR_ACTIONS].some((word) => this.pending(word)))
      this.colourOpen = false; // this answer carries what the last use or fire did
    if (!seen || !snapshot) return null;
    if (seen.nickname !== undefined && nickname !== seen.nickname) return `the nickname "${nickname}"`;
    if (colourKnown && seen.picture !== "" && type.picture !== "" && type.picture !== seen.picture)
      return `the picture ${type.picture}, not ${seen.picture}`;
    return null;
  }

  // An answer other than 200: a full world waits and tries the login again; a proxy's
  // 502, 503 or 504 is a server not answering; any other status is refused.
  refused(request, path, answer) {
    const refusal = readRefusal(answer);
    const line = statusLine(answer);
    if (refusal.kind === "full" || refusal.kind === "addressfull") {
      const waitMs = Math.max(FULL_RETRY_MS, answer.retryAfterS * 1000);
      this.trouble = { kind: refusal.kind, count: refusal.count, until: this.clock.now() + waitMs };
      const what = refusal.kind === "full" ? fullText(refusal.count) : addressFullText(refusal.count);
      this.logFailure(refusal.kind, `${path} refused: ${what}, trying again in ${waitMs / 1000} s`);
      this.retryAfter(request, waitMs);
      this.onChange();
    } else if (refusal.kind === "notAnswering") {
      this.unanswered(request, "silent", line, `no answer to ${path}: ${line} from the proxy`);
      this.probe(path);
    } else {
      this.unanswered(request, "refused", line, `${path} refused: ${line}`);
    }
  }

  // An answer past a bound: every request waits for the hold's end.
  held(request, path, reason) {
    this.logFailure(reason, `${path} refused: ${reason}; nothing is sent to the server for ${REFUSED_HOLD_MS / 1000} s`);
    this.holdUntil = this.clock.now() + REFUSED_HOLD_MS;
    this.trouble = { kind: "held", reason, until: this.holdUntil };
    if (this.unansweredSince === null) this.unansweredSince = this.clock.now();
    this.endUnanswered(request, REFUSED_HOLD_MS);
  }

  // A request that ended without an answer is sent again after the pause while logged
  // in, and a login always; a logout the server does not answer leaves us logged out.
  unanswered(request, kind, reason, line) {
    this.logFailure(reason, line);
    if (this.unansweredSince === null) this.unansweredSince = this.clock.now();
    this.trouble = { kind, reason };
    // A request that keeps failing waits longer each time even while others are
    // answered (a server that refuses it, while polls go through, would otherwise see
    // it again every few milliseconds).
    const delay = Math.max(this.retryDelayMs, Math.min(2 * request.lastDelayMs, RETRY_MAX_MS));
    if (this.endUnanswered(request, delay)) {
      request.lastDelayMs = delay;
      this.retryDelayMs = Math.min(this.retryDelayMs * 2, RETRY_MAX_MS);
    }
  }

  // Sends the request again after the delay (or at the hold's end, if later) when it is
  // one to send again; returns whether it is.
  endUnanswered(request, delayMs) {
    const { word } = request.action;
    let again = false;
    if (word === "logout") {
      this.loggedOut();
      this.log("logged out (the server did not answer the logout)");
    } else if (this.loggedIn || word === "login") {
      this.retryAfter(request, delayMs);
      again = true;
    } else {
      this.requests.delete(request);
    }
    if (COLOUR_ACTIONS.has(word) && !again) this.colourSettledAfter = this.attempts;
    this.onChange();
    return again;
  }

  // A hold that began meanwhile puts the re-send off to its end.
  retryAfter(request, delayMs) {
    const wait = Math.max(delayMs, this.holdUntil - this.clock.now());
    request.controller = null;
    request.retryTimer = this.clock.setTimeout(() => (this.holding() ? this.retryAfter(request, 0) : this.start(request)), wait);
  }

  // A failure's reason goes to the log once while the trouble lasts, not at every attempt.
  logFailure(reason, line) {
    if (this.loggedReasons.has(reason)) return;
    this.loggedReasons.add(reason);
    this.log(line);
  }

  // The server closed a game request unanswered, or a proxy said it did not answer:
  // when the server answers the probe, it is there and refuses us, which it does only
  // for a user it does not know or a session it does not hold: it has forgotten this
  // login (a restart). A poll for an unknown user is answered, with nothing, so a poll
  // alone does not tell; a move, use or fire does.
  async probe(path) {
    const word = path.slice(0, path.indexOf("/"));
    if (this.probing || !this.loggedIn || word === "login" || word === "logout") return;
    this.probing = true;
    const userId = this.userId;
    const controller = new AbortController();
    const timer = this.clock.setTimeout(() => controller.abort(), this.timeoutMs);
    let answered = false;
    try {
      const response = await this.fetch(PROBE_PATH, { method: "GET", cache: "no-store", signal: controller.signal });
      answered = response.status === 200;
      await response.body?.cancel();
    } catch {
      // No answer: the server is away, which the status line already says.
    } finally {
      this.clock.clearTimeout(timer);
      this.probing = false;
    }
    if (answered && this.userId === userId) this.logInAgain(`the server answers but refused ${path}: it no longer knows us`);
  }

  // Logged out and logging in again at once with the nickname.
  logInAgain(reason) {
    this.log(`${reason}; logging in again as "${this.nickname}"`);
    this.loggedOut();
    this.endTrouble();
    this.relogging = true;
    this.send({ word: "login", body: this.nickname });
  }

  loggedOut() {
    this.userId = 0;
    this.own = null;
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

function fullText(count) {
  return count === null ? "the world is full" : `the world is full (${count} ${count === 1 ? "player" : "players"})`;
}

function addressFullText(count) {
  return count === null ? "too many players from this address" : `too many players from this address (${count})`;
}

function capitalised(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The status line, in plain words.
export function statusText(session) {
  const { trouble } = session;
  const inS = (until) => Math.max(0, Math.ceil((until - session.clock.now()) / 1000));
  if (trouble?.kind === "held" && session.holding())
    return `The server's answer was refused (${trouble.reason}), trying again in ${inS(trouble.until)} s.`;
  if (trouble?.kind === "full" || trouble?.kind === "addressfull") {
    const what = trouble.kind === "full" ? fullText(trouble.count) : addressFullText(trouble.count);
    return `${capitalised(what)}, trying again in ${inS(trouble.until)} s.`;
  }
  const silent = session.silentMs();
  if (silent !== null && silent >= 1000) {
    if (trouble?.kind === "refused") return `The server's answer was refused (${trouble.reason}), trying again.`;
    return `The server is not answering (for ${Math.floor(silent / 1000)} s), trying again.`;
  }
  const name = session.nickname;
  switch (session.phase) {
    case "loggingIn":
      return session.relogging ? `The server no longer knows you: logging in again as ${name}…` : `Logging in as ${name}…`;
    case "playing":
      return `Playing as ${name}. Arrow keys move, Enter uses, Space fires.`;
    case "loggingOut":
      return "Logging out…";
    default:
      return "Logged out. Type a nickname and press Login.";
  }
}

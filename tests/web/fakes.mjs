// Stand-ins for the browser around a session: a clock whose time only moves when a test
// says so, and a fetch whose requests a test answers, fails or leaves open.
import { decodeCp1252, encodeCp1252 } from "../../web/records.mjs";

// Lets every promise that can settle do so.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export class FakeClock {
  time = 0;
  timers = new Map();
  nextId = 1;

  now = () => this.time;
  setTimeout = (fn, ms) => this.add(fn, ms, 0);
  setInterval = (fn, ms) => this.add(fn, ms, ms);
  clearTimeout = (id) => this.timers.delete(id);
  clearInterval = (id) => this.timers.delete(id);

  add(fn, ms, every) {
    const id = this.nextId++;
    this.timers.set(id, { id, at: this.time + ms, fn, every });
    return id;
  }

  // Runs every timer that falls due within the next ms milliseconds, in time order.
  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      await settle();
      let next = null;
      for (const timer of this.timers.values()) if (timer.at <= end && (!next || timer.at < next.at)) next = timer;
      if (!next) break;
      this.time = next.at;
      if (next.every) next.at += next.every;
      else this.timers.delete(next.id);
      next.fn();
    }
    this.time = end;
    await settle();
  }
}

// A response body that yields the chunks one at a time as the reader asks, and fails its
// read as a browser's does when the request's signal aborts. `sent` counts the bytes
// handed out so far.
function bodyOf(chunks, signal) {
  const body = { sent: 0, cancelled: false };
  const iterator = chunks[Symbol.iterator]();
  body.stream = new ReadableStream({
    start(controller) {
      signal.addEventListener("abort", () => controller.error(new DOMException("The operation was aborted.", "AbortError")));
    },
    pull(controller) {
      const next = iterator.next();
      if (next.done) return controller.close();
      body.sent += next.value.length;
      controller.enqueue(next.value);
    },
    cancel() {
      body.cancelled = true;
    },
  }, { highWaterMark: 0 });
  return body;
}

export class FakeFetch {
  calls = [];
  // The session's probes of the page's own file fail at once (as with a server that is
  // away) unless a test holds them open to answer them.
  holdProbes = false;

  fetch = (url, init) =>
    new Promise((resolve, reject) => {
      const call = {
        url,
        method: init.method,
        body: init.body === undefined ? undefined : decodeCp1252(init.body),
        bodyBytes: init.body,
        headers: init.headers,
        settled: false,
        // The answer's body as text, with its status (200) and headers.
        answer: (text, options = {}) => call.respond([encodeCp1252(text)], options),
        // An answer whose body is the chunks (an iterable of Uint8Array, endless or not).
        respond: (chunks, { status = 200, reason = status === 200 ? "OK" : "", headers = {} } = {}) => {
          call.settled = true;
          call.response = bodyOf(chunks, init.signal);
          resolve(new Response(call.response.stream, { status, statusText: reason, headers }));
        },
        fail: () => {
          call.settled = true;
          reject(new TypeError("Failed to fetch"));
        },
      };
      init.signal.addEventListener("abort", () => {
        call.aborted = true;
        if (call.settled) return;
        call.settled = true;
        reject(new DOMException("The operation was aborted.", "AbortError"));
      });
      this.calls.push(call);
      if (url === "favicon.ico" && !this.holdProbes) call.fail();
    });

  open() {
    return this.calls.filter((call) => !call.settled);
  }

  // The game requests among the calls: the probes of the page's own file left out.
  game(calls = this.calls) {
    return calls.filter((call) => call.url !== "favicon.ico");
  }

  urls(calls = this.calls) {
    return calls.map((call) => call.url);
  }

  // Answers every open request with respond(call) and lets the answers arrive.
  async answerOpen(respond) {
    for (const call of this.open()) call.answer(respond(call));
    await settle();
  }
}

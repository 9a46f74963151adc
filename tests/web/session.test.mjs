// The session's requests and manners against a fake fetch and clock: what goes out when,
// what an answer does, and how it behaves while the server is away.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ANSWER_LIMITS } from "../../web/http.mjs";
import {
  Direction, FULL_RETRY_MS, MIN_TIMEOUT_MS, REFUSED_HOLD_MS, RETRY_MAX_MS, RETRY_START_MS, Session, SNAPSHOT_PERIOD_MS,
  statusText,
} from "../../web/session.mjs";
import { FakeClock, FakeFetch, settle } from "./fakes.mjs";

const SNAPSHOT = "data\r\nan20|20\r\ntn7|user7\r\ntp7|255\r\nth7|1|x3\r\nth7|1|y4\r\nap3|4|7\r\n";

function start(updateIntervalMs = 300) {
  const clock = new FakeClock();
  const server = new FakeFetch();
  const logged = [];
  let changes = 0;
  const session = new Session({
    fetch: server.fetch, clock, log: (line) => logged.push(line), onChange: () => changes++, updateIntervalMs,
  });
  return { clock, server, logged, session, changes: () => changes };
}

// A session logged in as Ann with the user ID 7, no request open.
async function loggedIn(holdProbes = false) {
  const setup = start();
  setup.server.holdProbes = holdProbes;
  setup.session.login("Ann");
  await setup.server.answerOpen(() => "login\r\n7");
  return setup;
}

test("a login goes out as the desktop client sends it, and polls follow its answer", async () => {
  const { clock, server, session, changes } = start();
  assert.equal(session.phase, "out");
  await clock.advance(1000);
  assert.deepEqual(server.calls, [], "logged out, polls send nothing");

  assert.equal(session.login("Zoë"), true);
  const [login] = server.calls;
  assert.deepEqual([login.url, login.method, login.headers], ["login/0", "POST", { "Content-Type": "application/x-www-form-urlencoded" }]);
  assert.deepEqual([...login.bodyBytes], [0x5a, 0x6f, 0xeb], "the nickname in Windows-1252, nothing else");
  assert.equal(session.phase, "loggingIn");
  assert.equal(session.login("Bob"), false, "one login at a time");

  await server.answerOpen(() => "login\r\n7");
  assert.deepEqual([session.phase, session.userId, session.nickname], ["playing", 7, "Zoë"]);
  assert.ok(changes() >= 2);

  await clock.advance(300);
  const [data] = server.open();
  assert.deepEqual([data.url, data.method, data.body], ["data/7", "GET", undefined]);
  const version = session.worldVersion;
  await server.answerOpen(() => SNAPSHOT);
  assert.equal(session.world.typeAtCell(3, 4).picture, "255");
  assert.equal(session.worldVersion, version + 1, "a changed world is painted");
  await clock.advance(300);
  await server.answerOpen(() => "data\r\n");
  assert.equal(session.worldVersion, version + 1, "an empty list changes nothing");
});

test("a nickname of blanks only sends nothing", () => {
  const { server, session } = start();
  for (const nickname of ["", "   ", "\t"]) assert.equal(session.login(nickname), false);
  assert.deepEqual(server.calls, []);
});

test("keys send moves, uses and fires, several at once while the server answers", async () => {
  const { server, session } = await loggedIn();
  session.move(Direction.right);
  session.move(Direction.up);
  session.use();
  session.fire();
  assert.deepEqual(server.open().map((call) => [call.url, call.method, call.body]), [
    ["move/7", "POST", "3"], ["move/7", "POST", "0"], ["use/7", "GET", undefined], ["fire/7", "GET", undefined],
  ]);
});

test("one data request at a time, however long it takes", async () => {
  const { clock, server } = await loggedIn();
  await clock.advance(3000);
  assert.deepEqual(server.urls(server.open()), ["data/7"]);
});

test("a request with no answer in time is ended and sent again after the back-off", async (t) => {
  for (const [interval, timeout] of [[300, MIN_TIMEOUT_MS], [1000, 10000]]) {
    await t.test(`update interval ${interval} ms: time-out ${timeout} ms`, async () => {
      const { clock, server, session } = start(interval);
      session.login("Ann");
      await server.answerOpen(() => "login\r\n7");
      await clock.advance(interval);
      const [held] = server.open();
      await clock.advance(timeout - 1);
      assert.equal(held.settled, false);
      await clock.advance(1);
      assert.equal(held.aborted, true);
      assert.deepEqual(server.open(), []);
      await clock.advance(RETRY_START_MS);
      assert.deepEqual(server.urls(server.open()), ["data/7"], "polling goes on");
    });
  }
});

test("re-sends wait longer each time up to a limit, and an answer starts them over", async () => {
  const { clock, server, session } = start();
  session.login("Ann");
  const waits = [];
  for (let attempt = 0; attempt < 7; attempt++) {
    server.open()[0].fail();
    await settle();
    const failedAt = clock.now();
    while (server.open().length === 0) await clock.advance(50);
    waits.push(clock.now() - failedAt);
  }
  assert.deepEqual(waits, [100, 200, 400, 800, 1600, 2000, 2000].map((ms) => Math.min(ms, RETRY_MAX_MS)));
  assert.deepEqual(new Set(server.urls()), new Set(["login/0"]), "a login is sent until it is answered");
  await server.answerOpen(() => "login\r\n7");
  await clock.advance(300);
  server.open()[0].fail();
  await settle();
  await clock.advance(RETRY_START_MS);
  assert.deepEqual(server.urls(server.game(server.open())), ["data/7"], "back to the shortest wait");
});

test("a request the server keeps refusing waits longer each time, though polls are answered", async () => {
  const { clock, server, session } = await loggedIn();
  session.move(Direction.left);
  const waits = [];
  let failedAt = null;
  while (waits.length < 7) {
    await clock.advance(10);
    for (const call of server.open()) {
      if (call.url.startsWith("move")) {
        if (failedAt !== null) waits.push(clock.now() - failedAt);
        call.fail();
        failedAt = clock.now();
      } else {
        call.answer("data\r\n");
      }
    }
    await settle();
  }
  assert.deepEqual(waits, [100, 200, 400, 800, 1600, 2000, 2000]);
});

test("while a re-send waits, presses are dropped and logged once; what was in flight goes again", async () => {
  const { clock, server, session, logged } = await loggedIn();
  session.move(Direction.left);
  server.open()[0].fail();
  await settle();
  const before = server.calls.length;
  for (let i = 0; i < 20; i++) session.move(Direction.right);
  session.use();
  session.fire();
  assert.equal(server.calls.length, before, "nothing piles up");
  assert.equal(logged.filter((line) => line.includes("dropped")).length, 1, logged.join("\n"));

  await clock.advance(RETRY_START_MS);
  assert.deepEqual(server.open().map((call) => [call.url, call.body]), [["move/7", "2"]]);
  await server.answerOpen(() => "ok\r\n");
  session.move(Direction.down);
  assert.deepEqual(server.open().map((call) => [call.url, call.body]), [["move/7", "1"]], "answered: presses go out again");
});

test("the server forgetting us: no snapshot for three periods logs in again with the nickname", async () => {
  const { clock, server, session, logged } = await loggedIn();
  while (clock.now() < 3 * SNAPSHOT_PERIOD_MS) {
    await clock.advance(300);
    await server.answerOpen(() => "data\r\n");
  }
  assert.equal(server.urls().filter((url) => url.startsWith("login")).length, 1, "not before three periods");
  await clock.advance(300);
  assert.deepEqual(server.open().map((call) => [call.url, call.body]), [["login/0", "Ann"]]);
  assert.equal(session.phase, "loggingIn");
  assert.ok(logged.some((line) => line.startsWith("no snapshot for 15 s")), logged.join("\n"));
  await server.answerOpen(() => "login\r\n9");
  await clock.advance(300);
  assert.deepEqual(server.urls(server.open()), ["data/9"]);
});

test("snapshots keep the session: no new login while they come", async () => {
  const { clock, server } = await loggedIn();
  for (let t = 0; t < 8 * SNAPSHOT_PERIOD_MS; t += 300) {
    await clock.advance(300);
    await server.answerOpen(() => (t % SNAPSHOT_PERIOD_MS < 300 ? SNAPSHOT : "data\r\n"));
  }
  assert.equal(server.urls().filter((url) => url.startsWith("login")).length, 1);
});

test("logging out", async (t) => {
  const cases = [
    ["answered", (call) => call.answer("ok\r\n"), "logged out"],
    ["closed without an answer", (call) => call.fail(), "logged out (the server did not answer the logout)"],
  ];
  for (const [name, end, line] of cases) {
    await t.test(name, async () => {
      const { clock, server, session, logged } = await loggedIn();
      await clock.advance(300);
      await server.answerOpen(() => SNAPSHOT);
      await clock.advance(300);
      const [data] = server.open();
      session.logout();
      assert.equal(session.phase, "loggingOut");
      const logout = server.open().find((call) => call.url === "logout/7");
      assert.equal(logout.method, "GET");
      end(logout);
      await settle();
      assert.deepEqual([session.phase, session.userId, session.world.width, session.world.types.length], ["out", 0, 0, 0]);
      assert.equal(data.aborted, true, "what was under way is ended");
      assert.ok(logged.includes(line), logged.join("\n"));
      await clock.advance(5000);
      assert.deepEqual(server.open(), [], "and nothing is sent again");
    });
  }
});

test("answers that do not fit the action are logged and not sent again", async () => {
  const cases = [
    ["an error answer", (s) => s.move(Direction.up), "error\r\nno", ["ERROR (Move-Action -> Error-Answer): got error"]],
    ["data for a use", (s) => s.use(), "data\r\n", ["ERROR (Use-Action -> Data-Answer): bad answer"]],
    ["ok for a poll", null, "ok\r\n", ["ERROR (GetData-Action -> OK-Answer): bad answer"]],
    ["an unknown body for a fire", (s) => s.fire(), "<html>", ['ERROR: unknown action answer ("")', "ERROR (Fire-Action -> unknown-Answer): bad answer"]],
  ];
  for (const [name, act, body, lines] of cases) {
    const { clock, server, session, logged } = await loggedIn();
    logged.length = 0;
    if (act) act(session);
    else await clock.advance(300);
    const sent = server.calls.length;
    await server.answerOpen(() => body);
    assert.deepEqual(logged, lines, name);
    await clock.advance(RETRY_MAX_MS);
    assert.equal(server.calls.filter((call, i) => i >= sent && !call.url.startsWith("data")).length, 0, name);
  }
});

test("an answer that cannot be read counts as none and is sent again", async () => {
  const { clock, server, session, logged } = start();
  session.login("Ann");
  await server.answerOpen(() => "login\r\nx");
  assert.ok(logged.includes("ERROR: 'x' is not a valid integer value"), logged.join("\n"));
  assert.equal(session.phase, "loggingIn");
  await clock.advance(RETRY_START_MS);
  assert.deepEqual(server.urls(server.open()), ["login/0"]);
});

test("the status line says what is going on", async () => {
  const { clock, server, session } = start();
  assert.equal(statusText(session), "Logged out. Type a nickname and press Login.");
  session.login("Ann");
  assert.equal(statusText(session), "Logging in as Ann…");
  await server.answerOpen(() => "login\r\n7");
  assert.equal(statusText(session), "Playing as Ann. Arrow keys move, Enter uses, Space fires.");
  await clock.advance(300);
  server.open()[0].fail();
  await settle();
  assert.equal(statusText(session), "Playing as Ann. Arrow keys move, Enter uses, Space fires.", "a moment's trouble shows nothing");
  for (let i = 0; i < 12; i++) {
    await clock.advance(1000);
    for (const call of server.open()) call.fail();
    await settle();
  }
  assert.equal(statusText(session), "The server is not answering (for 12 s), trying again.");
  await server.answerOpen(() => "data\r\n");
  await clock.advance(RETRY_MAX_MS);
  await server.answerOpen(() => "data\r\n");
  assert.equal(statusText(session), "Playing as Ann. Arrow keys move, Enter uses, Space fires.");
  session.logout();
  assert.equal(statusText(session), "Logging out…");
});

test("closing stops the polls and every request", async () => {
  const { clock, server, session } = await loggedIn();
  await clock.advance(300);
  const [data] = server.open();
  session.close();
  await clock.advance(10000);
  assert.equal(data.aborted, true);
  assert.equal(server.calls.length, 2);
});

// Answers the open poll with the text, after the next poll interval.
async function poll(setup, text) {
  await setup.clock.advance(300);
  const [data] = setup.server.game(setup.server.open());
  assert.equal(data?.url, `data/${setup.session.userId}`, "a poll is open");
  data.answer(text);
  await settle();
  return data;
}

test("an answer other than 200 is never read as a game answer", async (t) => {
  const cases = [
    ["a proxy's 502", 502, "Bad Gateway", "no answer to data/7: 502 Bad Gateway from the proxy", "The server is not answering (for 1 s), trying again."],
    ["a proxy's 503", 503, "Service Unavailable", "no answer to data/7: 503 Service Unavailable from the proxy", "The server is not answering (for 1 s), trying again."],
    ["a proxy's 504", 504, "", "no answer to data/7: 504 from the proxy", "The server is not answering (for 1 s), trying again."],
    ["a 404", 404, "Not Found", "data/7 refused: 404 Not Found", "The server's answer was refused (404 Not Found), trying again."],
    ["a 500", 500, "Internal Server Error", "data/7 refused: 500 Internal Server Error", "The server's answer was refused (500 Internal Server Error), trying again."],
  ];
  for (const [name, status, reason, line, text] of cases) {
    await t.test(name, async () => {
      const setup = await loggedIn();
      const { clock, server, session, logged } = setup;
      await clock.advance(300);
      logged.length = 0;
      const version = session.worldVersion;
      // A body that would be a snapshot, were it read.
      for (let attempt = 0; attempt < 4; attempt++) {
        const [data] = server.game(server.open());
        data.answer(SNAPSHOT, { status, reason });
        await settle();
        await clock.advance(RETRY_MAX_MS);
      }
      assert.equal(session.worldVersion, version, "the world is not touched");
      assert.deepEqual(logged, [line], "one line while it lasts");
      assert.equal(session.phase, "playing");
      assert.match(statusText(session), new RegExp(text.replace("1 s", "\\d+ s").replace(/[()]/g, "\\$&")));
      await server.answerOpen(() => SNAPSHOT);
      assert.equal(session.worldVersion, version + 1, "answered again: read again");
      assert.equal(statusText(session), "Playing as Ann. Arrow keys move, Enter uses, Space fires.");
    });
  }
});

test("a full world: the login waits, says why and tries again no more often than the refusal asks", async (t) => {
  const cases = [
    ["the world full", 503, { "Retry-After": "10" }, "full\r\n1000", FULL_RETRY_MS,
      "login/0 refused: the world is full (1000 players), trying again in 10 s", "The world is full (1000 players), trying again in 10 s."],
    ["the address full", 429, { "Retry-After": "10" }, "addressfull\r\n16", FULL_RETRY_MS,
      "login/0 refused: too many players from this address (16), trying again in 10 s", "Too many players from this address (16), trying again in 10 s."],
    ["a longer Retry-After", 503, { "Retry-After": "30" }, "full\r\n5", 30000,
      "login/0 refused: the world is full (5 players), trying again in 30 s", "The world is full (5 players), trying again in 30 s."],
    ["no Retry-After", 503, {}, "full\r\n5", FULL_RETRY_MS,
      "login/0 refused: the world is full (5 players), trying again in 10 s", "The world is full (5 players), trying again in 10 s."],
    ["a shorter Retry-After", 429, { "Retry-After": "1" }, "addressfull\r\n2", FULL_RETRY_MS,
      "login/0 refused: too many players from this address (2), trying again in 10 s", "Too many players from this address (2), trying again in 10 s."],
  ];
  for (const [name, status, headers, body, waitMs, line, text] of cases) {
    await t.test(name, async () => {
      const { clock, server, session, logged } = start();
      session.login("Ann");
      for (let refusal = 0; refusal < 3; refusal++) {
        server.open()[0].answer(body, { status, headers });
        await settle();
        assert.equal(statusText(session), text);
        assert.equal(session.phase, "loggingIn");
        await clock.advance(waitMs - 1);
        assert.deepEqual(server.open(), [], "not before the wait");
        await clock.advance(1);
        assert.deepEqual(server.urls(server.open()), ["login/0"]);
      }
      assert.deepEqual(logged, [line], "one line while it lasts");
      assert.equal(server.calls.length, 4);
      await server.answerOpen(() => "login\r\n7");
      assert.equal(session.phase, "playing");
    });
  }
  await t.test("a 503 without the body's word is a proxy's", async () => {
    const { server, session, logged } = start();
    session.login("Ann");
    server.open()[0].answer("<html>full</html>", { status: 503 });
    await settle();
    assert.deepEqual(logged, ["no answer to login/0: 503 from the proxy"]);
  });
  await t.test("a login that keeps trying can be given up", async () => {
    const { clock, server, session } = start();
    session.login("Ann");
    server.open()[0].answer("full\r\n1000", { status: 503 });
    await settle();
    session.cancelLogin();
    assert.equal(session.phase, "out");
    assert.equal(statusText(session), "Logged out. Type a nickname and press Login.");
    await clock.advance(2 * FULL_RETRY_MS);
    assert.equal(server.calls.length, 1);
  });
});

test("an answer past a bound is dropped as it comes and the server is left alone for the hold", async (t) => {
  const MiB = 1024 * 1024;
  const endless = function* (chunk) {
    for (;;) yield chunk;
  };
  const cases = [
    ["an endless body", (call) => call.respond(endless(new Uint8Array(MiB).fill(65))), "a body over 64 MiB"],
    ["too many header lines", (call) => call.respond([], { headers: Object.fromEntries(Array.from({ length: 101 }, (_, i) => [`x-${i}`, "1"])) }), "more than 100 header lines"],
    ["a header line over 8 KiB", (call) => call.respond([], { headers: { "x-long": "a".repeat(8 * 1024) } }), "a header line over 8 KiB"],
  ];
  for (const [name, respond, reason] of cases) {
    await t.test(name, async () => {
      const { clock, server, session, logged } = await loggedIn();
      await clock.advance(300);
      logged.length = 0;
      const [data] = server.open();
      respond(data);
      while (!logged.length) await settle();
      assert.deepEqual(logged, [`data/7 refused: ${reason}; nothing is sent to the server for 60 s`]);
      if (data.response.sent > 0) {
        assert.ok(data.response.sent <= ANSWER_LIMITS.maxBodyBytes + MiB, `read ${data.response.sent} bytes`);
        assert.equal(data.response.cancelled, true, "the stream is cancelled");
      }
      assert.equal(statusText(session), `The server's answer was refused (${reason}), trying again in 60 s.`);
      session.move(Direction.up);
      await clock.advance(REFUSED_HOLD_MS - 1);
      assert.deepEqual(server.open(), [], "no poll, re-send or press during the hold");
      assert.equal(session.phase, "playing", "and no new login");
      await clock.advance(1);
      assert.deepEqual(server.urls(server.open()), ["data/7"]);
      await server.answerOpen(() => "data\r\n");
      session.move(Direction.up);
      assert.deepEqual(server.urls(server.open()), ["move/7"], "answered: the hold is over");
    });
  }
});

test("a request the server refuses while it answers means it has forgotten us: a new login at once", async (t) => {
  const fail = (call) => call.fail();
  const cases = [
    ["closed unanswered, the server there", fail, (probe) => probe.answer(""), true],
    ["a proxy's 502, the server behind it there", (call) => call.answer("", { status: 502 }), (probe) => probe.answer(""), true],
    ["closed unanswered, the server away", fail, (probe) => probe.fail(), false],
    ["a proxy's 502 for the probe as well", fail, (probe) => probe.answer("", { status: 502 }), false],
  ];
  for (const [name, refuse, probeAnswer, again] of cases) {
    await t.test(name, async () => {
      const setup = await loggedIn(true);
      const { clock, server, session, logged } = setup;
      await poll(setup, SNAPSHOT);
      await clock.advance(300);
      refuse(server.open()[0]);
      await settle();
      const [probe] = server.open();
      assert.deepEqual([probe.url, probe.method], ["favicon.ico", "GET"]);
      probeAnswer(probe);
      await settle();
      const logins = server.open().filter((call) => call.url === "login/0");
      assert.equal(logins.length, again ? 1 : 0);
      if (!again) return assert.equal(session.phase, "playing");
      assert.equal(logins[0].body, "Ann");
      assert.ok(logged.includes('the server answers but refused data/7: it no longer knows us; logging in again as "Ann"'), logged.join("\n"));
      assert.equal(statusText(session), "The server no longer knows you: logging in again as Ann…");
      logins[0].answer("login\r\n1");
      await settle();
      assert.equal(statusText(session), "Playing as Ann. Arrow keys move, Enter uses, Space fires.");
      await clock.advance(300);
      assert.deepEqual(server.urls(server.open()), ["data/1"]);
    });
  }
  await t.test("a move refused while polls are answered", async () => {
    const { server, session, logged } = await loggedIn(true);
    session.move(Direction.up);
    server.open()[0].fail();
    await settle();
    const [probe] = server.open();
    assert.equal(probe.url, "favicon.ico");
    probe.answer("");
    await settle();
    assert.deepEqual(server.open().map((call) => [call.url, call.body]), [["login/0", "Ann"]]);
    assert.ok(logged.includes('the server answers but refused move/7: it no longer knows us; logging in again as "Ann"'), logged.join("\n"));
  });
  await t.test("a login refused asks nothing", async () => {
    const { server, session } = start();
    server.holdProbes = true;
    session.login("Ann");
    server.open()[0].fail();
    await settle();
    assert.deepEqual(server.open(), []);
  });
});

test("a snapshot that shows the own square as another player's means the server restarted", async (t) => {
  const own = (picture, nickname) =>
    `data\r\nan20|20\r\ntn7|user7\r\nth7|1|x3\r\nth7|1|y4\r\n${nickname ? `th7|8|nickname${nickname}\r\n` : ""}tp7|${picture}\r\nap3|4|7\r\n`;
  const cases = [
    ["the same square", [own(255), own(255)], null],
    ["another picture", [own(255), own(999)], "the picture 999, not 255"],
    ["another nickname", [own(255, "Ann"), own(255, "Bob")], 'the nickname "Bob"'],
    ["another picture after the names went", [own(255, "Ann"), own(999)], "the picture 999, not 255"],
    ["a picture changed by a change list", [own(255), "data\r\ntp7|999\r\n", own(999)], null],
    ["the first picture since a use's answer", [own(255), "use", own(999), own(999)], null],
    ["a picture the use does not explain", [own(255), "use", own(999), own(5)], "the picture 5, not 999"],
    ["a change list is no snapshot", [own(255), "data\r\ntp7|5\r\n"], null],
    ["a snapshot without the own square", [own(255), "data\r\nan20|20\r\n"], null],
  ];
  for (const [name, steps, change] of cases) {
    await t.test(name, async () => {
      const setup = await loggedIn();
      const { server, session, logged } = setup;
      for (const step of steps) {
        if (step === "use") {
          session.use();
          await server.answerOpen(() => "ok\r\n");
        } else {
          await poll(setup, step);
        }
      }
      const logins = server.open().filter((call) => call.url === "login/0");
      if (!change) return assert.deepEqual([session.phase, logins.length], ["playing", 0]);
      assert.equal(logins.length, 1);
      assert.ok(logged.includes(`the snapshot shows user 7 with ${change}: the server has restarted; logging in again as "Ann"`), logged.join("\n"));
      assert.equal(session.phase, "loggingIn");
    });
  }
  await t.test("a use under way when the snapshot was asked for", async () => {
    const setup = await loggedIn();
    const { clock, server, session } = setup;
    await poll(setup, own(255));
    await clock.advance(300);
    const [data] = server.open();
    session.use();
    data.answer(own(999));
    await settle();
    await server.answerOpen(() => "ok\r\n");
    await poll(setup, own(999));
    assert.equal(session.phase, "playing");
  });
});

test("failures are logged once per reason while they last", async () => {
  const { clock, server, session, logged } = start();
  session.login("Ann");
  const reasons = [(call) => call.fail(), (call) => call.answer("", { status: 502, reason: "Bad Gateway" })];
  for (let attempt = 0; attempt < 12; attempt++) {
    reasons[attempt % 2](server.open()[0]);
    await settle();
    await clock.advance(RETRY_MAX_MS);
  }
  assert.deepEqual(logged, ["no answer to login/0: Failed to fetch", "no answer to login/0: 502 Bad Gateway from the proxy"]);
  await server.answerOpen(() => "login\r\n7");
  await clock.advance(300);
  server.open()[0].fail();
  await settle();
  assert.equal(logged.at(-1), "no answer to data/7: Failed to fetch", "answered meanwhile: logged again");
});

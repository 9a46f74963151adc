// The session's requests and manners against a fake fetch and clock: what goes out when,
// what an answer does, and how it behaves while the server is away.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  Direction, MIN_TIMEOUT_MS, RETRY_MAX_MS, RETRY_START_MS, Session, SNAPSHOT_PERIOD_MS, statusText,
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
async function loggedIn() {
  const setup = start();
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
  assert.equal(statusText(session), "No answer from the server for 12 s, trying again.");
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

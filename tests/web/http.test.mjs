// Answers as the session reads them: within the bounds, through the body's stream, and
// what a status other than 200 means.
import assert from "node:assert/strict";
import { test } from "node:test";

import { AnswerBoundError, readAnswer, readRefusal, statusLine } from "../../web/http.mjs";

const LIMITS = { maxLineBytes: 64, maxHeaderLines: 3, maxBodyBytes: 16 };

function response(chunks, init = {}) {
  const body = new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(Uint8Array.from(chunk, (c) => c.charCodeAt(0)));
      controller.close();
    },
  });
  return new Response(body, init);
}

test("an answer within the bounds is read whole, in Windows-1252", async () => {
  const answer = await readAnswer(response(["data\r\n", "an2|2\r\n\x80"], { status: 200, statusText: "OK" }), LIMITS);
  assert.deepEqual(answer, { status: 200, reason: "OK", retryAfterS: 0, text: "data\r\nan2|2\r\n€" });
  const limit = await readAnswer(response(["01234567", "89abcdef"]), LIMITS);
  assert.equal(limit.text, "0123456789abcdef", "a body of the bound itself");
  const refusal = await readAnswer(response(["full"], { status: 503, headers: { "Retry-After": "10" } }), LIMITS);
  assert.equal(refusal.retryAfterS, 10);
  for (const value of ["x", "-5", "1.5", ""]) {
    const answer = await readAnswer(response([], { headers: { "Retry-After": value } }), LIMITS);
    assert.equal(answer.retryAfterS, 0, value);
  }
});

test("an answer past a bound is refused, and its stream cancelled", async () => {
  const cases = [
    ["a body over the bound", [], ["0123456", "789abcdefg"], "a body over 16 bytes"],
    ["too many header lines", [["a", "1"], ["b", "1"], ["c", "1"], ["d", "1"]], [], "more than 3 header lines"],
    ["a header line over the bound", [["x", "y".repeat(62)]], [], "a header line over 64 bytes"],
  ];
  for (const [name, headers, chunks, message] of cases) {
    let cancelled = false;
    const body = new ReadableStream({
      pull(controller) {
        if (chunks.length) controller.enqueue(new TextEncoder().encode(chunks.shift()));
        else controller.enqueue(new Uint8Array(1));
      },
      cancel() {
        cancelled = true;
      },
    });
    await assert.rejects(readAnswer(new Response(body, { headers }), LIMITS), (error) => {
      assert.ok(error instanceof AnswerBoundError, name);
      assert.equal(error.message, message, name);
      return true;
    });
    assert.equal(cancelled, true, name);
  }
  const fits = await readAnswer(new Response(null, { headers: [["x", "y".repeat(61)]] }), LIMITS);
  assert.equal(fits.text, "", "a header line of the bound itself");
});

test("what a status other than 200 means", () => {
  const cases = [
    ["the world full", 503, "full\r\n1000", { kind: "full", count: 1000 }],
    ["the address full", 429, "addressfull\r\n16", { kind: "addressfull", count: 16 }],
    ["a full world without its count", 503, "full", { kind: "full", count: null }],
    ["the word under another status", 500, "full\r\n1000", { kind: "refused" }],
    ["a 503 of a proxy", 503, "<html>503</html>", { kind: "notAnswering" }],
    ["a 429 of a proxy", 429, "Too many", { kind: "refused" }],
    ["a 502", 502, "", { kind: "notAnswering" }],
    ["a 504", 504, "full\r\n3", { kind: "notAnswering" }],
    ["a 404", 404, "", { kind: "refused" }],
  ];
  for (const [name, status, text, meaning] of cases) assert.deepEqual(readRefusal({ status, text }), meaning, name);
  assert.equal(statusLine({ status: 502, reason: "Bad Gateway" }), "502 Bad Gateway");
  assert.equal(statusLine({ status: 502, reason: "" }), "502");
});

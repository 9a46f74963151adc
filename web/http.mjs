// An HTTP answer as the session takes it: its head and body read through the body's
// stream within the bounds of what a game server sends, and what a status other than 200
// tells. Pure but for the response it is handed; used by the session on the page's one
// thread.

import { decodeCp1252 } from "./records.mjs";

// What a game server's answer stays within, as the desktop client bounds it: a longer
// header line, more header lines or a longer body ends the request as refused.
export const ANSWER_LIMITS = Object.freeze({
  maxLineBytes: 8 * 1024,
  maxHeaderLines: 100,
  maxBodyBytes: 64 * 1024 * 1024,
});

// An answer that went past a bound of ANSWER_LIMITS; the message names the bound.
export class AnswerBoundError extends Error {}

// A bound in words: "64 MiB", "8 KiB", "10 bytes".
function size(bytes) {
  if (bytes % (1024 * 1024) === 0) return `${bytes / 1024 / 1024} MiB`;
  return bytes % 1024 === 0 ? `${bytes / 1024} KiB` : `${bytes} bytes`;
}

// The statuses a proxy answers with when the server behind it does not answer.
const NOT_ANSWERING = new Set([502, 503, 504]);

// The response's status, its reason phrase, its Retry-After in seconds (0 without one)
// and its body as text, read chunk by chunk. Past a bound the stream is cancelled (what
// was read is dropped) and AnswerBoundError raised; a failed or aborted read raises as
// the stream does.
export async function readAnswer(response, limits = ANSWER_LIMITS) {
  const head = [...response.headers];
  if (head.length > limits.maxHeaderLines) {
    await response.body?.cancel();
    throw new AnswerBoundError(`more than ${limits.maxHeaderLines} header lines`);
  }
  for (const [name, value] of head) {
    if (name.length + 2 + value.length > limits.maxLineBytes) {
      await response.body?.cancel();
      throw new AnswerBoundError(`a header line over ${size(limits.maxLineBytes)}`);
    }
  }
  // The bytes are kept as they come and decoded once the body is whole, so a body
  // past the bound costs no decoding.
  const chunks = [];
  let length = 0;
  if (response.body) {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      length += value.length;
      if (length > limits.maxBodyBytes) {
        chunks.length = 0;
        await reader.cancel();
        throw new AnswerBoundError(`a body over ${size(limits.maxBodyBytes)}`);
      }
      chunks.push(value);
    }
  }
  const bytes = new Uint8Array(length);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  const retryAfter = Number(response.headers.get("retry-after"));
  return {
    status: response.status,
    reason: response.statusText,
    retryAfterS: Number.isInteger(retryAfter) && retryAfter > 0 ? retryAfter : 0,
    text: decodeCp1252(bytes),
  };
}

// What an answer other than 200 means: {kind: "full", count} for a login beyond the
// world's cap of users, {kind: "addressfull", count} beyond the cap of users from one
// address, {kind: "notAnswering"} for a proxy's 502, 503 or 504, {kind: "refused"} for any
// other. A full world is told by its status and the body's first line together.
export function readRefusal({ status, text }) {
  const [first, second = ""] = text.split("\r\n", 2);
  const count = /^[0-9]{1,10}$/.test(second.trim()) ? Number(second.trim()) : null;
  if (status === 503 && first === "full") return { kind: "full", count };
  if (status === 429 && first === "addressfull") return { kind: "addressfull", count };
  return { kind: NOT_ANSWERING.has(status) ? "notAnswering" : "refused" };
}

// "502 Bad Gateway", or the status alone when the answer had no reason phrase.
export function statusLine({ status, reason }) {
  return reason ? `${status} ${reason}` : String(status);
}

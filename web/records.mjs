// The text the game server speaks: change records, lists of them, and the answers to
// actions. Pure: text in, plain objects out. Used by the world model and the session;
// lines it cannot read go to the log function the caller passes.

// A field that should be a number and is not.
export class ConvertError extends Error {}

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

// Optional blanks, an optional sign and decimal digits, within 32 bits: the number;
// anything else: NaN.
export function readInt(text) {
  const match = /^ *([+-]?)([0-9]+)$/.exec(text);
  const value = match && match[2].length <= 10 ? Number(match[1] + match[2]) : NaN;
  return value >= INT32_MIN && value <= INT32_MAX ? value | 0 : NaN; // | 0: no -0
}

// readInt, with a ConvertError for what is not a number.
export function strToInt(text) {
  const value = readInt(text);
  if (Number.isNaN(value)) throw new ConvertError(`'${text}' is not a valid integer value`);
  return value;
}

// Blanks and control characters at both ends go.
function trim(text) {
  let first = 0;
  let last = text.length;
  while (first < last && text.charCodeAt(first) <= 32) first++;
  while (last > first && text.charCodeAt(last - 1) <= 32) last--;
  return text.slice(first, last);
}

// The text before the first "|" and the text after it; without a "|" the field is empty
// (which no number accepts) and the rest is all of the text.
function takeField(text) {
  const bar = text.indexOf("|");
  return bar < 0 ? ["", text] : [text.slice(0, bar), text.slice(bar + 1)];
}

function unknownLine(line, log) {
  log(`ERROR: unknown ChangeType ("${line}")`);
  return null;
}

// One record line to a record: {kind: "tn", id, name}, {kind: "tp", id, picture},
// {kind: "th", id, name, value}, {kind: "tr", id}, {kind: "tc"}, {kind: "an", width,
// height} or {kind: "ap", x, y, typeId}. Null for an empty line or one of no known kind
// (logged); ConvertError for a number field that is not one.
export function parseRecord(line, log) {
  if (line === "") return null;
  if (line.length === 1) return unknownLine(line, log);
  const kind = line.slice(0, 2);
  const rest = line.slice(2);
  switch (kind) {
    case "tn":
    case "tp": {
      const [id, text] = takeField(rest);
      return kind === "tn" ? { kind, id: strToInt(id), name: text } : { kind, id: strToInt(id), picture: text };
    }
    case "th": {
      const [id, afterId] = takeField(rest);
      const [length, text] = takeField(afterId);
      const typeId = strToInt(id);
      // The name is length-prefixed: a negative length names nothing, a length past the
      // end takes what is left.
      const nameLength = Math.min(Math.max(strToInt(length), 0), text.length);
      return { kind, id: typeId, name: text.slice(0, nameLength), value: text.slice(nameLength) };
    }
    case "tr":
      return { kind, id: strToInt(rest) };
    case "tc":
      return { kind };
    case "an": {
      const [width, height] = takeField(rest);
      return { kind, width: strToInt(width), height: strToInt(height) };
    }
    case "ap": {
      const [x, afterX] = takeField(rest);
      const [y, typeId] = takeField(afterX);
      return { kind, x: strToInt(x), y: strToInt(y), typeId: strToInt(typeId) };
    }
    default:
      return unknownLine(line, log);
  }
}

// A list's text to its records, in order. Line feeds are dropped, carriage returns end
// the lines, each line is trimmed; empty lines and lines of no known kind are skipped.
export function parseRecordList(text, log) {
  const records = [];
  for (const line of text.replaceAll("\n", "").split("\r")) {
    const record = parseRecord(trim(line), log);
    if (record) records.push(record);
  }
  return records;
}

// A response body to an answer: {kind: "ok"}, {kind: "login", userId}, {kind: "data",
// records} or {kind: "error", text}; null for a body of no known kind (logged). The kind
// is the first line, in any case. A number field that is not one, in a login ID or in a
// data list, is a ConvertError: such a body is no answer at all.
export function parseAnswer(body, log) {
  const text = body.replaceAll("\n", "");
  const cr = text.indexOf("\r");
  const kind = cr > 0 ? text.slice(0, cr).toLowerCase() : "";
  const rest = cr < 0 ? text : text.slice(cr + 1);
  switch (kind) {
    case "ok":
      return { kind };
    case "login":
      return { kind, userId: strToInt(rest) };
    case "data":
      return { kind, records: parseRecordList(rest, log) };
    case "error":
      return { kind, text: rest };
    default:
      log(`ERROR: unknown action answer ("${kind}")`);
      return null;
  }
}

// The server speaks Windows-1252: answers are read as such, and a nickname is sent as
// such, a character outside it as "?". It is Latin-1 but for the bytes 0x80 to 0x9F,
// whose characters are these (the five unassigned ones stand for themselves).
const CP1252_HIGH = "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178";
const CP1252_BYTES = new Map(Array.from({ length: 256 }, (_, byte) => [byteChar(byte), byte]));

function byteChar(byte) {
  return byte >= 0x80 && byte < 0xa0 ? CP1252_HIGH[byte - 0x80] : String.fromCharCode(byte);
}

const CP1252_UNITS = Uint16Array.from({ length: 256 }, (_, byte) => byteChar(byte).charCodeAt(0));
// Characters made at once: few calls on long answers, within any engine's argument limit.
const DECODE_STEP = 8192;

export function decodeCp1252(bytes) {
  const units = new Uint16Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) units[i] = CP1252_UNITS[bytes[i]];
  const pieces = [];
  for (let start = 0; start < units.length; start += DECODE_STEP)
    pieces.push(String.fromCharCode.apply(null, units.subarray(start, start + DECODE_STEP)));
  return pieces.join("");
}

export function encodeCp1252(text) {
  return Uint8Array.from(text, (char) => CP1252_BYTES.get(char) ?? 0x3f);
}

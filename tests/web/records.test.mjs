// The record and answer parser of the browser client, as tables of named cases.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  ConvertError, decodeCp1252, encodeCp1252, parseAnswer, parseRecord, parseRecordList, readInt, strToInt,
} from "../../web/records.mjs";

function collect() {
  const lines = [];
  return { lines, log: (line) => lines.push(line) };
}

test("numbers are read as strictly as the server reads them", () => {
  const cases = [
    ["digits", "12", 12], ["leading blanks", "  12", 12], ["plus", "+5", 5], ["minus", "-3", -3],
    ["minus zero", "-0", 0], ["lowest", "-2147483648", -2147483648], ["highest", "2147483647", 2147483647],
  ];
  for (const [name, text, value] of cases) assert.equal(strToInt(text), value, name);
  const bad = ["", " ", "12 ", "1e3", "0x10", "--1", "+", "2147483648", "-2147483649", "99999999999", "1.5", "\t1"];
  for (const text of bad) {
    assert.ok(Number.isNaN(readInt(text)), JSON.stringify(text));
    assert.throws(() => strToInt(text), { name: "Error", message: `'${text}' is not a valid integer value` });
    assert.throws(() => strToInt(text), ConvertError);
  }
});

test("each record kind is read from its line", () => {
  const cases = [
    ["new type", "tn3|user3", { kind: "tn", id: 3, name: "user3" }],
    ["a name holding bars", "tn3|a|b", { kind: "tn", id: 3, name: "a|b" }],
    ["an empty name", "tn3|", { kind: "tn", id: 3, name: "" }],
    ["picture", "tp3|8421504", { kind: "tp", id: 3, picture: "8421504" }],
    ["header", "th3|1|x17", { kind: "th", id: 3, name: "x", value: "17" }],
    ["a header name with a bar", "th3|3|a|bc", { kind: "th", id: 3, name: "a|b", value: "c" }],
    ["a header length past the end", "th3|9|xy", { kind: "th", id: 3, name: "xy", value: "" }],
    ["a negative header length", "th3|-1|xy", { kind: "th", id: 3, name: "", value: "xy" }],
    ["remove", "tr3", { kind: "tr", id: 3 }],
    ["clear", "tc", { kind: "tc" }],
    ["clear with anything after it", "tc42|x", { kind: "tc" }],
    ["new area", "an20|20", { kind: "an", width: 20, height: 20 }],
    ["place", "ap4|7|3", { kind: "ap", x: 4, y: 7, typeId: 3 }],
    ["place with signs and blanks", "ap-1| 2|+0", { kind: "ap", x: -1, y: 2, typeId: 0 }],
  ];
  for (const [name, line, record] of cases) {
    const { lines, log } = collect();
    assert.deepEqual(parseRecord(line, log), record, name);
    assert.deepEqual(lines, [], name);
  }
});

test("lines of no known kind are logged and give nothing", () => {
  const cases = [
    ["empty", "", []],
    ["one character", "x", ['ERROR: unknown ChangeType ("x")']],
    ["upper case", "TN1|a", ['ERROR: unknown ChangeType ("TN1|a")']],
    ["unknown code", "zz1", ['ERROR: unknown ChangeType ("zz1")']],
  ];
  for (const [name, line, logged] of cases) {
    const { lines, log } = collect();
    assert.equal(parseRecord(line, log), null, name);
    assert.deepEqual(lines, logged, name);
  }
});

test("a number field that is not one is a conversion error", () => {
  const cases = ["tn|x", "tnx|y", "tn2147483648|x", "tp|1", "th1|x|ab", "th1|1", "tr", "trx", "an20", "an20|", "ap1|2", "ap1|2|x"];
  for (const line of cases) assert.throws(() => parseRecord(line, () => {}), ConvertError, line);
});

test("a list is split at carriage returns, line feeds dropped, lines trimmed", () => {
  const cases = [
    ["the empty text", "", []],
    ["lines ended by CR LF", "an20|20\r\ntn1|user1\r\n", [{ kind: "an", width: 20, height: 20 }, { kind: "tn", id: 1, name: "user1" }]],
    ["a lone CR and no end", "tr1\rtr2", [{ kind: "tr", id: 1 }, { kind: "tr", id: 2 }]],
    ["line feeds alone run lines together", "tc\ntr3\n", [{ kind: "tc" }]],
    ["blank lines and blanks around", "\r\n   \r\n  ap1|2|3  \r\n", [{ kind: "ap", x: 1, y: 2, typeId: 3 }]],
    ["a header value loses its trailing blanks", "th1|1|xab  \r\n", [{ kind: "th", id: 1, name: "x", value: "ab" }]],
    ["an unknown line is skipped", "zz\r\ntr4\r\n", [{ kind: "tr", id: 4 }]],
  ];
  for (const [name, text, records] of cases) assert.deepEqual(parseRecordList(text, () => {}), records, name);
});

test("answers are told apart by their first line", () => {
  const page = "<html><head><title>Tavvik_Server 0.1</title></head><body></body></html>";
  const cases = [
    ["ok", "ok\r\n", { kind: "ok" }, []],
    ["ok in capitals", "OK\r\n", { kind: "ok" }, []],
    ["login", "login\r\n17", { kind: "login", userId: 17 }, []],
    ["empty data", "data\r\n", { kind: "data", records: [] }, []],
    ["data", "data\r\nan2|2\r\nap1|1|5\r\n", { kind: "data", records: [{ kind: "an", width: 2, height: 2 }, { kind: "ap", x: 1, y: 1, typeId: 5 }] }, []],
    ["line feeds dropped", "data\r\ntc\ntr3\r\n", { kind: "data", records: [{ kind: "tc" }] }, []],
    ["a line feed is no line break", "data\nan2|2", null, ['ERROR: unknown action answer ("")']],
    ["error", "error\r\nno such user", { kind: "error", text: "no such user" }, []],
    ["empty error", "error\r\n", { kind: "error", text: "" }, []],
    ["no line break", "ok", null, ['ERROR: unknown action answer ("")']],
    ["the server's HTML page", page, null, ['ERROR: unknown action answer ("")']],
    ["an unknown word", "Jump\r\n", null, ['ERROR: unknown action answer ("jump")']],
    ["nothing", "", null, ['ERROR: unknown action answer ("")']],
  ];
  for (const [name, body, answer, logged] of cases) {
    const { lines, log } = collect();
    assert.deepEqual(parseAnswer(body, log), answer, name);
    assert.deepEqual(lines, logged, name);
  }
});

test("an answer with a number that is not one is no answer", () => {
  for (const body of ["login\r\nx", "login\r\n", "data\r\nan2|2\r\nap1|x|3\r\n"])
    assert.throws(() => parseAnswer(body, () => {}), ConvertError, JSON.stringify(body));
});

test("nicknames go out and answers come in as Windows-1252", () => {
  const cases = [
    ["plain", "Ann", [0x41, 0x6e, 0x6e]],
    ["Latin-1", "Zoë Ö", [0x5a, 0x6f, 0xeb, 0x20, 0xd6]],
    ["the euro sign", "€", [0x80]],
    ["outside the code page", "日本", [0x3f, 0x3f]],
  ];
  for (const [name, text, bytes] of cases) assert.deepEqual([...encodeCp1252(text)], bytes, name);
  assert.equal(decodeCp1252(Uint8Array.from([0x6b, 0xf6, 0x6e, 0x80])), "kön€");
});

// The browser's world: records applied by the desktop client's rules, colours and cell bounds.
import assert from "node:assert/strict";
import { test } from "node:test";

import { parseRecordList } from "../../web/records.mjs";
import { MAX_CELLS, World, cellEdges, pictureColour, userTypeName } from "../../web/world.mjs";

// A world with the records of the text applied, and the lines it logged.
function worldOf(text) {
  const logged = [];
  const world = new World((line) => logged.push(line));
  world.applyList(parseRecordList(text, (line) => logged.push(line)));
  return { world, logged };
}

const SNAPSHOT = "an20|20\r\ntn1|user1\r\ntp1|255\r\nth1|1|x3\r\nth1|1|y4\r\nap3|4|1\r\n";

test("a snapshot builds the world it describes", () => {
  const { world, logged } = worldOf(SNAPSHOT);
  assert.deepEqual([world.width, world.height, world.cells.length], [20, 20, 400]);
  assert.equal(world.getCell(3, 4), 1);
  assert.equal(world.cells.filter((cell) => cell !== 0).length, 1);
  const type = world.typeAtCell(3, 4);
  assert.deepEqual([type.id, type.name, type.picture], [1, "user1", "255"]);
  assert.deepEqual([...type.headers], [["x", "3"], ["y", "4"]]);
  assert.equal(world.typeByName(userTypeName(1)), type);
  assert.equal(world.typeByName("User1"), undefined);
  assert.equal(world.maxId, 1);
  assert.deepEqual(logged, []);
});

test("a snapshot on top of the world keeps one area type per ID, with what came last", () => {
  const { world } = worldOf(SNAPSHOT + "tn2|user2\r\n" + "an20|20\r\ntn1|user1\r\ntp1|16777215\r\nth1|1|x5\r\nap5|4|1\r\n");
  assert.deepEqual(world.types.map((type) => type.id), [1, 2]);
  const type = world.typeById(1);
  assert.equal(type.picture, "16777215");
  assert.deepEqual([...type.headers], [["x", "5"]]);
  assert.equal(world.getCell(3, 4), 0, "the area record emptied the cells");
  assert.equal(world.getCell(5, 4), 1);
});

test("records change the world as the desktop client's world does", async (t) => {
  const cases = [
    ["header names are kept in lower case", "tn1|a\r\nth1|1|X7\r\nth1|1|x8\r\n",
      (world) => assert.deepEqual([...world.typeById(1).headers], [["x", "8"]])],
    ["picture and header of an unknown type are ignored", "tp9|255\r\nth9|1|x1\r\n",
      (world) => assert.deepEqual(world.types, [])],
    ["removing moves the last type into the slot", "tn1|a\r\ntn2|b\r\ntn3|c\r\ntr1\r\n",
      (world) => assert.deepEqual(world.types.map((type) => type.id), [3, 2])],
    ["removing the last type shortens the list", "tn1|a\r\ntn2|b\r\ntr2\r\n",
      (world) => assert.deepEqual(world.types.map((type) => type.id), [1])],
    ["removing an unknown ID does nothing", "tn1|a\r\ntr7\r\n",
      (world) => assert.deepEqual(world.types.map((type) => type.id), [1])],
    ["the highest ID applied is kept", "tn5|a\r\ntn2|b\r\ntr5\r\n", (world) => assert.equal(world.maxId, 5)],
    ["clear drops the types and keeps the cells", "an3|2\r\ntn1|a\r\nap2|1|1\r\ntc\r\n", (world) => {
      assert.deepEqual([world.types, world.maxId, world.getCell(2, 1), world.cells[5]], [[], 0, 1, 1]);
      assert.equal(world.typeAtCell(2, 1), undefined);
    }],
    ["a new area keeps the types and empties the cells", "an3|2\r\ntn1|a\r\nap2|1|1\r\nan4|4\r\n",
      (world) => assert.deepEqual([world.types.length, world.cells.length, world.getCell(2, 1)], [1, 16, 0])],
    ["a cell may hold an ID no type has", "an2|2\r\nap1|1|9\r\n",
      (world) => assert.deepEqual([world.getCell(1, 1), world.typeAtCell(1, 1)], [9, undefined])],
    ["an empty area", "an0|0\r\n", (world) => assert.deepEqual([world.width, world.height, world.getCell(0, 0)], [0, 0, 0])],
  ];
  for (const [name, text, check] of cases) await t.test(name, () => check(worldOf(text).world));
});

test("changes outside the world's bounds are refused and logged", () => {
  const cases = [
    ["a cell right of the grid", "an2|2\r\nap2|0|1\r\n", "ERROR: cell (2, 0) lies outside the grid"],
    ["a cell above the grid", "an2|2\r\nap0|-1|1\r\n", "ERROR: cell (0, -1) lies outside the grid"],
    ["a negative size", "an2|2\r\nan-1|3\r\n", "ERROR: area of -1 x 3 cells refused (sizes from 0, at most 16777216 cells)"],
    ["too many cells", `an2|2\r\nan${MAX_CELLS}|2\r\n`, `ERROR: area of ${MAX_CELLS} x 2 cells refused (sizes from 0, at most 16777216 cells)`],
  ];
  for (const [name, text, line] of cases) {
    const { world, logged } = worldOf(text);
    assert.deepEqual([world.width, world.height, [...world.cells]], [2, 2, [0, 0, 0, 0]], name);
    assert.deepEqual(logged, [line], name);
  }
  const { world, logged } = worldOf("");
  world.apply({ kind: "zz" });
  assert.deepEqual(logged, ["ERROR: unknown gamedatachange"]);
});

test("a picture is a colour with red in the lowest byte", () => {
  const cases = [
    ["red", "255", [255, 0, 0]],
    ["green", "65280", [0, 255, 0]],
    ["blue", "16711680", [0, 0, 255]],
    ["white", "16777215", [255, 255, 255]],
    ["a mix", "10506546", [0x32, 0x51, 0xa0]],
    ["black", "0", [0, 0, 0]],
    ["no picture yet", "", [0, 0, 0]],
    ["not a number", "x", [0, 0, 0]],
    ["above 24 bits", "16777471", [255, 0, 0]],
  ];
  for (const [name, picture, rgb] of cases) assert.deepEqual(pictureColour(picture), rgb, name);
});

test("cells tile the canvas with the desktop client's bounds", () => {
  const columns = cellEdges(343, 20);
  const rows = cellEdges(438, 20);
  assert.deepEqual([columns[0], columns[1], columns[19], columns[20]], [0, 17, 325, 343], "column 0 spans 0 to 16, column 19 ends at 342");
  assert.deepEqual([rows[0], rows[1]], [0, 21], "row 0 spans rows 0 to 20");
  assert.equal(cellEdges(26, 23)[23], 25, "the last column ends one pixel early where the product falls short");
  assert.deepEqual([...cellEdges(5, 0)], [0]);
  for (const [size, count] of [[343, 20], [400, 7], [100, 4096]]) {
    const edges = cellEdges(size, count);
    for (let i = 0; i < count; i++) assert.ok(edges[i] <= edges[i + 1], `${size}/${count} edge ${i}`);
  }
});

test("a refusal is logged once while it lasts", async (t) => {
  const big = "an100000|100000\r\nap3|4|1\r\nap5|5|1\r\n";
  const cases = [
    ["the same area in three snapshots, and its cells", big + big + big, 1],
    ["cells outside an accepted grid", "an2|2\r\nap2|0|1\r\nap3|0|1\r\n", 1],
    ["an accepted area ends the refusal", big + "an2|2\r\n" + big, 2],
    ["another refused area is another refusal", big + "an-1|3\r\n", 2],
  ];
  for (const [name, text, lines] of cases) await t.test(name, () => assert.equal(worldOf(text).logged.length, lines));
});

test("the players: the own one first, the others by nickname, none without names", () => {
  const named = (id, nickname, picture) => `tn${id}|user${id}\r\ntp${id}|${picture}\r\n` + (nickname === null ? "" : `th${id}|8|nickname${nickname}\r\n`);
  const { world } = worldOf(named(1, "Cyd", 255) + named(2, "<b>Ann</b>", 0) + named(3, "Bob", 65280) + named(4, "Bob", 1));
  assert.deepEqual(world.players(3), [
    { id: 3, name: "Bob", colour: [0, 255, 0] },
    { id: 2, name: "<b>Ann</b>", colour: [0, 0, 0] },
    { id: 4, name: "Bob", colour: [1, 0, 0] },
    { id: 1, name: "Cyd", colour: [255, 0, 0] },
  ]);
  assert.deepEqual(worldOf(named(1, null, 255) + named(2, "Ann", 0)).world.players(1).map((p) => p.name), ["user1", "Ann"],
    "a type without the header goes by its name");
  assert.deepEqual(worldOf(named(1, null, 255) + named(2, null, 0)).world.players(1), []);
});

// Counts what the world reads of its type list while records are applied.
test("a record costs the same however many area types there are", () => {
  const types = 2000;
  const lines = [];
  for (let id = 1; id <= types; id++) lines.push(`tn${id}|user${id}`);
  const { world } = worldOf(lines.join("\r\n"));
  let reads = 0;
  world.types = new Proxy(world.types, {
    get(target, key, receiver) {
      if (typeof key === "string" && /^[0-9]+$/.test(key)) reads++;
      return Reflect.get(target, key, receiver);
    },
  });
  const changes = [];
  for (let id = 1; id <= types; id++) changes.push(`tp${id}|${id}`, `th${id}|1|x${id}`, `tn${id}|user${id}`);
  for (let id = 1; id <= types; id += 2) changes.push(`tr${id}`);
  const records = parseRecordList(changes.join("\r\n"), () => {});
  world.applyList(records);
  assert.ok(reads <= 2 * records.length, `${reads} reads for ${records.length} records`);
  assert.equal(world.types.length, types / 2);
  for (let id = 2; id <= types; id += 2) assert.equal(world.typeById(id).id, id);
  assert.equal(world.typeById(1), undefined);
});

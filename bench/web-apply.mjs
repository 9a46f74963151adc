#!/usr/bin/env node
// usage: node bench/web-apply.mjs [--web DIR] [--rounds R]
//
// The browser client's cost of one answer in a world of many area types (a login flood's
// users): a snapshot of N users (tn, th x, th y, th nickname, tp, ap each) read by
// parseAnswer and applied to the page's world, for N = 5,000, 20,000 and 40,000; the
// median of R rounds (default 5) in ms. --web names the folder of the modules (default
// web/ of this checkout), so that two versions can be measured side by side.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const web = path.resolve(option("--web", path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "web")));
const rounds = Number(option("--rounds", "5"));
const { parseAnswer } = await import(pathToFileURL(path.join(web, "records.mjs")));
const { World } = await import(pathToFileURL(path.join(web, "world.mjs")));

function snapshot(users) {
  const side = Math.ceil(Math.sqrt(users));
  const lines = ["data", `an${side}|${side}`];
  for (let id = 1; id <= users; id++) {
    const [x, y] = [id % side, Math.floor(id / side) % side];
    lines.push(`tn${id}|user${id}`, `th${id}|1|x${x}`, `th${id}|1|y${y}`, `th${id}|8|nicknameplayer${id}`, `tp${id}|${id * 7919 % 16777216}`, `ap${x}|${y}|${id}`);
  }
  return lines.join("\r\n") + "\r\n";
}

for (const users of [5000, 20000, 40000]) {
  const text = snapshot(users);
  const times = [];
  for (let round = 0; round < rounds; round++) {
    const world = new World(() => {});
    const start = process.hrtime.bigint();
    world.applyList(parseAnswer(text, () => {}).records);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`${users} users: ${times[Math.floor(times.length / 2)].toFixed(1)} ms (median of ${rounds})`);
}

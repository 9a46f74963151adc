// The page: the login form, the grid on its canvas with the players' names, the list of
// the players, the keys and the status line, over one session with the server that
// served the page. Loaded by tavvik.mjs; runs on the page's one thread. Every name is
// drawn or set as text, never as markup.

import { Direction, Session, statusText } from "./session.mjs";
import { NICKNAME_HEADER, cellEdges, pictureColour, userTypeName } from "./world.mjs";

const NICKNAME_KEY = "tavvik.nickname";
const KEYS = {
  ArrowUp: (session) => session.move(Direction.up),
  ArrowDown: (session) => session.move(Direction.down),
  ArrowLeft: (session) => session.move(Direction.left),
  ArrowRight: (session) => session.move(Direction.right),
  Enter: (session) => session.use(),
  " ": (session) => session.fire(),
};
// Below this size in pixels a cell gets no frame: the frame would hide its colour.
const MIN_FRAMED_CELL = 6;
// A cell this wide and high (in CSS pixels) shows its player's name inside it; the own
// name is shown beside the own square at any size.
const MIN_NAMED_CELL_WIDTH = 28;
const MIN_NAMED_CELL_HEIGHT = 14;
// Font sizes of the names in CSS pixels: the own name, and at most the others'.
const OWN_NAME_FONT = 13;
const MAX_NAME_FONT = 11;
// The list beside the grid shows this many players at most, the own first.
const MAX_LISTED_PLAYERS = 100;

const form = document.getElementById("login");
const nicknameInput = document.getElementById("nickname");
const logoutButton = document.getElementById("logout");
const canvas = document.getElementById("grid");
const status = document.getElementById("status");
const playersBox = document.getElementById("players");
const playerList = document.getElementById("player-list");
const playersMore = document.getElementById("players-more");
const context = canvas.getContext("2d", { alpha: false });

const session = new Session({
  fetch: (url, init) => window.fetch(url, init),
  clock: {
    now: () => performance.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
  },
  log: (line) => console.info(line),
  onChange: () => render(),
});

let paintedVersion = -1;
let paintedSize = "";
let paintPending = false;
let listedKey = "";

function render() {
  const phase = session.phase;
  form.hidden = phase !== "out";
  logoutButton.hidden = phase === "out";
  logoutButton.disabled = phase === "loggingOut";
  const buttonText = phase === "loggingIn" ? "Cancel" : "Logout";
  if (logoutButton.textContent !== buttonText) logoutButton.textContent = buttonText;
  const title = session.loggedIn ? `Tavvik - ${session.nickname}` : "Tavvik";
  if (document.title !== title) document.title = title;
  const text = statusText(session);
  if (status.textContent !== text) status.textContent = text;
  if (session.worldVersion !== paintedVersion && !paintPending) {
    paintPending = true;
    requestAnimationFrame(paint);
  }
}

function cssColour([red, green, blue]) {
  return `rgb(${red}, ${green}, ${blue})`;
}

// Black or white, whichever reads better on the colour.
function textColour([red, green, blue]) {
  return 0.299 * red + 0.587 * green + 0.114 * blue > 140 ? "rgb(0, 0, 0)" : "rgb(255, 255, 255)";
}

// The text cut, with an ellipsis, to fit the width in the context's font ("" if nothing
// fits).
function fitted(text, width) {
  if (context.measureText(text).width <= width) return text;
  let low = 0;
  let high = text.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (context.measureText(`${text.slice(0, middle)}…`).width <= width) low = middle;
    else high = middle - 1;
  }
  return low === 0 ? "" : `${text.slice(0, low)}…`;
}

// Black for empty cells, each other cell in its area type's colour, your own square
// framed; the names as there is room, your own always.
function paint() {
  paintPending = false;
  paintedVersion = session.worldVersion;
  const { width, height } = canvas;
  context.fillStyle = "rgb(0, 0, 0)";
  context.fillRect(0, 0, width, height);
  const world = session.world;
  listPlayers(session.loggedIn ? world.players(session.userId) : []);
  if (!session.loggedIn || world.width === 0 || world.height === 0) return;
  const scale = canvas.clientWidth > 0 ? width / canvas.clientWidth : 1;
  const xs = cellEdges(width, world.width);
  const ys = cellEdges(height, world.height);
  const colours = new Map(world.types.map((type) => [type.id, pictureColour(type.picture)]));
  const cells = world.cells;
  for (let y = 0; y < world.height; y++) {
    const row = y * world.width;
    for (let x = 0; x < world.width; x++) {
      const colour = cells[row + x] !== 0 && colours.get(cells[row + x]);
      if (!colour) continue;
      context.fillStyle = cssColour(colour);
      context.fillRect(xs[x], ys[y], xs[x + 1] - xs[x], ys[y + 1] - ys[y]);
    }
  }
  paintNames(world, xs, ys, colours, scale);
  const own = world.typeByName(userTypeName(session.userId));
  const x = Number(own?.headers.get("x"));
  const y = Number(own?.headers.get("y"));
  if (!world.inGrid(x, y)) return;
  const cellWidth = xs[x + 1] - xs[x];
  const cellHeight = ys[y + 1] - ys[y];
  if (Math.min(cellWidth, cellHeight) >= MIN_FRAMED_CELL) {
    // A white ring stands out from the black around it, a black one inside it from any
    // colour the square may have.
    const line = Math.max(1, Math.floor(Math.min(cellWidth, cellHeight) / 12));
    context.lineWidth = line;
    context.strokeStyle = "rgb(255, 255, 255)";
    context.strokeRect(xs[x] + line / 2, ys[y] + line / 2, cellWidth - line, cellHeight - line);
    context.strokeStyle = "rgb(0, 0, 0)";
    context.strokeRect(xs[x] + 1.5 * line, ys[y] + 1.5 * line, cellWidth - 3 * line, cellHeight - 3 * line);
  }
  const name = own.headers.get(NICKNAME_HEADER);
  if (name !== undefined) paintOwnName(name, xs[x], ys[y], cellWidth, cellHeight, scale);
}

// Each other player's name inside the square the player shows on, when the cells are
// large enough to hold a few letters.
function paintNames(world, xs, ys, colours, scale) {
  const cellWidth = xs[1] - xs[0];
  const cellHeight = ys[1] - ys[0];
  if (cellWidth < MIN_NAMED_CELL_WIDTH * scale || cellHeight < MIN_NAMED_CELL_HEIGHT * scale) return;
  const font = Math.min(MAX_NAME_FONT * scale, Math.floor(cellHeight * 0.45));
  context.font = `${font}px system-ui, sans-serif`;
  context.textAlign = "center";
  context.textBaseline = "middle";
  const padding = 2 * scale;
  for (let y = 0; y < world.height; y++) {
    for (let x = 0; x < world.width; x++) {
      const id = world.cells[x + y * world.width];
      if (id === 0 || id === session.userId) continue;
      const name = world.typeById(id)?.headers.get(NICKNAME_HEADER);
      if (name === undefined) continue;
      const text = fitted(name, xs[x + 1] - xs[x] - 2 * padding);
      if (text === "") continue;
      context.fillStyle = textColour(colours.get(id));
      context.fillText(text, (xs[x] + xs[x + 1]) / 2, (ys[y] + ys[y + 1]) / 2);
    }
  }
}

// The own name on a dark plate under the own square (over it in the last rows), kept
// within the canvas.
function paintOwnName(name, left, top, cellWidth, cellHeight, scale) {
  const font = OWN_NAME_FONT * scale;
  const padding = 3 * scale;
  context.font = `bold ${font}px system-ui, sans-serif`;
  context.textAlign = "left";
  context.textBaseline = "middle";
  const text = fitted(name, canvas.width / 2);
  const plateWidth = context.measureText(text).width + 2 * padding;
  const plateHeight = font + 2 * padding;
  const plateLeft = Math.min(Math.max(left + cellWidth / 2 - plateWidth / 2, 0), canvas.width - plateWidth);
  const below = top + cellHeight + plateHeight <= canvas.height;
  const plateTop = below ? top + cellHeight : Math.max(top - plateHeight, 0);
  context.fillStyle = "rgba(0, 0, 0, 0.75)";
  context.fillRect(plateLeft, plateTop, plateWidth, plateHeight);
  context.fillStyle = "rgb(255, 255, 255)";
  context.fillText(text, plateLeft + padding, plateTop + plateHeight / 2);
}

// The list beside the grid, rebuilt only when what it shows changed; hidden while no
// player has a name.
function listPlayers(players) {
  const shown = players.slice(0, MAX_LISTED_PLAYERS);
  const key = JSON.stringify([players.length, shown]);
  if (key === listedKey) return;
  listedKey = key;
  playersBox.hidden = players.length === 0;
  playerList.replaceChildren(...shown.map((player) => {
    const item = document.createElement("li");
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.backgroundColor = cssColour(player.colour);
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = player.name;
    item.append(swatch, name);
    if (player.id === session.userId) item.className = "own";
    return item;
  }));
  const more = players.length - shown.length;
  playersMore.textContent = more > 0 ? `and ${more} more` : "";
}

// The canvas holds as many pixels as it shows, so cells keep their bounds.
function fitCanvas() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (`${width}x${height}` === paintedSize) return;
  paintedSize = `${width}x${height}`;
  canvas.width = width;
  canvas.height = height;
  paintedVersion = -1;
  render();
}

form.addEventListener("submit", (event) => {
  event.preventDefault();
  const nickname = nicknameInput.value;
  if (session.login(nickname)) localStorage.setItem(NICKNAME_KEY, nickname);
  else nicknameInput.focus();
});

logoutButton.addEventListener("click", () => {
  if (session.phase === "loggingIn") session.cancelLogin();
  else session.logout();
});

document.addEventListener("keydown", (event) => {
  const action = KEYS[event.key];
  if (!action || session.phase !== "playing" || event.altKey || event.ctrlKey || event.metaKey) return;
  // Enter and Space on the focused Logout button would press it; arrows would scroll.
  event.preventDefault();
  action(session);
});

new ResizeObserver(fitCanvas).observe(canvas);
// The count of silent seconds in the status line goes on while nothing else changes.
window.setInterval(render, 1000);
nicknameInput.value = localStorage.getItem(NICKNAME_KEY) ?? "";
render();

// The page: the login form, the grid on its canvas, the keys and the status line, over
// one session with the server that served the page. Runs on the page's one thread.

import { Direction, Session, statusText } from "./session.mjs";
import { cellEdges, pictureColour } from "./world.mjs";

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

const form = document.getElementById("login");
const nicknameInput = document.getElementById("nickname");
const logoutButton = document.getElementById("logout");
const canvas = document.getElementById("grid");
const status = document.getElementById("status");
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

function render() {
  const phase = session.phase;
  form.hidden = phase !== "out";
  logoutButton.hidden = phase !== "playing" && phase !== "loggingOut";
  logoutButton.disabled = phase !== "playing";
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

// Black for empty cells, each other cell in its area type's colour, your own square
// framed.
function paint() {
  paintPending = false;
  paintedVersion = session.worldVersion;
  const { width, height } = canvas;
  context.fillStyle = "rgb(0, 0, 0)";
  context.fillRect(0, 0, width, height);
  const world = session.world;
  if (!session.loggedIn || world.width === 0 || world.height === 0) return;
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
  const own = world.typeByName(`user${session.userId}`);
  const x = Number(own?.headers.get("x"));
  const y = Number(own?.headers.get("y"));
  if (!world.inGrid(x, y)) return;
  const cellWidth = xs[x + 1] - xs[x];
  const cellHeight = ys[y + 1] - ys[y];
  if (Math.min(cellWidth, cellHeight) < MIN_FRAMED_CELL) return;
  // A white ring stands out from the black around it, a black one inside it from any
  // colour the square may have.
  const line = Math.max(1, Math.floor(Math.min(cellWidth, cellHeight) / 12));
  context.lineWidth = line;
  context.strokeStyle = "rgb(255, 255, 255)";
  context.strokeRect(xs[x] + line / 2, ys[y] + line / 2, cellWidth - line, cellHeight - line);
  context.strokeStyle = "rgb(0, 0, 0)";
  context.strokeRect(xs[x] + 1.5 * line, ys[y] + 1.5 * line, cellWidth - 3 * line, cellHeight - 3 * line);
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

logoutButton.addEventListener("click", () => session.logout());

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

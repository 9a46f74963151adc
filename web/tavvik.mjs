// Starts the page: checks that its style arrived and loads the page's modules. When one
// of them did not come (the server at its connection cap, busy or away), the status line
// says so and the missing ones are asked for again after a pause that grows as the
// game's re-sends do. Imports nothing itself, so that it runs whatever else failed; runs
// on the page's one thread.

// As the session's re-sends: from 100 ms, doubling, up to 2 s.
const RETRY_START_MS = 100;
const RETRY_MAX_MS = 2000;

const status = document.getElementById("status");
let attempt = 0;
let delayMs = RETRY_START_MS;

// Whether the link's style is there. Chromium gives a link whose load failed a sheet
// whose rules cannot be read (a SecurityError), so a sheet alone does not tell.
function styleApplied(link) {
  try {
    return link.sheet !== null && link.sheet.cssRules.length > 0;
  } catch {
    return false; // the failed load's sheet
  }
}

// A stylesheet that failed, or has not come yet, is asked for once more under another
// address (a browser does not ask for the same one again); resolves when it is there.
function styleArrived(link) {
  if (styleApplied(link)) return Promise.resolve(link);
  const again = document.createElement("link");
  again.rel = "stylesheet";
  again.href = `tavvik.css?try=${attempt}`;
  return new Promise((resolve, reject) => {
    again.addEventListener("load", () => {
      link.remove();
      resolve(again);
    });
    again.addEventListener("error", () => {
      again.remove();
      reject(new Error("the style did not load"));
    });
    link.after(again);
  });
}

async function start() {
  attempt++;
  try {
    await styleArrived(document.querySelector('link[rel="stylesheet"]'));
    await import(attempt === 1 ? "./page.mjs" : `./page.mjs?try=${attempt}`);
  } catch (error) {
    const line = `the page did not load completely (${error.message}): trying again in ${delayMs / 1000} s`;
    console.info(line);
    status.textContent = `The page did not load completely (the server may be busy): trying again in ${delayMs / 1000} s.`;
    window.setTimeout(start, delayMs);
    delayMs = Math.min(2 * delayMs, RETRY_MAX_MS);
  }
}

start();

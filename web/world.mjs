// The browser's copy of the world: the grid of cells and the area types their IDs name,
// changed only by applying the server's records, by the same rules as the desktop
// client's world. Also the colours, cell bounds and player list the page paints with.
// Pure; used by the session and the page on the page's one thread. A record costs the
// same however many area types there are: they are found by ID through an index.

import { readInt } from "./records.mjs";

// The largest grid the world takes, as on the server.
export const MAX_CELLS = 16777216;
// The header record that carries a user's nickname (the server's "shownames").
export const NICKNAME_HEADER = "nickname";

// The name of a logged-in user's area type: "user" and the user's ID, as the server
// names them.
export function userTypeName(userId) {
  return `user${userId}`;
}

export class World {
  constructor(log) {
    this.log = log;
    this.width = 0;
    this.height = 0;
    this.cells = new Int32Array(0); // cell (x, y) at x + y * width; 0 is empty
    this.types = []; // {id, name, picture, headers: Map of lower-case name to value}
    this.slots = new Map(); // ID to the type's index in types
    this.maxId = 0;
    this.refusal = null; // what was refused and logged last; the next accepted area ends it
  }

  inGrid(x, y) {
    return x >= 0 && x < this.width && y >= 0 && y < this.height;
  }

  getCell(x, y) {
    return this.inGrid(x, y) ? this.cells[x + y * this.width] : 0;
  }

  typeById(id) {
    const slot = this.slots.get(id);
    return slot === undefined ? undefined : this.types[slot];
  }

  typeByName(name) {
    return this.types.find((type) => type.name === name);
  }

  typeAtCell(x, y) {
    return this.inGrid(x, y) ? this.typeById(this.getCell(x, y)) : undefined;
  }

  applyList(records) {
    for (const record of records) this.apply(record);
  }

  apply(record) {
    switch (record.kind) {
      case "tn":
        return this.addType(record.id, record.name);
      case "tp": {
        const type = this.typeById(record.id);
        if (type) type.picture = record.picture;
        return;
      }
      case "th": {
        const type = this.typeById(record.id);
        if (type) type.headers.set(record.name.toLowerCase(), record.value);
        return;
      }
      case "tr":
        return this.removeType(record.id);
      case "tc":
        this.types = [];
        this.slots.clear();
        this.maxId = 0;
        return;
      case "an":
        return this.newArea(record.width, record.height);
      case "ap":
        return this.place(record.x, record.y, record.typeId);
      default:
        this.log("ERROR: unknown gamedatachange");
    }
  }

  // One area type per ID: a repeated announcement (every snapshot has one) takes the
  // place of the one already held.
  addType(id, name) {
    if (id > this.maxId) this.maxId = id;
    const type = { id, name, picture: "", headers: new Map() };
    const slot = this.slots.get(id);
    if (slot === undefined) {
      this.slots.set(id, this.types.length);
      this.types.push(type);
    } else {
      this.types[slot] = type;
    }
  }

  // The last area type takes the removed one's slot.
  removeType(id) {
    const slot = this.slots.get(id);
    if (slot === undefined) return;
    this.slots.delete(id);
    const last = this.types.pop();
    if (slot < this.types.length) {
      this.types[slot] = last;
      this.slots.set(last.id, slot);
    }
  }

  newArea(width, height) {
    if (width < 0 || height < 0 || width * height > MAX_CELLS) {
      this.refuse(`area ${width} x ${height}`,
        `ERROR: area of ${width} x ${height} cells refused (sizes from 0, at most ${MAX_CELLS} cells)`);
      return;
    }
    this.refusal = null;
    this.width = width;
    this.height = height;
    this.cells = new Int32Array(width * height);
  }

  place(x, y, typeId) {
    if (!this.inGrid(x, y)) {
      this.refuse("cells outside", `ERROR: cell (${x}, ${y}) lies outside the grid`);
      return;
    }
    this.cells[x + y * this.width] = typeId;
  }

  // A refused area comes again with every snapshot, and its cells lie outside the grid:
  // one line until an area is accepted, and none for cells while a refusal lasts.
  refuse(what, line) {
    if (this.refusal === what || (what === "cells outside" && this.refusal !== null)) return;
    this.refusal = what;
    this.log(line);
  }

  // The players to list: the own area type first, then the others by nickname (and by
  // ID among equal ones), each {id, name, colour}. Empty while no type carries a
  // nickname: a server without names shows no list.
  players(ownId) {
    const named = this.types.filter((type) => type.headers.has(NICKNAME_HEADER));
    if (named.length === 0) return [];
    const entry = (type) => ({ id: type.id, name: type.headers.get(NICKNAME_HEADER) ?? type.name, colour: pictureColour(type.picture) });
    const others = this.types.filter((type) => type.id !== ownId).map(entry);
    others.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id));
    const own = this.typeById(ownId);
    return own ? [entry(own), ...others] : others;
  }
}

// A picture is a colour number, red in the lowest byte, green in the middle one and blue
// in the highest: [red, green, blue]. A picture that is not a number paints black, as an
// empty cell does; only the lowest 24 bits count.
export function pictureColour(picture) {
  const number = readInt(picture) || 0;
  return [number & 0xff, (number >> 8) & 0xff, (number >> 16) & 0xff];
}

// The pixel edges of `count` cells over `size` pixels: cell i spans edges[i] to
// edges[i + 1] - 1. Divided first, multiplied second, truncated, as the desktop client
// computes them, so neighbours share their edge.
export function cellEdges(size, count) {
  return Int32Array.from({ length: count + 1 }, (_, i) => Math.trunc((size / count) * i));
}

// The page: pictures dropped, pasted or chosen are decoded in a worker (the
// old formats by zarvel, PNG and JPEG by the browser), shown with their
// texts, notes and palette at the zoom chosen, and saved as PNG, MAG or
// PIC2 one by one or all in a ZIP.
"use strict";

const page = {
  worker: null,
  workerUrl: URL.createObjectURL(new Blob([zvWorkerSource], { type: "text/javascript" })),
  generation: 0,     // workers started so far
  workerMemory: 0,   // the module memory of the worker's last reply
  // A worker whose memory grew past this (its start) is ended after the
  // picture, so that the memory a big picture took goes back.
  workerKeepBytes: 256 * 1024 * 1024,
  pending: new Map(),
  nextId: 1,
  started: null,     // a promise of {formats, limits}
  // {key, name, file, picture, error, card}; a picture inside an archive or
  // disk image also has its inner path and its container's key.
  entries: [],       // {key, name, file, inner, containerKey, picture, error, card}
  skipped: 0,
  zoom: "fit",
  aspect: true,
  busy: false,
  cancelled: false,
  list: document.getElementById("pictures"),
  status: document.getElementById("status"),
};

const $ = (id) => document.getElementById(id);

function element(tag, props = {}, children = []) {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) e.append(c);
  return e;
}

function say(text) { page.status.textContent = text; }

// --- The worker ---

class Cancelled extends Error {}

function startWorker() {
  const worker = new Worker(page.workerUrl);
  page.worker = worker;
  page.generation++;
  page.started = new Promise((resolve, reject) => {
    worker.onmessage = (event) => {
      const m = event.data;
      if ("ready" in m) return m.ready ? resolve(m) : reject(new Error(m.error));
      const call = page.pending.get(m.id);
      if (!call) return;
      page.pending.delete(m.id);
      page.workerMemory = m.memory;
      if (m.ok) call.resolve(m.result);
      else call.reject(Object.assign(new Error(m.error), { notPicture: m.notPicture, tooLarge: m.tooLarge }));
    };
    worker.onerror = (event) => { event.preventDefault(); reject(new Error(event.message)); endWorker(new Error(event.message)); };
  });
  page.started.catch(() => {});
}

// Ends the worker (its memory goes back), failing what it had to do.
function endWorker(reason = new Cancelled()) {
  page.worker.terminate();
  const calls = [...page.pending.values()];
  page.pending.clear();
  for (const call of calls) call.reject(reason);
  startWorker();
}

async function work(op, message, transfer = []) {
  await page.started;
  const id = page.nextId++;
  const result = new Promise((resolve, reject) => page.pending.set(id, { resolve, reject }));
  page.worker.postMessage({ id, op, ...message }, transfer);
  try {
    return await result;
  } finally {
    if (page.workerMemory > page.workerKeepBytes && page.pending.size === 0) endWorker();
  }
}

// --- Reading ---

function pathOf(file) { return file.webkitRelativePath || file.fullPath || file.name; }
function keyOf(file) { return `${pathOf(file)}\u0000${file.size}\u0000${file.lastModified}`; }
function baseName(name) { return name.replace(/^.*\//, "").replace(/\.[^.]*$/, ""); }

// A file's picture, or the pictures inside an archive or disk image
// ({container}); a card of a member reads its container again for it.
async function decode(entry) {
  const bytes = await entry.file.arrayBuffer();
  return work("decode", { bytes, salvage: $("salvage").checked, inner: entry.inner || null }, [bytes]);
}

function showProgress(done, total, name, key = "reading") {
  $("progress").hidden = total === 0;
  $("progress-bar").max = Math.max(total, 1);
  $("progress-bar").value = done;
  $("progress-text").textContent = total ? zvText(key, { done: done + 1, total, name }) : "";
}

// Reads each file into a card: a file already shown is read again in its
// place; a file of a folder that is not a picture is counted and skipped.
async function readFiles(files, inFolder) {
  page.busy = true;
  page.cancelled = false;
  let done = 0;
  try {
    for (const file of files) {
      if (page.cancelled) break;
      showProgress(done, files.length, pathOf(file));
      const known = page.entries.find((e) => e.key === keyOf(file));
      const entry = known || { key: keyOf(file), name: pathOf(file), file, card: null };
      await readEntry(entry, inFolder && !known);
      done++;
    }
  } finally {
    page.busy = false;
    showProgress(0, 0, "");
  }
  const left = files.length - done;
  summarise(left ? zvText("cancelled", { n: left }) : "");
}

async function readEntry(entry, skipNonPicture) {
  const { picture, error: before } = entry;
  entry.picture = null;
  entry.error = null;
  try {
    const result = await decode(entry);
    if (result.container && !entry.inner) return showContainer(entry, result.container);
    if (result.container) takeMember(entry, result.container.members.find((m) => m.name === entry.inner), result.container.notes);
    else entry.picture = result;
  } catch (error) {
    if (error instanceof Cancelled) { // a card shown stays as it was
      Object.assign(entry, { picture, error: before });
      page.cancelled = true;
      return;
    }
    if (skipNonPicture && error.notPicture) {
      page.skipped++;
      return;
    }
    entry.error = error;
  }
  placeCard(entry);
}

function placeCard(entry) {
  const card = entry.picture ? pictureCard(entry) : errorCard(entry);
  if (entry.card) entry.card.replaceWith(card);
  else {
    page.entries.push(entry);
    page.list.append(card);
  }
  entry.card = card;
}

// A member's picture or failure; the containers' notes (damage, names
// changed, nesting cut) shown with each of their pictures.
function takeMember(entry, member, notes) {
  if (!member) return (entry.error = new Error(zvText("memberGone")));
  if (member.picture) entry.picture = { ...member.picture, notes: [...member.picture.notes, ...notes] };
  else entry.error = Object.assign(new Error([member.error, ...notes].join("; ")), { tooLarge: member.tooLarge });
}

// The pictures inside an archive or disk image, each a card named by the
// container's name and its inner path ("disk.d88/PICS/GIRL.MAG"), in place
// of the cards it gave before; one with none is a card saying so.
function showContainer(entry, found) {
  for (const old of page.entries.filter((e) => e.containerKey === entry.key)) dropEntry(old);
  page.skipped += found.skipped;
  if (!found.members.length) {
    entry.error = Object.assign(new Error([zvText("noPictures"), ...found.notes].join("; ")), { notPicture: true });
    return placeCard(entry);
  }
  if (entry.card) dropEntry(entry);
  for (const m of found.members) {
    const member = { key: `${entry.key}\u0000${m.name}`, name: `${entry.name}/${m.name}`, file: entry.file, inner: m.name,
      containerKey: entry.key, picture: null, error: null, card: null };
    takeMember(member, m, found.notes);
    placeCard(member);
  }
}

function summarise(extra = "") {
  const shown = page.entries.filter((e) => e.picture).length;
  const failed = page.entries.filter((e) => e.error).length;
  const parts = [zvText("shown", { n: shown })];
  if (failed) parts.push(zvText("failed", { n: failed }));
  if (page.skipped) parts.push(zvText("skipped", { n: page.skipped }));
  say(parts.join(zvLanguage === "ja" ? "、" : ", ") + (zvLanguage === "ja" ? "。" : ".") + (extra ? " " + extra : ""));
  $("toolbar").hidden = page.entries.length === 0;
  $("all-zip").disabled = shown === 0;
}

async function handleFiles(files, inFolder = false) {
  if (page.busy) return;
  const sorted = [...files].sort((a, b) => pathOf(a).localeCompare(pathOf(b)));
  inFolder = inFolder || sorted.some((f) => pathOf(f).includes("/"));
  await readFiles(sorted, inFolder);
}

// The salvage choice applies to what is shown: every file is read again.
async function rereadAll() {
  if (page.busy) return;
  page.busy = true;
  page.cancelled = false;
  try {
    const entries = [...page.entries];
    for (let i = 0; i < entries.length && !page.cancelled; i++) {
      showProgress(i, entries.length, entries[i].name);
      await readEntry(entries[i], false);
    }
  } finally {
    page.busy = false;
    showProgress(0, 0, "");
  }
  summarise();
}

// --- Cards ---

function colourText(picture) {
  if (picture.palette) return zvText("palette", { n: picture.palette.length, bits: picture.bitCount });
  return zvText("direct", { bits: picture.bitCount });
}

function details(picture) {
  const rows = [[zvText("format"), picture.format], [zvText("size"), `${picture.width} × ${picture.height}`],
    [zvText("colours"), colourText(picture)]];
  for (const t of picture.texts) rows.push([zvText(t.key), t.value]);
  return element("dl", {}, rows.flatMap(([k, v]) => [element("dt", { textContent: k }), element("dd", { textContent: v })]));
}

function hex([r, g, b]) { return "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join(""); }

function paletteView(palette) {
  const swatches = palette.map((c, i) => element("li", { title: `${i}: ${hex(c)}`, style: `background:${hex(c)}` }));
  return element("details", { className: "palette" }, [element("summary", { textContent: zvText("paletteView", { n: palette.length }) }),
    element("ul", {}, swatches)]);
}

// The largest canvas side and area the page draws at full size; a larger
// picture is shown scaled down by a whole factor (its pixels stay whole).
const maxCanvasSide = 16384, maxCanvasArea = 1 << 27;

function canvasOf(picture) {
  const { width, height, rgba } = picture;
  const factor = Math.max(1, Math.ceil(width / maxCanvasSide), Math.ceil(height / maxCanvasSide),
    Math.ceil(Math.sqrt((width * height) / maxCanvasArea)));
  const w = Math.max(1, Math.floor(width / factor)), h = Math.max(1, Math.floor(height / factor));
  let pixels = rgba;
  if (factor > 1) {
    pixels = new Uint8ClampedArray(w * h * 4);
    const src = new Uint32Array(rgba.buffer, rgba.byteOffset, width * height), dst = new Uint32Array(pixels.buffer);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) dst[y * w + x] = src[y * factor * width + x * factor];
  }
  const canvas = element("canvas", { width: w, height: h });
  canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(pixels.buffer, pixels.byteOffset, w * h * 4), w, h), 0, 0);
  return { canvas, factor };
}

// The canvas's size on screen: fit (the card's width, at most most of the
// window's height) or a whole zoom of the picture's pixels, with the
// display aspect the decoder applied, or the stored pixels.
function applyView(entry) {
  const { picture, canvas } = entry.view;
  const scale = !page.aspect && picture.storedScale ? picture.storedScale : { x: 1, y: 1 };
  const w = picture.width * scale.x, h = picture.height * scale.y;
  canvas.style.aspectRatio = `${w} / ${h}`;
  if (page.zoom === "fit") {
    canvas.style.width = `min(100%, calc(70vh * ${w / h}))`;
    canvas.style.height = "auto";
  } else {
    canvas.style.width = `${w * Number(page.zoom)}px`;
    canvas.style.height = `${h * Number(page.zoom)}px`;
  }
}

function actionButton(text, label, onclick) {
  return element("button", { type: "button", textContent: text, onclick, ariaLabel: label });
}

function pictureCard(entry) {
  const { name, picture } = entry;
  const { canvas, factor } = canvasOf(picture);
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", zvText("pictureLabel", { format: picture.format, name, width: picture.width, height: picture.height }));
  entry.view = { picture, canvas, factor };
  applyView(entry);
  const card = element("li", { className: "picture", tabIndex: 0 }, [element("h2", { textContent: name }),
    element("div", { className: "view" }, [canvas])]);
  card.setAttribute("aria-label", name);
  if (factor > 1) card.append(element("p", { className: "scaled", textContent: zvText("scaled", { width: canvas.width, height: canvas.height }) }));
  card.append(details(picture));
  if (picture.palette) card.append(paletteView(picture.palette));
  if (picture.notes.length) card.append(element("ul", { className: "notes" }, picture.notes.map((n) => element("li", { textContent: n }))));
  const saves = ["PNG", "MAG", "PIC2"].map((f) => actionButton(zvText("save", { format: f }), zvText("saveLabel", { name, format: f }), () => saveOne(entry, f)));
  card.append(element("div", { className: "actions" }, [...saves, removeButton(entry)]));
  return card;
}

function errorCard(entry) {
  const { name, error } = entry;
  const why = error.tooLarge ? zvText("tooLarge", error.tooLarge) : error.message;
  const reason = element("p", { className: "error", textContent: zvText("cannotRead", { reason: why }) });
  reason.setAttribute("role", "alert");
  const card = element("li", { className: "picture failed", tabIndex: 0 }, [element("h2", { textContent: name }), reason]);
  card.setAttribute("aria-label", name);
  if (!$("salvage").checked && !error.notPicture && !error.tooLarge) card.append(element("p", { className: "hint", textContent: zvText("salvageHint") }));
  card.append(element("div", { className: "actions" }, [removeButton(entry)]));
  return card;
}

function removeButton(entry) {
  return actionButton(zvText("remove"), zvText("removeLabel", { name: entry.name }), () => removeEntry(entry));
}

function dropEntry(entry) {
  const at = page.entries.indexOf(entry);
  if (at >= 0) page.entries.splice(at, 1);
  if (entry.card) entry.card.remove();
  entry.card = null;
}

function removeEntry(entry) {
  const at = page.entries.indexOf(entry);
  if (at < 0) return;
  page.entries.splice(at, 1);
  const next = page.entries[Math.min(at, page.entries.length - 1)];
  entry.card.remove();
  if (next) next.card.focus();
  summarise();
}

function clearAll() {
  if (page.busy) return;
  page.entries = [];
  page.skipped = 0;
  page.list.replaceChildren();
  summarise();
}

// --- Saving ---

const extensions = { PNG: "png", MAG: "mag", PIC2: "p2" };

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = element("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function encode(entry, format, fileName) {
  const { width, height, rgba, palette, bitCount, texts } = entry.picture;
  const picture = { width, height, rgba: rgba.slice(), palette, bitCount, texts };
  return work("encode", { format, picture, name: fileName, dither: $("dither").checked }, [picture.rgba.buffer]);
}

async function saveOne(entry, format) {
  const fileName = baseName(entry.name) + "." + extensions[format];
  try {
    download(new Blob([await encode(entry, format, fileName)]), fileName);
    say(zvText("saved", { name: entry.name, format }));
  } catch (error) {
    say(zvText("cannotSave", { name: entry.name, format, reason: error.message }));
  }
}

async function saveAll() {
  if (page.busy) return;
  const format = $("all-format").value;
  const entries = page.entries.filter((e) => e.picture);
  const names = zipNames(entries.map((e) => e.name), extensions[format]);
  const files = [], failed = [];
  page.busy = true;
  page.cancelled = false;
  try {
    for (let i = 0; i < entries.length && !page.cancelled; i++) {
      showProgress(i, entries.length, entries[i].name, "saving");
      try {
        files.push({ name: names[i], bytes: await encode(entries[i], format, names[i].replace(/^.*\//, "")) });
      } catch (error) {
        if (error instanceof Cancelled) break;
        failed.push(`${entries[i].name} (${error.message})`);
      }
    }
  } finally {
    page.busy = false;
    showProgress(0, 0, "");
  }
  if (page.cancelled) return summarise();
  try {
    if (files.length) download(makeZip(files), `pictures-${format.toLowerCase()}.zip`);
    say(zvText("savedAll", { n: files.length, format }) + (failed.length ? " " + zvText("leftOut", { list: failed.join("; ") }) : ""));
  } catch (error) {
    say(error.message);
  }
}

// --- Viewing ---

function setZoom(zoom) {
  page.zoom = zoom;
  for (const b of document.querySelectorAll("[data-zoom]")) b.setAttribute("aria-pressed", String(b.dataset.zoom === zoom));
  page.list.classList.toggle("zoomed", zoom !== "fit");
  for (const e of page.entries) if (e.picture) applyView(e);
}

function setAspect(on) {
  page.aspect = on;
  $("aspect").setAttribute("aria-pressed", String(on));
  for (const e of page.entries) if (e.picture) applyView(e);
}

function moveBetweenCards(step) {
  const cards = page.entries.map((e) => e.card);
  if (!cards.length) return;
  const at = cards.findIndex((c) => c.contains(document.activeElement));
  const next = at < 0 ? (step > 0 ? 0 : cards.length - 1) : Math.max(0, Math.min(cards.length - 1, at + step));
  cards[next].focus();
  cards[next].scrollIntoView({ block: "nearest" });
}

// Up and down move between pictures from a picture; elsewhere they scroll.
function inCard(node) { return page.entries.some((e) => e.card.contains(node)); }

function onKey(event) {
  const target = event.target;
  if (event.ctrlKey || event.metaKey || event.altKey || /^(INPUT|SELECT|TEXTAREA)$/.test(target.tagName)) return;
  const zooms = { 0: "fit", f: "fit", 1: "1", 2: "2", 3: "3", 4: "4" };
  if (event.key in zooms) setZoom(zooms[event.key]);
  else if (event.key === "a" || event.key === "A") setAspect(!page.aspect);
  else if (event.key === "ArrowRight" || (event.key === "ArrowDown" && inCard(target))) moveBetweenCards(1);
  else if (event.key === "ArrowLeft" || (event.key === "ArrowUp" && inCard(target))) moveBetweenCards(-1);
  else if (event.key === "Escape" && page.busy) cancel();
  else return;
  event.preventDefault();
}

function cancel() {
  page.cancelled = true;
  endWorker();
}

// --- Language ---

function setLanguage(language) {
  zvLanguage = language;
  document.documentElement.lang = language;
  $("language").value = language;
  for (const e of document.querySelectorAll("[data-text]")) e.textContent = zvText(e.dataset.text);
  try { localStorage.setItem("zarvel-language", language); } catch (ignored) {}
  for (const e of page.entries) {
    const card = e.picture ? pictureCard(e) : errorCard(e);
    e.card.replaceWith(card);
    e.card = card;
  }
  if (page.entries.length) summarise();
}

function storedLanguage() {
  try { return localStorage.getItem("zarvel-language"); } catch (ignored) { return null; }
}

// --- Dropping and pasting ---

// The files of dropped items, folders walked through.
async function droppedFiles(items) {
  const files = [];
  const walk = async (entry, path) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      Object.defineProperty(file, "fullPath", { value: path + file.name });
      files.push(file);
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) break;
        for (const e of batch) await walk(e, path + entry.name + "/");
      }
    }
  };
  const entries = [...items].map((i) => (i.kind === "file" && i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  for (let i = 0; i < entries.length; i++) {
    if (entries[i]) await walk(entries[i], "");
    else if (items[i].kind === "file" && items[i].getAsFile()) files.push(items[i].getAsFile());
  }
  return files;
}

function listen() {
  const body = document.body;
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes("Files");
  document.addEventListener("dragover", (e) => { if (!hasFiles(e)) return; e.preventDefault(); body.classList.add("over"); });
  document.addEventListener("dragleave", (e) => { if (!e.relatedTarget) body.classList.remove("over"); });
  document.addEventListener("drop", async (e) => {
    e.preventDefault();
    body.classList.remove("over");
    const items = e.dataTransfer.items;
    await handleFiles(items && items.length ? await droppedFiles(items) : e.dataTransfer.files);
  });
  document.addEventListener("paste", (e) => {
    const files = e.clipboardData ? [...e.clipboardData.files] : [];
    if (!files.length) return;
    e.preventDefault();
    handleFiles(files);
  });
  document.addEventListener("keydown", onKey);
  $("files").addEventListener("change", () => handleFiles($("files").files));
  $("folder").addEventListener("change", () => handleFiles($("folder").files, true));
  $("salvage").addEventListener("change", rereadAll);
  $("all-zip").addEventListener("click", saveAll);
  $("clear").addEventListener("click", clearAll);
  $("cancel").addEventListener("click", cancel);
  $("aspect").addEventListener("click", () => setAspect(!page.aspect));
  for (const b of document.querySelectorAll("[data-zoom]")) b.addEventListener("click", () => setZoom(b.dataset.zoom));
  $("language").addEventListener("change", () => setLanguage($("language").value));
}

// Over http(s) a service worker keeps the page's files for offline use.
function offline() {
  if ("serviceWorker" in navigator && /^https?:$/.test(location.protocol))
    navigator.serviceWorker.register("sw.js").catch(() => {});
}

setLanguage(storedLanguage() || zvBrowserLanguage());
setZoom("fit");
listen();
offline();
startWorker();

window.zarvelPage = {
  page, handleFiles, setZoom, setAspect, setLanguage, cancel,
  encode: (entry, format) => encode(entry, format, "picture." + extensions[format]),
  decodeBytes: (bytes) => { const copy = bytes.slice().buffer; return work("decode", { bytes: copy, salvage: false }, [copy]); },
  ready: page.started.then((started) => {
    page.limits = started.limits;
    const names = started.formats.filter((f) => f.reads).map((f) => f.name);
    say(zvText("ready", { formats: names.join(zvLanguage === "ja" ? "、" : ", ") }));
  }).catch((error) => say(zvText("startFailed", { reason: error.message }))),
};

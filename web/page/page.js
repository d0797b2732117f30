// The page: pictures dropped or chosen are decoded (the old formats by
// zarvel, PNG and JPEG by the browser), shown with their texts and notes,
// and saved as PNG (the browser's encoder), MAG or PIC2 (zarvel).
"use strict";

const page = {
  zarvel: null,
  pictures: [], // {name, picture, canvas}
  status: document.getElementById("status"),
  list: document.getElementById("pictures"),
};

function say(text) { page.status.textContent = text; }

function element(tag, props = {}, children = []) {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) e.append(c);
  return e;
}

// PNG and JPEG through the browser, as RGBA without colour management.
async function decodeWithBrowser(bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: "none", premultiplyAlpha: "none" });
  const canvas = element("canvas", { width: bitmap.width, height: bitmap.height });
  const context = canvas.getContext("2d");
  context.drawImage(bitmap, 0, 0);
  const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const format = bytes[0] === 0x89 ? "PNG" : "JPEG";
  return { format, width: bitmap.width, height: bitmap.height, bitCount: 24, palette: null, rgba: data, texts: [], notes: [] };
}

async function decodeFile(bytes, salvage) {
  try {
    return page.zarvel.decode(bytes, { salvage });
  } catch (error) {
    try {
      return await decodeWithBrowser(bytes);
    } catch (ignored) {
      throw error; // the reason zarvel gave
    }
  }
}

function baseName(name) { return name.replace(/^.*\//, "").replace(/\.[^.]*$/, ""); }

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = element("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

const extensions = { PNG: "png", MAG: "mag", PIC2: "p2" };

async function encoded(entry, format) {
  if (format === "PNG")
    return new Promise((resolve, reject) =>
      entry.canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("the browser made no PNG"))), "image/png"));
  const bytes = page.zarvel.encode(entry.picture, format, { texts: entry.picture.texts });
  return new Blob([bytes]);
}

async function save(entry, format) {
  try {
    download(await encoded(entry, format), baseName(entry.name) + "." + extensions[format]);
    say(`Saved ${entry.name} as ${format}.`);
  } catch (error) {
    say(`${entry.name}: cannot save as ${format}: ${error.message}`);
  }
}

async function saveAll() {
  const format = document.getElementById("all-format").value;
  const files = [], failed = [];
  for (const entry of page.pictures) {
    try {
      const blob = await encoded(entry, format);
      files.push({ name: baseName(entry.name) + "." + extensions[format], bytes: new Uint8Array(await blob.arrayBuffer()) });
    } catch (error) {
      failed.push(`${entry.name} (${error.message})`);
    }
  }
  if (files.length) download(makeZip(files), `pictures-${format.toLowerCase()}.zip`);
  say(`Saved ${files.length} pictures as ${format}` + (failed.length ? `; left out: ${failed.join("; ")}` : "."));
}

function colourText(picture) {
  if (picture.palette) return `${picture.palette.length} (${picture.bitCount}-bit palette)`;
  return `direct colour (${picture.bitCount}-bit)`;
}

function details(picture) {
  const rows = [["Format", picture.format], ["Size", `${picture.width} × ${picture.height}`], ["Colours", colourText(picture)]];
  for (const t of picture.texts) rows.push([t.key, t.value]);
  return element("dl", {}, rows.flatMap(([k, v]) => [element("dt", { textContent: k }), element("dd", { textContent: v })]));
}

function pictureCard(entry) {
  const { name, picture, canvas } = entry;
  const actions = element("div", { className: "actions" }, ["PNG", "MAG", "PIC2"].map((f) =>
    element("button", { type: "button", textContent: `Save ${f}`, onclick: () => save(entry, f) })));
  const card = element("li", { className: "picture" }, [element("h2", { textContent: name }), canvas, details(picture)]);
  if (picture.notes.length) card.append(element("ul", { className: "notes" }, picture.notes.map((n) => element("li", { textContent: n }))));
  card.append(actions);
  return card;
}

function errorCard(name, error) {
  return element("li", { className: "picture" }, [element("h2", { textContent: name }),
    element("p", { className: "error", textContent: `Cannot be read: ${error.message}` })]);
}

// The canvas holds the decoded pixels; PIC's pictures come stretched to
// their display aspect already, so the canvas keeps the picture's own ratio.
function canvasOf(picture) {
  const canvas = element("canvas", { width: picture.width, height: picture.height });
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", `${picture.format} picture, ${picture.width} by ${picture.height}`);
  const image = new ImageData(new Uint8ClampedArray(picture.rgba), picture.width, picture.height);
  canvas.getContext("2d").putImageData(image, 0, 0);
  return canvas;
}

async function addFile(file, salvage) {
  const name = file.webkitRelativePath || file.fullPath || file.name;
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    const picture = await decodeFile(bytes, salvage);
    const entry = { name, picture, canvas: canvasOf(picture) };
    page.pictures.push(entry);
    page.list.append(pictureCard(entry));
  } catch (error) {
    page.list.append(errorCard(name, error));
  }
}

async function handleFiles(files) {
  const salvage = document.getElementById("salvage").checked;
  const sorted = [...files].sort((a, b) => (a.webkitRelativePath || a.name).localeCompare(b.webkitRelativePath || b.name));
  say(`Reading ${sorted.length} files…`);
  for (const file of sorted) await addFile(file, salvage);
  document.getElementById("save-all").hidden = page.pictures.length === 0;
  say(`${page.pictures.length} pictures shown.`);
}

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
  const entries = [...items].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  for (let i = 0; i < entries.length; i++) {
    if (entries[i]) await walk(entries[i], "");
    else if (items[i].getAsFile()) files.push(items[i].getAsFile());
  }
  return files;
}

function listen() {
  const drop = document.getElementById("drop");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", async (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    const items = e.dataTransfer.items;
    await handleFiles(items && items.length ? await droppedFiles(items) : e.dataTransfer.files);
  });
  drop.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") { e.preventDefault(); document.getElementById("files").click(); }
  });
  for (const id of ["files", "folder"]) {
    const input = document.getElementById(id);
    input.addEventListener("change", () => handleFiles(input.files));
  }
  document.getElementById("all-zip").addEventListener("click", saveAll);
}

window.zarvelPage = {
  handleFiles,
  ready: createZarvel().then((zarvel) => {
    page.zarvel = zarvel;
    listen();
    const names = zarvel.formats().filter((f) => f.reads).map((f) => f.name);
    say(`Ready: ${names.join(", ")}, PNG and JPEG.`);
  }).catch((error) => say(`The decoders could not start: ${error.message}`)),
};

// The JavaScript interface of zarvel.js, appended to the program's module:
// formats(), limits(), decode(bytes, {salvage, view}),
// encode(picture, format, {texts, set, colours, name}), and for disk
// images openDiskImage(bytes), readMember(path), closeDiskImage(file) and
// memberName(rawBytes).

// A result viewed in place ({view: true}) stays until the next call.
let zvHeld = 0;
function zvRelease() {
  if (zvHeld) _zv_result_free(zvHeld);
  zvHeld = 0;
}

function zvTake(result, view) {
  let keep = false;
  try {
    const error = _zv_result_error(result);
    const text = UTF8ToString(_zv_result_json(result));
    const json = text ? JSON.parse(text) : null;
    // An error tells whether the bytes are a picture at all (notPicture).
    if (error) throw Object.assign(new Error(UTF8ToString(error)), json || {});
    const size = _zv_result_size(result);
    const at = _zv_result_bytes(result);
    keep = view;
    // A view of the program's memory, or the one copy out of it.
    return { json, bytes: view ? HEAPU8.subarray(at, at + size) : HEAPU8.slice(at, at + size) };
  } finally {
    if (keep) zvHeld = result;
    else _zv_result_free(result);
  }
}

// The bytes of a Uint8Array, another typed array or DataView, or an
// ArrayBuffer, without copying.
function zvBytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError("decode takes a Uint8Array, an ArrayBuffer or a Blob");
}

function zvCopyIn(bytes) {
  const at = _malloc(Math.max(bytes.length, 1));
  if (!at) throw new Error("out of memory");
  HEAPU8.set(bytes, at);
  return at;
}

function zvHexBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

// A text's bytes as a string by its code page: Shift-JIS 932, Latin-1 819,
// ASCII 367 and UTF-8 1208; an unknown one is UTF-8 when well formed, else
// Shift-JIS.
function zvDecodeText(bytes, codePage) {
  const label = { 932: "shift_jis", 819: "iso-8859-1", 367: "utf-8", 1208: "utf-8" }[codePage];
  if (label) return new TextDecoder(label).decode(bytes);
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch (e) {
    return new TextDecoder("shift_jis").decode(bytes);
  }
}

// Shift-JIS encoding by the browser's own decoder run backwards: every
// single byte and every two-byte code, decoded once, gives the table.
let zvSjisTable = null;
function zvSjisEncoder() {
  if (zvSjisTable) return zvSjisTable;
  const decoder = new TextDecoder("shift_jis");
  const table = new Map();
  const add = (code) => {
    const ch = decoder.decode(code);
    if (ch.length === 1 && ch !== "\ufffd" && !table.has(ch)) table.set(ch, code);
  };
  for (let b = 0x20; b < 0x7f; b++) add(Uint8Array.of(b));
  for (let b = 0xa1; b <= 0xdf; b++) add(Uint8Array.of(b));
  for (let lead = 0x81; lead <= 0xfc; lead++) {
    if (lead >= 0xa0 && lead < 0xe0) continue;
    for (let trail = 0x40; trail <= 0xfc; trail++) if (trail !== 0x7f) add(Uint8Array.of(lead, trail));
  }
  zvSjisTable = table;
  return table;
}

// Line breaks as the files keep them (CR LF); a character Shift-JIS lacks
// refuses the text, naming it, rather than being stored as "?".
function zvEncodeSjis(key, text, missing = null) {
  const table = zvSjisEncoder();
  const out = [];
  for (const ch of text) {
    const code = ch === "\r" || ch === "\n" || ch === "\t" ? [ch.charCodeAt(0)] : table.get(ch) || missing;
    if (!code) {
      const u = "U+" + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
      throw new Error(`${key}: the text cannot be stored in Shift-JIS: ${u} '${ch}' has no Shift-JIS form`);
    }
    out.push(...code);
  }
  return out;
}

// (kind, key, value) triples of NUL-terminated strings for zv_encode.
function zvEncodeRequest(options) {
  const bytes = [];
  const utf8 = new TextEncoder();
  const push = (kind, key, value, sjis = kind === "text" ? zvEncodeSjis(key, String(value)) : null) => {
    bytes.push(...utf8.encode(kind), 0, ...utf8.encode(key), 0);
    bytes.push(...(sjis || utf8.encode(String(value))), 0);
  };
  let texts = options.texts || [];
  if (!Array.isArray(texts)) texts = Object.entries(texts).map(([key, value]) => ({ key, value }));
  for (const t of texts) if (t.key !== "Note") push("text", t.key, t.value);
  for (const [key, value] of Object.entries(options.set || {})) push("set", key, value);
  if (options.colours !== undefined) push("colours", "", options.colours);
  if (options.name) push("name", "", options.name);
  // A name that is not ASCII goes to the formats that record it (PIC2) as
  // the FileName text in Shift-JIS, "_" for a character it lacks (the
  // module's own conversion has no Shift-JIS).
  const base = String(options.name || "").replace(/^.*\//, "");
  if (/[^\x00-\x7f]/.test(base) && !texts.some((t) => t.key === "FileName"))
    push("text", "FileName", base, zvEncodeSjis("FileName", base, [0x5f]));
  bytes.push(0);
  return Uint8Array.from(bytes);
}

Module["formats"] = function () {
  zvRelease();
  return zvTake(_zv_formats()).json;
};

// {pictureBytes, memoryBytes}: the most one picture may take in the page
// (its bitmap and RGBA) and the most the module's memory grows to.
Module["limits"] = function () {
  zvRelease();
  return zvTake(_zv_limits()).json;
};

function zvDecodeBytes(bytes, options) {
  zvRelease();
  const at = zvCopyIn(bytes);
  let taken;
  try {
    taken = zvTake(_zv_decode(at, bytes.length, options.salvage ? 1 : 0), !!options.view);
  } finally {
    _free(at);
  }
  const json = taken.json, rgba = taken.bytes; // (no destructuring: the optimiser drops it)
  const texts = [], notes = [];
  for (const t of json.texts) {
    const value = zvDecodeText(zvHexBytes(t.hex), t.codePage);
    if (t.key === "Note") notes.push(value);
    else texts.push({ key: t.key, value });
  }
  return {
    format: json.format, width: json.width, height: json.height, bitCount: json.bitCount, palette: json.palette,
    storedWidth: json.storedWidth, storedHeight: json.storedHeight,
    rgba: new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), texts, notes,
  };
}

// bytes: a Uint8Array or ArrayBuffer (the picture is returned), or a Blob (a
// promise of it). With {view: true} the RGBA views the module's memory and
// is valid until the next call into the module (no copy).
Module["decode"] = function (input, options = {}) {
  if (typeof Blob !== "undefined" && input instanceof Blob)
    return input.arrayBuffer().then((buffer) => zvDecodeBytes(new Uint8Array(buffer), options));
  return zvDecodeBytes(zvBytesOf(input), options);
};

// picture: {width, height, rgba} or an ImageData. Palette-only formats (MAG)
// take pictures of at most `colours` colours (256 by default) exactly; the
// page reduces others before. `name` is the file's name, which PIC2 records.
Module["encode"] = function (picture, format, options = {}) {
  zvRelease();
  const { width, height } = picture;
  const rgba = picture.rgba || picture.data;
  if (!rgba || rgba.length !== width * height * 4) throw new Error("rgba must hold width x height x 4 bytes");
  const request = zvEncodeRequest(options);
  const pixels = zvCopyIn(rgba);
  const req = zvCopyIn(request);
  const name = zvCopyIn(new TextEncoder().encode(format + "\0"));
  try {
    return zvTake(_zv_encode(name, width, height, pixels, req, request.length)).bytes;
  } finally {
    _free(pixels);
    _free(req);
    _free(name);
  }
};

function zvCString(text) { return zvCopyIn(new TextEncoder().encode(text + "\0")); }

// A disk image's members: {file, members: [{name, path, size, directory}],
// notes}, or null when the bytes are no disk image the module reads. The
// image is held until closeDiskImage(file).
Module["openDiskImage"] = function (bytes) {
  zvRelease();
  const at = zvCopyIn(bytes);
  try {
    return zvTake(_zv_container(at, bytes.length)).json;
  } catch (error) {
    if (error.notContainer) return null;
    throw error;
  } finally {
    _free(at);
  }
};

Module["closeDiskImage"] = function (file) {
  const at = zvCString(file);
  _zv_container_close(at);
  _free(at);
};

// A member's bytes by its compound name, at most limits().memberBytes, with
// the notes its reading gave: {bytes, notes}.
Module["readMember"] = function (path) {
  zvRelease();
  const at = zvCString(path);
  try {
    const taken = zvTake(_zv_member(at));
    return { bytes: taken.bytes, notes: taken.json.notes };
  } finally {
    _free(at);
  }
};

// A member's name as a container stores it (Shift-JIS or UTF-8 bytes) as a
// safe relative path: {name, notes}.
Module["memberName"] = function (raw) {
  zvRelease();
  const at = zvCopyIn(raw);
  try {
    return zvTake(_zv_member_name(at, raw.length)).json;
  } finally {
    _free(at);
  }
};

// The module's memory now, in bytes (it grows, never shrinks).
Module["memoryBytes"] = function () {
  return HEAPU8.length;
};

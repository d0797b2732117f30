// The JavaScript interface of zarvel.js, appended to the program's module:
// formats(), decode(bytes, {salvage}) and encode(picture, format, options).

function zvTake(result) {
  try {
    const error = _zv_result_error(result);
    if (error) throw new Error(UTF8ToString(error));
    const text = UTF8ToString(_zv_result_json(result));
    const json = text ? JSON.parse(text) : null;
    const size = _zv_result_size(result);
    const at = _zv_result_bytes(result);
    // The one copy out of the program's memory, which the next call reuses.
    return { json, bytes: HEAPU8.slice(at, at + size) };
  } finally {
    _zv_result_free(result);
  }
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

function zvEncodeSjis(text) {
  const table = zvSjisEncoder();
  const out = [];
  for (const ch of text) out.push(...(table.get(ch) || [0x3f]));
  return out;
}

// (kind, key, value) triples of NUL-terminated strings for zv_encode.
function zvEncodeRequest(options) {
  const bytes = [];
  const utf8 = new TextEncoder();
  const push = (kind, key, value) => {
    bytes.push(...utf8.encode(kind), 0, ...utf8.encode(key), 0);
    bytes.push(...(kind === "text" ? zvEncodeSjis(value) : utf8.encode(String(value))), 0);
  };
  let texts = options.texts || [];
  if (!Array.isArray(texts)) texts = Object.entries(texts).map(([key, value]) => ({ key, value }));
  for (const t of texts) if (t.key !== "Note") push("text", t.key, t.value);
  for (const [key, value] of Object.entries(options.set || {})) push("set", key, value);
  if (options.colours !== undefined) push("colours", "", options.colours);
  bytes.push(0);
  return Uint8Array.from(bytes);
}

Module["formats"] = function () {
  return zvTake(_zv_formats()).json;
};

Module["decode"] = function (bytes, options = {}) {
  const at = zvCopyIn(bytes);
  let taken;
  try {
    taken = zvTake(_zv_decode(at, bytes.length, options.salvage ? 1 : 0));
  } finally {
    _free(at);
  }
  const { json, bytes: rgba } = taken;
  const texts = [], notes = [];
  for (const t of json.texts) {
    const value = zvDecodeText(zvHexBytes(t.hex), t.codePage);
    if (t.key === "Note") notes.push(value);
    else texts.push({ key: t.key, value });
  }
  return {
    format: json.format, width: json.width, height: json.height, bitCount: json.bitCount,
    palette: json.palette, rgba: new Uint8ClampedArray(rgba.buffer), texts, notes,
  };
};

// Palette-only formats (MAG) take pictures of at most `colours` colours
// (256 by default) exactly; this build has no colour reduction, so `dither`
// has nothing to do.
Module["encode"] = function (picture, format, options = {}) {
  const { width, height, rgba } = picture;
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

// A ZIP archive of stored (uncompressed) entries: the pictures it holds are
// compressed already, so deflating them again would only cost time. Names
// are UTF-8 (flag bit 11) with folder paths kept, the archive made by Unix
// with files of mode 0644, times 1980-01-01 so that the same pictures give
// the same archive.
"use strict";

const zipMadeByUnix = (3 << 8) | 20;
const zipFileMode = 0o100644;

// entries: [{name, bytes: Uint8Array}]; the result is a Blob of the archive.
function makeZip(entries) {
  const parts = [], central = [];
  let offset = 0;
  const utf8 = new TextEncoder();
  if (entries.length > 0xffff) throw new Error("a ZIP holds at most 65535 files; save fewer at once");
  for (const entry of entries) {
    const name = utf8.encode(entry.name);
    const crc = zvCrc32(entry.bytes);
    const size = entry.bytes.length;
    const local = zipHeader(0x04034b50, name, crc, size, null);
    if (offset + local.length + size > 0xffffffff) throw new Error("the ZIP would pass 4 GiB; save fewer pictures at once");
    parts.push(local, entry.bytes);
    central.push(zipHeader(0x02014b50, name, crc, size, offset));
    offset += local.length + size;
  }
  const centralSize = central.reduce((n, c) => n + c.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end.buffer], { type: "application/zip" });
}

// A local header (offset null) or a central directory record.
function zipHeader(signature, name, crc, size, offset) {
  const central = offset !== null;
  const fixed = central ? 46 : 30;
  const view = new DataView(new ArrayBuffer(fixed + name.length));
  let at = 0;
  const u16 = (v) => { view.setUint16(at, v, true); at += 2; };
  const u32 = (v) => { view.setUint32(at, v, true); at += 4; };
  u32(signature);
  if (central) u16(zipMadeByUnix);
  u16(20); u16(0x0800); u16(0); u16(0); u16(0x21);
  u32(crc); u32(size); u32(size); u16(name.length); u16(0);
  if (central) { u16(0); u16(0); u16(0); u32(zipFileMode * 0x10000); u32(offset); }
  new Uint8Array(view.buffer).set(name, fixed);
  return new Uint8Array(view.buffer);
}

// The archive's names for pictures saved with extension `ext`: each file's
// path with its extension replaced, folders kept ("disk1/title.png"); names
// that would meet (two ".mag" files of one name in one folder, or "x.mag"
// and "x.p2") keep their source extension ("x.mag.png"), and a name still
// taken gets a number ("x (2).png"). Compared without case, as the folders
// people unpack into often are.
function zipNames(paths, ext) {
  const clean = paths.map((p) => p.split(/[\\/]/).filter((part) => part && part !== "." && part !== "..").join("/") || "picture");
  const plain = clean.map((p) => p.replace(/\.[^./]*$/, "") + "." + ext);
  const count = new Map();
  for (const p of plain) count.set(p.toLowerCase(), (count.get(p.toLowerCase()) || 0) + 1);
  const wanted = plain.map((p, i) => (count.get(p.toLowerCase()) > 1 ? clean[i] + "." + ext : p));
  const used = new Set();
  return wanted.map((p) => {
    let name = p;
    for (let n = 2; used.has(name.toLowerCase()); n++) name = p.replace(/\.[^./]*$/, ` (${n})$&`);
    used.add(name.toLowerCase());
    return name;
  });
}

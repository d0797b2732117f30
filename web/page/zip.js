// A ZIP archive of stored (uncompressed) entries: the pictures it holds are
// compressed already, so deflating them again would only cost time.
"use strict";

const zipCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function zipCrc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = zipCrcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// entries: [{name, bytes: Uint8Array}]; the result is a Blob of the archive.
function makeZip(entries) {
  const parts = [], central = [];
  let offset = 0;
  const utf8 = new TextEncoder();
  for (const entry of entries) {
    const name = utf8.encode(entry.name);
    const crc = zipCrc32(entry.bytes);
    const size = entry.bytes.length;
    const local = zipHeader(0x04034b50, name, crc, size, null);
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

// A local header (offset null) or a central directory record; names are
// UTF-8 (flag bit 11), times 1980-01-01 so that the archive is reproducible.
function zipHeader(signature, name, crc, size, offset) {
  const central = offset !== null;
  const fixed = central ? 46 : 30;
  const view = new DataView(new ArrayBuffer(fixed + name.length));
  let at = 0;
  const u16 = (v) => { view.setUint16(at, v, true); at += 2; };
  const u32 = (v) => { view.setUint32(at, v, true); at += 4; };
  u32(signature);
  if (central) u16(20);
  u16(20); u16(0x0800); u16(0); u16(0); u16(0x21);
  u32(crc); u32(size); u32(size); u16(name.length); u16(0);
  if (central) { u16(0); u16(0); u16(0); u32(0); u32(offset); }
  new Uint8Array(view.buffer).set(name, fixed);
  return new Uint8Array(view.buffer);
}

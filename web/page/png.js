// PNG files as zvconv writes them: a palette picture as a palette PNG of its
// own bit depth with its whole palette, direct colour as 8-bit RGB, and the
// texts Author, Title and Comment in that order, tEXt when plain ASCII and
// iTXt (UTF-8) otherwise, RGB rows filtered as libpng filters them. The
// pixel data is deflated by the browser (zlib's default level; libpng's
// strategy for filtered rows is not to be had there, so RGB files differ
// from zvconv's in their compressed bytes, not in their pixels).
"use strict";

const zvPngTextKeys = ["Author", "Title", "Comment"];
const zvIdatSize = 8192; // the pixel data in chunks of this size, as libpng writes it

function zvPngChunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, zvCrc32(out.subarray(4, 8 + data.length)));
  return out;
}

function zvPngHeader(width, height, depth, colourType) {
  const data = new Uint8Array(13);
  const view = new DataView(data.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  data[8] = depth;
  data[9] = colourType;
  return data; // compression, filter and interlace 0
}

function zvPngText(key, value) {
  const utf8 = new TextEncoder();
  const ascii = /^[\x00-\x7f]*$/.test(value);
  const head = ascii ? [...utf8.encode(key), 0] : [...utf8.encode(key), 0, 0, 0, 0, 0];
  const body = utf8.encode(value);
  const data = new Uint8Array(head.length + body.length);
  data.set(head);
  data.set(body, head.length);
  return zvPngChunk(ascii ? "tEXt" : "iTXt", data);
}

// Each pixel's palette index: the first entry of its colour; null when a
// pixel has a colour the palette lacks.
function zvPaletteIndices(picture) {
  const first = new Map();
  picture.palette.forEach(([r, g, b], i) => { const key = (r << 16) | (g << 8) | b; if (!first.has(key)) first.set(key, i); });
  const { rgba } = picture, count = picture.width * picture.height;
  const indices = new Uint8Array(count);
  for (let i = 0, at = 0; i < count; i++, at += 4) {
    const index = first.get((rgba[at] << 16) | (rgba[at + 1] << 8) | rgba[at + 2]);
    if (index === undefined) return null;
    indices[i] = index;
  }
  return indices;
}

// The filter of an RGB row as libpng chooses it: each of None, Sub, Up,
// Average and Paeth tried, the one whose bytes, read as signed, have the
// smallest sum of magnitudes kept (the first of equals). A picture one row
// high has no row above to use, one pixel wide none to the left.
function zvFilterRow(row, above, bpp, out, width, height) {
  const n = row.length;
  const allowed = [true, width > 1, height > 1, width > 1 && height > 1, width > 1 && height > 1];
  const trial = zvFilterRow.trial && zvFilterRow.trial.length === n ? zvFilterRow.trial : (zvFilterRow.trial = new Uint8Array(n));
  let bestSum = Infinity;
  for (let f = 0; f < 5; f++) {
    if (!allowed[f]) continue;
    let sum = 0;
    for (let i = 0; i < n; i++) {
      const left = i >= bpp ? row[i - bpp] : 0, up = above[i];
      let predicted = 0;
      if (f === 1) predicted = left;
      else if (f === 2) predicted = up;
      else if (f === 3) predicted = (left + up) >> 1;
      else if (f === 4) {
        const corner = i >= bpp ? above[i - bpp] : 0;
        const pa = Math.abs(up - corner), pb = Math.abs(left - corner), pc = Math.abs(left + up - 2 * corner);
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      const v = (row[i] - predicted) & 0xff;
      trial[i] = v;
      sum += v < 128 ? v : 256 - v;
    }
    if (sum < bestSum) {
      bestSum = sum;
      out[0] = f;
      out.set(trial, 1);
    }
  }
}

// Rows with their filter bytes: palette indices packed at `depth` bits
// unfiltered (as libpng writes palette pictures), or filtered RGB.
function zvPngRows(picture, indices, depth) {
  const { width, height, rgba } = picture;
  const rowBytes = indices ? Math.ceil((width * depth) / 8) : width * 3;
  const out = new Uint8Array((rowBytes + 1) * height);
  let above = new Uint8Array(rowBytes), row = new Uint8Array(rowBytes);
  for (let y = 0; y < height; y++) {
    const at = y * (rowBytes + 1);
    if (indices) {
      for (let x = 0; x < width; x++) {
        const bit = x * depth;
        out[at + 1 + (bit >> 3)] |= indices[y * width + x] << (8 - depth - (bit & 7));
      }
      continue;
    }
    for (let x = 0, from = y * width * 4; x < width; x++, from += 4) {
      row[x * 3] = rgba[from];
      row[x * 3 + 1] = rgba[from + 1];
      row[x * 3 + 2] = rgba[from + 2];
    }
    zvFilterRow(row, above, 3, out.subarray(at, at + rowBytes + 1), width, height);
    [above, row] = [row, above];
  }
  return out;
}

async function zvDeflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// picture: {width, height, rgba, palette, bitCount, texts}; a Uint8Array.
async function zvEncodePng(picture) {
  const palette = picture.palette && picture.bitCount <= 8 ? picture.palette : null;
  const indices = palette && zvPaletteIndices(picture);
  const depth = indices ? picture.bitCount : 8;
  const chunks = [zvPngChunk("IHDR", zvPngHeader(picture.width, picture.height, depth, indices ? 3 : 2))];
  if (indices) {
    const plte = new Uint8Array(3 << depth); // every entry of the bit depth, unused ones black
    palette.forEach((c, i) => plte.set(c, i * 3));
    chunks.push(zvPngChunk("PLTE", plte));
  }
  for (const key of zvPngTextKeys) {
    const text = (picture.texts || []).find((t) => t.key === key);
    if (text) chunks.push(zvPngText(key, text.value));
  }
  const data = await zvDeflate(zvPngRows(picture, indices, depth));
  for (let at = 0; at < data.length || at === 0; at += zvIdatSize) chunks.push(zvPngChunk("IDAT", data.subarray(at, at + zvIdatSize)));
  chunks.push(zvPngChunk("IEND", new Uint8Array(0)));
  const signature = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
  return new Uint8Array(await new Blob([signature, ...chunks]).arrayBuffer());
}

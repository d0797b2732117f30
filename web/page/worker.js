// The page's worker: it decodes and encodes pictures off the page's thread,
// in its own module memory, which the page gets back by ending the worker.
// Messages in: {id, op: "decode", bytes, salvage, inner} and {id, op:
// "encode", format, picture, name, dither}; out: {ready, formats, limits}
// once, then {id, ok, result | error, notPicture, memory} for each. The
// bytes of an archive or disk image give {container: {members: [{name,
// picture | error}], notes, skipped}}, only the member inner names when
// given.
"use strict";

let zarvel = null;

// PNG and JPEG through the browser, as RGBA without colour management.
async function zvDecodeWithBrowser(bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: "none", premultiplyAlpha: "none" });
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext("2d");
  context.drawImage(bitmap, 0, 0);
  const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const format = bytes[0] === 0x89 ? "PNG" : "JPEG";
  return { format, width: bitmap.width, height: bitmap.height, bitCount: 24, palette: null, rgba, texts: [], notes: [] };
}

// The display aspect the decoder applied (PIC's pixel aspect, MAG's 200-line
// pictures), to undo on request, as {x, y} scales; null when it applied none.
function zvStoredScale(picture) {
  const { width, height, storedWidth, storedHeight } = picture;
  if (!storedWidth || !storedHeight || (storedWidth === width && storedHeight === height)) return null;
  return { x: storedWidth / width, y: storedHeight / height };
}

async function zvDecodePicture(data, salvage) {
  let picture;
  try {
    picture = zarvel.decode(data, { salvage, view: true });
  } catch (error) {
    if (!error.notPicture) throw error;
    try {
      return await zvDecodeWithBrowser(data);
    } catch (ignored) {
      throw error; // the reason zarvel gave
    }
  }
  picture.rgba = picture.rgba.slice(); // out of the module's memory, to hand over
  picture.storedScale = zvStoredScale(picture);
  return picture;
}

// A container first, as the native walk takes it, then a picture.
async function zvDecode({ bytes, salvage, inner }) {
  const data = new Uint8Array(bytes);
  const one = (member) => zvDecodePicture(member, salvage);
  const container = await zvContainerPictures(data, inner || null, one);
  if (container) return { container };
  if (inner) throw new Error("not an archive or disk image");
  return one(data);
}

function zvBuffersOf(result) {
  if (!result.container) return [(result.rgba || result).buffer];
  return result.container.members.filter((m) => m.picture).map((m) => m.picture.rgba.buffer);
}

function zvColourCount(rgba, most) {
  const seen = new Set();
  for (let at = 0; at < rgba.length && seen.size <= most; at += 4) seen.add((rgba[at] << 16) | (rgba[at + 1] << 8) | rgba[at + 2]);
  return seen.size;
}

// A picture of more than 256 colours in at most 256 (Wu's quantiser), with
// Floyd-Steinberg dithering or the nearest colour.
function zvReduce(picture, dither) {
  const points = imageQ.utils.PointContainer.fromUint8Array(picture.rgba, picture.width, picture.height);
  const distance = "euclidean";
  const palette = imageQ.buildPaletteSync([points], { colors: 256, paletteQuantization: "wuquant", colorDistanceFormula: distance });
  const reduced = imageQ.applyPaletteSync(points, palette, { imageQuantization: dither ? "floyd-steinberg" : "nearest", colorDistanceFormula: distance });
  const rgba = reduced.toUint8Array();
  for (let at = 3; at < rgba.length; at += 4) rgba[at] = 255;
  return { ...picture, rgba };
}

async function zvEncode({ format, picture, name, dither }) {
  if (format === "PNG") return zvEncodePng(picture);
  let source = picture;
  if (format === "MAG" && zvColourCount(picture.rgba, 256) > 256) source = zvReduce(picture, dither);
  return zarvel.encode(source, format, { texts: picture.texts, name });
}

async function zvHandle(message) {
  const work = message.op === "decode" ? zvDecode : zvEncode;
  try {
    const result = await work(message);
    self.postMessage({ id: message.id, ok: true, result, memory: zarvel.memoryBytes() }, zvBuffersOf(result));
  } catch (error) {
    self.postMessage({ id: message.id, ok: false, error: error.message, notPicture: !!error.notPicture,
      tooLarge: error.tooLarge || null, memory: zarvel.memoryBytes() });
  }
}

const zvQueue = [];
let zvWorking = false;
async function zvNext() {
  if (zvWorking || !zarvel) return;
  zvWorking = true;
  while (zvQueue.length) await zvHandle(zvQueue.shift());
  zvWorking = false;
}

self.onmessage = (event) => {
  zvQueue.push(event.data);
  zvNext();
};

createZarvel().then((module) => {
  zarvel = module;
  self.postMessage({ ready: true, formats: zarvel.formats(), limits: zarvel.limits() });
  zvNext();
}).catch((error) => self.postMessage({ ready: false, error: error.message }));

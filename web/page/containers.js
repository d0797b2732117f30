// Pictures inside archives and disk images, for the worker: ZIP archives
// read by the vendored fflate (the central directory listed, only the
// members read inflated), disk images and their FAT and Human68k file
// systems by the module. Members are named by their safe relative paths;
// containers nest to the module's bound, and no member larger than the
// module's member limit is inflated or read.
"use strict";

function zvIsZip(b) {
  return b.length >= 22 && b[0] === 0x50 && b[1] === 0x4b && ((b[2] === 3 && b[3] === 4) || (b[2] === 5 && b[3] === 6));
}

// fflate gives a name without the UTF-8 flag as Latin-1 characters, one a
// byte: those bytes go back to the module, which reads them as UTF-8 or
// Shift-JIS; a name it decoded as UTF-8 goes as UTF-8.
function zvRawName(name) {
  if ([...name].every((c) => c.charCodeAt(0) < 256)) return Uint8Array.from(name, (c) => c.charCodeAt(0));
  return new TextEncoder().encode(name);
}

function zvZipContainer(data, notes) {
  const listed = [];
  try {
    fflate.unzipSync(data, { filter: (f) => { listed.push(f); return false; } });
  } catch (error) {
    notes.push(`the archive's directory cannot be read (${error.message})`);
  }
  const limit = zarvel.limits().memberBytes;
  const members = listed.map((f, index) => {
    const named = zarvel.memberName(zvRawName(f.name));
    notes.push(...named.notes);
    const read = () => {
      if (f.originalSize > limit) throw new Error(`declares ${f.originalSize} bytes, above the limit of ${limit} for a member`);
      let at = 0, chosen = null;
      const files = fflate.unzipSync(data, { filter: (g) => { const take = at++ === index; if (take) chosen = g.name; return take; } });
      return { bytes: files[chosen], notes: [] };
    };
    return { name: named.name, directory: f.name.endsWith("/") || !named.name, read };
  });
  return { members, close: () => {} };
}

function zvDiskContainer(data, notes) {
  const image = zarvel.openDiskImage(data);
  if (!image) return null;
  notes.push(...image.notes);
  const members = image.members.map((m) => ({ name: m.name, directory: m.directory, read: () => zarvel.readMember(m.path) }));
  return { members, close: () => zarvel.closeDiskImage(image.file) };
}

// {members: [{name, directory, read() -> {bytes, notes}}], close()}, or
// null when the bytes are no container.
function zvOpenContainer(data, notes) {
  return zvIsZip(data) ? zvZipContainer(data, notes) : zvDiskContainer(data, notes);
}

// Every picture inside a container, depth first in its order, into out:
// {members: [{name, picture | error}], notes, skipped}. want, when given,
// is the one inner path to read. decode(bytes) returns a picture or throws
// (notPicture for bytes of no picture format).
async function zvWalkContainer(container, prefix, depth, want, decode, out) {
  try {
    for (const m of container.members) {
      const name = prefix + m.name;
      if (m.directory || (want && want !== name && !want.startsWith(name + "/"))) continue;
      let member;
      try {
        member = m.read();
      } catch (error) {
        out.members.push({ name, error: error.message });
        continue;
      }
      out.notes.push(...member.notes.map((n) => `${name}: ${n}`));
      await zvWalkMember(member.bytes, name, depth, want, decode, out);
    }
  } finally {
    container.close();
  }
}

// A member that is a container is taken as one, as the native walk takes
// it, even when a format would also take it.
async function zvWalkMember(bytes, name, depth, want, decode, out) {
  const notes = [];
  const inner = zvOpenContainer(bytes, notes);
  if (!inner) {
    try {
      out.members.push({ name, picture: await decode(bytes) });
    } catch (error) {
      if (error.notPicture) out.skipped++;
      else out.members.push({ name, error: error.message, tooLarge: error.tooLarge || null });
    }
    return;
  }
  const bound = zarvel.limits().containerDepth;
  if (depth >= bound) {
    inner.close();
    out.notes.push(`${name}: containers nest deeper than ${bound}`);
    return;
  }
  out.notes.push(...notes.map((n) => `${name}: ${n}`));
  await zvWalkContainer(inner, name + "/", depth + 1, want, decode, out);
}

// The pictures of a container's bytes, or null when they are no container.
async function zvContainerPictures(data, want, decode) {
  const out = { members: [], notes: [], skipped: 0 };
  const container = zvOpenContainer(data, out.notes);
  if (!container) return null;
  await zvWalkContainer(container, "", 1, want, decode, out);
  return out;
}

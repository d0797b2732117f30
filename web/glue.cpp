// The WebAssembly program's C interface, which zarvel.js wraps: the built-in
// formats, decoding a file's bytes into RGBA and encoding RGBA into a file,
// all through the picture library. Results are records the script reads
// through the accessors and frees.
#include <zarvel/picture.h>

#include "hosttext/hosttext.h"
#include "../platform/container.h"

#include <zarvel/members.h>
#include <zarvel/mmio.h>

#include <emscripten/emscripten.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct WebResult {
    std::string json;            // what the call tells besides the bytes
    zarvel::BitmapBytes rgba;    // decoded pixels, filled in place
    std::vector<uint8_t> file;   // an encoded file
    std::string error;           // empty on success
    const uint8_t* bytes() const { return rgba.empty() ? file.data() : rgba.data(); }
    size_t size() const { return rgba.empty() ? file.size() : rgba.size(); }
};

std::string quoted(const std::string& text) { return zvhost::jsonString(text); }

using zvhost::hexOf;

std::string formatsJson()
{
    std::string json = "[";
    for (const zarvel::Format& f : zarvel::formats()) {
        if (json.size() > 1) json += ",";
        std::string extensions;
        for (const std::string& e : f.extensions) extensions += (extensions.empty() ? "" : ",") + quoted(e);
        json += "{\"name\":" + quoted(f.label) + ",\"title\":" + quoted(f.name) + ",\"extensions\":[" + extensions +
                "],\"reads\":" + (f.canRead ? "true" : "false") + ",\"writes\":" + (f.canWrite ? "true" : "false") + "}";
    }
    return json + "]";
}

// Texts as their bytes (hex) and code page: the script decodes them with the
// browser's own decoders, Shift-JIS included.
std::string textsJson(const std::vector<zarvel::Text>& texts)
{
    std::string json = "[";
    for (const zarvel::Text& t : texts) {
        if (json.size() > 1) json += ",";
        json += "{\"key\":" + quoted(t.key) + ",\"hex\":\"" + hexOf(t.value) +
                "\",\"codePage\":" + std::to_string(t.codePage) + "}";
    }
    return json + "]";
}

// What the page may hold for one picture: the decoded bitmap and its RGBA
// copy. The module's memory (ZV_PAGE_MEMORY_BYTES, its maximum) leaves room
// beside them for the file, the decoder's work and the page's other buffers.
constexpr uint64_t kPictureBytes = ZV_PAGE_PICTURE_BYTES;
constexpr uint64_t kMiB = 1 << 20;

uint64_t rgbaBytes(uint64_t width, uint64_t height) { return width * height * 4; }

// Refused from the header, before anything of the picture's size is
// allocated, naming what it needs and the page's limit.
void checkPageLimit(const zarvel::Info& info, std::string& json)
{
    uint64_t needs = info.bitmapBytes + rgbaBytes(info.width, info.height);
    if (needs <= kPictureBytes) return;
    const std::string w = std::to_string(info.width), h = std::to_string(info.height);
    const std::string needsMiB = std::to_string((needs + kMiB - 1) / kMiB), limitMiB = std::to_string(kPictureBytes / kMiB);
    json = "{\"tooLarge\":{\"width\":" + w + ",\"height\":" + h + ",\"needs\":" + needsMiB + ",\"limit\":" + limitMiB + "}}";
    throw zarvel::Error(w + " x " + h + " needs " + needsMiB + " MiB in the page (the picture and its RGBA), above the page's limit of " +
                        limitMiB + " MiB");
}

std::string limitsJson()
{
    return "{\"pictureBytes\":" + std::to_string(kPictureBytes) + ",\"memoryBytes\":" + std::to_string(uint64_t(ZV_PAGE_MEMORY_BYTES)) +
           ",\"memberBytes\":" + std::to_string(zvbox::memberLimit()) + ",\"containerDepth\":" + std::to_string(zvbox::kMaxDepth) + "}";
}

std::string stringsJson(const std::vector<std::string>& items)
{
    std::string json = "[";
    for (const std::string& s : items) json += (json.size() > 1 ? "," : "") + quoted(s);
    return json + "]";
}

// A disk image's bytes as a file of the module's memory file system, which
// the container storage systems read by its compound names.
std::string storeContainer(const uint8_t* data, size_t size)
{
    static unsigned next = 0;
    const std::string path = "/zv-container-" + std::to_string(++next);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool written = f && std::fwrite(data, 1, size, f) == size;
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
        std::remove(path.c_str());
        throw zarvel::Error("not enough memory in the page for this container");
    }
    return path;
}

// The members of a disk image (its file systems' files), or notContainer.
// The image stays stored for zv_member until zv_container_close.
void listInto(WebResult& r, const uint8_t* data, size_t size)
{
    const std::string path = storeContainer(data, size);
    zarvel::Listing listing;
    try {
        listing = zarvel::listMembers(path);
    } catch (const zarvel::Error&) {
        std::remove(path.c_str());
        r.json = "{\"notContainer\":true}";
        throw;
    }
    std::string members = "[";
    for (const zarvel::Member& m : listing.members) {
        members += (members.size() > 1 ? "," : "");
        members += "{\"name\":" + quoted(m.name) + ",\"path\":" + quoted(m.path) + ",\"size\":" + std::to_string(m.size) +
                   ",\"directory\":" + (m.directory ? "true" : "false") + "}";
    }
    r.json = "{\"file\":" + quoted(path) + ",\"members\":" + members + "],\"notes\":" + stringsJson(listing.notes) + "}";
}

// A member's bytes by its compound name, bounded by the member limit the
// storage system keeps; the notes its reading gave.
void memberInto(WebResult& r, const char* path)
{
    MMIOINFO info{};
    HMMIO h = mmioOpen(const_cast<char*>(path), &info, MMIO_READ | MMIO_NOIDENTIFY);
    const std::string notes = stringsJson(zarvel::memberNotes());
    r.json = "{\"notes\":" + notes + "}";
    if (!h) throw zarvel::Error("the member cannot be read");
    std::vector<uint8_t> chunk(1 << 16);
    for (LONG n; (n = mmioRead(h, chunk.data(), LONG(chunk.size()))) > 0;)
        r.file.insert(r.file.end(), chunk.begin(), chunk.begin() + n);
    mmioClose(h, 0);
}

// A name a container gave as its bytes (Shift-JIS or UTF-8), as a safe
// relative UTF-8 path, with a note when more than its encoding changed.
void nameInto(WebResult& r, const uint8_t* raw, size_t size)
{
    zvbox::Notes notes;
    const std::string name = zvbox::memberPath(std::string(reinterpret_cast<const char*>(raw), size), false, notes);
    r.json = "{\"name\":" + quoted(name) + ",\"notes\":" + stringsJson(notes) + "}";
}

// The palette; null for direct colour.
std::string paletteJson(const std::vector<zarvel::Colour>& palette)
{
    if (palette.empty()) return "null";
    std::string json = "[";
    for (const zarvel::Colour& c : palette) {
        if (json.size() > 1) json += ",";
        json += "[" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "]";
    }
    return json + "]";
}

// The picture decoded straight into RGBA rows the script copies out once,
// or views in place until its next call.
void decodeInto(WebResult& r, const uint8_t* data, size_t size, bool salvage)
{
    zarvel::ReadOptions options; // the page's limit checked here, by what the page holds
    options.salvage = salvage;
    options.layout = zarvel::Layout::Mmio;
    const zarvel::Bytes bytes{data, size};
    if (!zarvel::identify(bytes)) {
        r.json = "{\"notPicture\":true}";
        throw zarvel::Error(zarvel::unidentifiedReason(bytes));
    }
    zarvel::Reader reader = zarvel::Reader::open(bytes, options);
    const zarvel::Info& info = reader.info();
    checkPageLimit(info, r.json);
    zarvel::Picture pic = reader.read(); // the bitmap as READ delivers it, then its RGBA
    r.rgba.resize(rgbaBytes(info.width, info.height));
    zarvel::convertInto(pic, zarvel::Layout::Rgba, r.rgba.data(), size_t(info.width) * 4);
    r.json = "{\"format\":" + quoted(zarvel::labelOf(pic.info.format)) + ",\"width\":" + std::to_string(pic.info.width) +
             ",\"height\":" + std::to_string(pic.info.height) + ",\"bitCount\":" + std::to_string(pic.info.bitCount) +
             ",\"storedWidth\":" + std::to_string(pic.info.storedWidth) +
             ",\"storedHeight\":" + std::to_string(pic.info.storedHeight) +
             ",\"palette\":" + paletteJson(pic.info.palette) + ",\"texts\":" + textsJson(pic.info.texts) + "}";
}

template <typename Work>
WebResult* run(Work work)
{
    auto* r = new WebResult;
    try {
        work(*r);
    } catch (const zarvel::Error& e) {
        r->error = e.what();
    } catch (const std::bad_alloc&) {
        r->error = "not enough memory in the page for this picture";
    } catch (...) {
        r->error = "the page failed unexpectedly while working on this picture";
    }
    return r;
}

// What encode is asked besides the pixels: (kind, key, value) triples of
// NUL-terminated strings up to an empty kind. Kinds: "text" (a text in
// Shift-JIS), "set" ("PIC2.CompressionFormat", "1"), "colours" ("", "16"),
// "name" ("", the UTF-8 file name a format may record).
struct EncodeRequest {
    std::vector<zarvel::Text> texts;
    std::string name;
    zarvel::Options options;
    unsigned colours = 256;
};

bool sameLabel(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void addSetting(EncodeRequest& req, const std::string& label, const std::string& key, const std::string& value)
{
    size_t dot = key.find('.');
    if (dot == std::string::npos || !sameLabel(key.substr(0, dot), label))
        throw zarvel::Error("the setting " + key + " is not one of " + label + "'s (FORMAT.KEY)");
    req.options[key.substr(dot + 1)] = value;
}

unsigned colourCount(const std::string& value)
{
    unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
    if (n < 2 || n > 256) throw zarvel::Error("colours must be 2 to 256, not " + value);
    return static_cast<unsigned>(n);
}

EncodeRequest parseRequest(const char* p, size_t n, const std::string& label)
{
    EncodeRequest req;
    std::vector<std::string> items;
    for (size_t at = 0; at < n;) {
        size_t end = std::string_view(p + at, n - at).find('\0');
        if (end == std::string_view::npos) throw zarvel::Error("unterminated encode request");
        items.emplace_back(p + at, end);
        at += end + 1;
    }
    for (size_t i = 0; i + 2 < items.size() && !items[i].empty(); i += 3) {
        const std::string &kind = items[i], &key = items[i + 1], &value = items[i + 2];
        if (kind == "text") req.texts.push_back({key, value, ZVTEXT_CP_SJIS});
        else if (kind == "set") addSetting(req, label, key, value);
        else if (kind == "colours") req.colours = colourCount(value);
        else if (kind == "name") req.name = value;
        else throw zarvel::Error("unknown encode request " + kind);
    }
    return req;
}

// A 24-bit picture of the RGBA pixels (alpha dropped).
zarvel::Picture directColour(FOURCC fcc, uint32_t w, uint32_t h, const uint8_t* rgba)
{
    zarvel::Picture pic;
    pic.info.format = fcc;
    pic.info.width = w;
    pic.info.height = h;
    pic.info.bitCount = 24;
    pic.layout = zarvel::Layout::Rgb;
    size_t count = size_t(w) * h;
    pic.pixels.resize(count * 3);
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c) pic.pixels[i * 3 + c] = rgba[i * 4 + c];
    return pic;
}

void encodeInto(WebResult& r, const char* format, uint32_t w, uint32_t h, const uint8_t* rgba, const char* request,
                size_t requestSize)
{
    FOURCC fcc = zarvel::formatByName(format);
    if (!fcc) throw zarvel::Error(std::string("no built-in format ") + format);
    if (w == 0 || h == 0 || rgbaBytes(w, h) > kPictureBytes) throw zarvel::Error("picture size out of range");
    EncodeRequest req = parseRequest(request, requestSize, zarvel::labelOf(fcc));
    // This build has no colour reduction: a palette-only writer gets the
    // picture's own colours, when they are few enough.
    zarvel::FitOptions fit;
    fit.reduce.colours = req.colours;
    zarvel::Picture pic = zarvel::fit(fcc, directColour(fcc, w, h, rgba), fit);
    pic.info.texts = req.texts;
    r.file = zarvel::writeNamed(req.name, fcc, pic, req.options);
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE WebResult* zv_formats()
{
    return run([](WebResult& r) { r.json = formatsJson(); });
}

EMSCRIPTEN_KEEPALIVE WebResult* zv_limits()
{
    return run([](WebResult& r) { r.json = limitsJson(); });
}

// salvage: keep what a damaged file yields, with a note saying what was lost.
EMSCRIPTEN_KEEPALIVE WebResult* zv_decode(const uint8_t* data, size_t size, int salvage)
{
    return run([=](WebResult& r) { decodeInto(r, data, size, salvage != 0); });
}

EMSCRIPTEN_KEEPALIVE WebResult* zv_container(const uint8_t* data, size_t size)
{
    return run([=](WebResult& r) { listInto(r, data, size); });
}

EMSCRIPTEN_KEEPALIVE void zv_container_close(const char* file) { std::remove(file); }

EMSCRIPTEN_KEEPALIVE WebResult* zv_member(const char* path)
{
    return run([=](WebResult& r) { memberInto(r, path); });
}

EMSCRIPTEN_KEEPALIVE WebResult* zv_member_name(const uint8_t* raw, size_t size)
{
    return run([=](WebResult& r) { nameInto(r, raw, size); });
}

EMSCRIPTEN_KEEPALIVE WebResult* zv_encode(const char* format, uint32_t width, uint32_t height, const uint8_t* rgba,
                                          const char* request, size_t requestSize)
{
    return run([=](WebResult& r) { encodeInto(r, format, width, height, rgba, request, requestSize); });
}

EMSCRIPTEN_KEEPALIVE const char* zv_result_error(const WebResult* r) { return r->error.empty() ? nullptr : r->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* zv_result_json(const WebResult* r) { return r->json.c_str(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* zv_result_bytes(const WebResult* r) { return r->bytes(); }
EMSCRIPTEN_KEEPALIVE size_t zv_result_size(const WebResult* r) { return r->size(); }
EMSCRIPTEN_KEEPALIVE void zv_result_free(WebResult* r) { delete r; }

} // extern "C"

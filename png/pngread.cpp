// PNG reader: libpng decodes the whole picture straight into a bottom-up
// bitmap of 1, 4, 8 or 24 bits per pixel.
//
// Everything from decodeGuarded's setjmp down to libpng's longjmp is plain
// C-style code: no object with a destructor lives in those frames, and every
// allocation is held by the instance so that release() finds it.
#include "zvpng.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvpng {

namespace {

void readFromMmio(png_structp png, png_bytep buffer, size_t count)
{
    HMMIO file = static_cast<HMMIO>(png_get_io_ptr(png));
    if (count > static_cast<size_t>(INT32_MAX) ||
        mmioRead(file, buffer, static_cast<LONG>(count)) != static_cast<LONG>(count))
        png_error(png, "MMIO read error");
}

void* allocOrFail(png_structp png, size_t count, size_t size)
{
    void* p = std::calloc(count ? count : 1, size);
    if (!p) png_error(png, "Not enough memory");
    return p;
}

BYTE* bitmapOrFail(png_structp png, size_t size)
{
    BYTE* p = allocBitmap(size, true);
    if (!p) png_error(png, "Not enough memory");
    return p;
}

unsigned pixelDepth(png_structp png, png_infop info)
{
    return png_get_bit_depth(png, info) * png_get_channels(png, info);
}

// Alpha is composited on the file's bKGD colour, or on black without one.
void requestBackground(png_structp png, png_infop info)
{
    png_set_expand(png);
    png_color_16p fileBackground = nullptr;
    if (png_get_valid(png, info, PNG_INFO_bKGD) && png_get_bKGD(png, info, &fileBackground)) {
        png_set_background(png, fileBackground, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
        return;
    }
    png_color_16 black;
    std::memset(&black, 0, sizeof black);
    png_set_background(png, &black, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
}

void requestQuantize(png_structp png, png_infop info)
{
    png_colorp palette = nullptr;
    int count = 0;
    if (!png_get_PLTE(png, info, &palette, &count) || count <= 256) return;
    png_uint_16p histogram = nullptr;
    if (png_get_valid(png, info, PNG_INFO_hIST)) png_get_hIST(png, info, &histogram);
    png_set_quantize(png, palette, count, 256, histogram, 1);
}

void requestOutputForm(png_structp png, png_infop info)
{
    png_byte colorType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) > 8) png_set_strip_16(png);
    if (colorType & PNG_COLOR_MASK_ALPHA) requestBackground(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) requestQuantize(png, info);
    if (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && pixelDepth(png, info) > 8) {
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
    }
}

// Bits per bitmap pixel for the updated (output) form; 2 bits become 4.
unsigned outputBitCount(png_structp png, png_infop info)
{
    if (png_get_channels(png, info) != 1 && png_get_channels(png, info) != 3) png_error(png, "Unsupported format");
    png_byte colorType = png_get_color_type(png, info);
    unsigned depth = pixelDepth(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE || colorType == PNG_COLOR_TYPE_GRAY) {
        if (depth == 1 || depth == 4 || depth == 8) return depth;
        if (depth == 2) return 4;
    }
    if (colorType == PNG_COLOR_TYPE_RGB && depth == 24) return 24;
    png_error(png, "Unsupported format");
}

// Bitmap and row pointers: libpng row k (k = 0 the top) lands in bitmap row
// height - 1 - k, so the bitmap comes out bottom-up with no copy.
void allocateBitmap(IOProcContext* ctx, unsigned bitCount)
{
    png_structp png = ctx->png_ptr;
    png_uint_32 width = png_get_image_width(png, ctx->info_ptr);
    png_uint_32 height = png_get_image_height(png, ctx->info_ptr);
    // Zeroed: libpng writes no row padding.
    if (!zv::frameAllocImage(ctx, width, height, bitCount, true, &ctx->stride)) png_error(png, "Not enough memory");
    ctx->rows = static_cast<png_bytepp>(allocOrFail(png, height, sizeof(png_bytep)));
    for (png_uint_32 k = 0; k < height; ++k)
        ctx->rows[k] = ctx->image + static_cast<size_t>(height - 1 - k) * ctx->stride;
}

void fillHeader(IOProcContext* ctx, unsigned bitCount)
{
    png_structp png = ctx->png_ptr;
    png_infop info = ctx->info_ptr;
    MMIMAGEHEADER& h = ctx->header;
    ULONG colours = h.mmXDIBHeader.BMPInfoHeader2.cclrUsed; // kept as it is
    ZarvelImageHeader(&h, png_get_image_width(png, info), png_get_image_height(png, info),
                      static_cast<USHORT>(bitCount), colours, ctx->imageSize);
    BITMAPINFOHEADER2& bmp = h.mmXDIBHeader.BMPInfoHeader2;
    png_uint_32 xRes = 0, yRes = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    if (png_get_valid(png, info, PNG_INFO_pHYs) && png_get_pHYs(png, info, &xRes, &yRes, &unit) &&
        unit == PNG_RESOLUTION_METER) {
        bmp.cxResolution = xRes;
        bmp.cyResolution = yRes;
    }
}

// Each byte of four 2-bit pixels (p0 in the top bits) becomes the two 4-bit
// bytes (p0 << 4 | p1) and (p2 << 4 | p3) at the same picture position.
void widenTwoBitRows(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    ctx->widened = bitmapOrFail(png, ctx->imageSize);
    size_t rowBytes = std::min<size_t>(png_get_rowbytes(png, ctx->info_ptr), ctx->stride / 2);
    png_uint_32 height = png_get_image_height(png, ctx->info_ptr);
    for (size_t y = 0; y < height; ++y) {
        const BYTE* in = ctx->image + y * ctx->stride;
        BYTE* out = ctx->widened + y * ctx->stride;
        for (size_t i = 0; i < rowBytes; ++i) {
            BYTE b = in[i];
            out[2 * i] = static_cast<BYTE>(((b >> 6) & 3) << 4 | ((b >> 4) & 3));
            out[2 * i + 1] = static_cast<BYTE>(((b >> 2) & 3) << 4 | (b & 3));
        }
    }
    zv::freeLarge(ctx->image);
    ctx->image = ctx->widened;
    ctx->widened = nullptr;
}

// The file's palette, or for grey pictures a ramp of 2^depth levels.
void fillPalette(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    png_infop info = ctx->info_ptr;
    RGB2* colors = ctx->header.bmiColors;
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_valid(png, info, PNG_INFO_PLTE) && png_get_PLTE(png, info, &palette, &count)) {
        for (int k = 0; k < std::min(count, 256); ++k)
            colors[k] = RGB2{palette[k].blue, palette[k].green, palette[k].red, 0};
        return;
    }
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY) return;
    unsigned levels = 1u << pixelDepth(png, info);
    for (unsigned i = 0; i < levels; ++i) {
        BYTE grey = static_cast<BYTE>(i * 255 / (levels - 1));
        colors[i] = RGB2{grey, grey, grey, 0};
    }
}

// Text, profile and other metadata chunks never reach the bitmap. libpng
// would allocate a buffer of the length such a chunk claims before reading
// it (a tiny file can claim 2 GB); skipped chunks are only read through.
// tEXt and iTXt go through the unknown-chunk path instead, whose buffer is
// held to libpng's chunk memory limit (a larger chunk is skipped with a
// warning), and reach GETTEXTS from there.
void ignoreMetadataChunks(png_structp png)
{
    static const png_byte kChunks[] = "zTXt\0iCCP\0sPLT\0pCAL\0sCAL\0eXIf\0";
    static const png_byte kTextChunks[] = "tEXt\0iTXt\0";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kChunks, (sizeof kChunks - 1) / 5);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kTextChunks, (sizeof kTextChunks - 1) / 5);
}

// The NUL-terminated field at data[*at], within size; false when no NUL.
bool nulField(const png_byte* data, size_t size, size_t* at, size_t* length)
{
    const void* nul = *at < size ? std::memchr(data + *at, 0, size - *at) : nullptr;
    if (!nul) return false;
    *length = static_cast<size_t>(static_cast<const png_byte*>(nul) - (data + *at));
    *at += *length + 1;
    return true;
}

bool plainAsciiKey(const png_byte* key, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (key[i] < 0x20 || key[i] > 0x7E) return false;
    return n > 0;
}

// tEXt: keyword, NUL, Latin-1 text. iTXt: keyword, NUL, compression flag
// and method, language tag, NUL, translated keyword, NUL, UTF-8 text
// (compressed ones are left out). Keywords outside ASCII are left out too.
void addTextChunk(IOProcContext* ctx, const png_unknown_chunk& chunk)
{
    const png_byte* d = chunk.data;
    size_t size = chunk.size, at = 0, keyLength = 0, skipped = 0;
    if (!d || !nulField(d, size, &at, &keyLength) || !plainAsciiKey(d, keyLength) || keyLength > ZVTEXT_MAX_KEY) return;
    char key[ZVTEXT_MAX_KEY + 1];
    std::memcpy(key, d, keyLength);
    key[keyLength] = '\0';
    bool international = std::memcmp(chunk.name, "iTXt", 4) == 0;
    if (international) {
        if (size - at < 2 || d[at] != 0) return;
        at += 2;
        if (!nulField(d, size, &at, &skipped) || !nulField(d, size, &at, &skipped)) return;
    }
    zv::frameAddText(ctx, key, d + at, size - at, international ? ZVTEXT_CP_UTF8 : ZVTEXT_CP_LATIN1);
}

int readTextChunk(png_structp png, png_unknown_chunkp chunk)
{
    auto* ctx = static_cast<IOProcContext*>(png_get_user_chunk_ptr(png));
    if (ctx && chunk) addTextChunk(ctx, *chunk);
    return 1;
}

// A salvaged picture keeps libpng's warnings as damage notes (a checksum
// that did not match, for one): the data was used all the same.
void noteSalvageWarning(png_structp png, png_const_charp message)
{
    auto* ctx = static_cast<IOProcContext*>(png_get_error_ptr(png));
    char text[160];
    std::snprintf(text, sizeof text, "%s; the data was used as it is", message);
    zv::frameAddNote(ctx, text);
}

// Salvage uses chunks whose checksum does not match, with a warning, and
// reads the picture data in small pieces: a read cut short loses only its
// own piece, so the rows libpng makes reach close to where the file ends.
constexpr size_t kSalvageReadSize = 64;

void requestSalvage(IOProcContext* ctx)
{
    if (!zv::salvageRequested(ctx)) return;
    png_set_error_fn(ctx->png_ptr, ctx, silentError, noteSalvageWarning);
    png_set_crc_action(ctx->png_ptr, PNG_CRC_WARN_USE, PNG_CRC_WARN_USE);
    png_set_compression_buffer_size(ctx->png_ptr, kSalvageReadSize);
}

// Row by row, as png_read_image reads them, counting in the instance (it
// outlives a longjmp) how far libpng got.
void readRows(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    png_uint_32 height = png_get_image_height(png, ctx->info_ptr);
    for (ctx->pass = 0; ctx->pass < ctx->passes; ++ctx->pass)
        for (ctx->rowsRead = 0; ctx->rowsRead < height; ++ctx->rowsRead) png_read_row(png, ctx->rows[ctx->rowsRead], nullptr);
}

void finishPicture(IOProcContext* ctx)
{
    fillHeader(ctx, ctx->bitCount);
    if (pixelDepth(ctx->png_ptr, ctx->info_ptr) == 2) widenTwoBitRows(ctx);
    std::free(ctx->rows);
    ctx->rows = nullptr;
    fillPalette(ctx);
}

// Chunks up to the first IDAT, and the output form; the bitmap's bits per pixel.
unsigned readInfoSteps(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    png_infop info = ctx->info_ptr;
    png_set_read_fn(png, ctx->file, readFromMmio);
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    ignoreMetadataChunks(png);
    png_set_read_user_chunk_fn(png, ctx, readTextChunk);
    requestSalvage(ctx);
    png_read_info(png, info);
    requestOutputForm(png, info);
    ctx->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return outputBitCount(png, info);
}

void peekSteps(IOProcContext* ctx)
{
    unsigned bitCount = readInfoSteps(ctx);
    png_uint_32 width = png_get_image_width(ctx->png_ptr, ctx->info_ptr);
    png_uint_32 height = png_get_image_height(ctx->png_ptr, ctx->info_ptr);
    if (!bitmapGeometry(width, height, bitCount, &ctx->stride, &ctx->imageSize, INT32_MAX))
        png_error(ctx->png_ptr, "Image too large");
    fillHeader(ctx, bitCount);
    fillPalette(ctx);
}

void decodeSteps(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    ctx->bitCount = readInfoSteps(ctx);
    allocateBitmap(ctx, ctx->bitCount);
    readRows(ctx);
    png_read_end(png, nullptr);
    finishPicture(ctx);
}

// What was lost where libpng stopped: the rows of a sequential picture it
// had not delivered, or the passes of an interlaced one.
void noteLostRows(IOProcContext* ctx)
{
    png_uint_32 height = png_get_image_height(ctx->png_ptr, ctx->info_ptr);
    if (ctx->pass >= ctx->passes) {
        zv::frameAddNote(ctx, "the file is damaged after the picture data");
    } else if (ctx->passes == 1) {
        zv::frameNoteMissingRows(ctx, "the picture data ends early", ctx->rowsRead, height - 1);
    } else {
        zv::frameNotef(ctx, "the picture data ends in interlace pass %d of %d: rows 0-%lu incomplete", ctx->pass + 1,
                       ctx->passes, static_cast<unsigned long>(height - 1));
    }
}

// After libpng gave up with the bitmap in place: the rows it delivered stay,
// the rest keep the zeros the bitmap was made with.
bool salvageAfterError(IOProcContext* ctx)
{
    if (!zv::salvageRequested(ctx) || !ctx->image || !ctx->rows) return false;
    if (setjmp(png_jmpbuf(ctx->png_ptr))) return false;
    noteLostRows(ctx);
    finishPicture(ctx);
    return true;
}

} // namespace

bool peekPicture(IOProcContext* ctx)
{
    if (setjmp(png_jmpbuf(ctx->png_ptr))) return false;
    peekSteps(ctx);
    return true;
}

bool createReader(IOProcContext* ctx)
{
    ctx->png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, silentError, noteWarning);
    if (!ctx->png_ptr) return false;
    ctx->info_ptr = png_create_info_struct(ctx->png_ptr);
    return ctx->info_ptr != nullptr;
}

bool decodePicture(IOProcContext* ctx)
{
    if (setjmp(png_jmpbuf(ctx->png_ptr))) return salvageAfterError(ctx);
    decodeSteps(ctx);
    return true;
}

} // namespace zvpng

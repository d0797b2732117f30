// PNG writer: a 1-, 4- or 8-bit bitmap becomes a palette PNG, a 24-bit
// bitmap an RGB PNG, written by libpng from the rows of the bitmap in place.
//
// As in the reader, the frames between encodePicture's setjmp and libpng's
// longjmp hold no object with a destructor; allocations belong to the instance.
#include "zvpng.h"

#include <climits>
#include <cstdlib>

namespace zvpng {

namespace {

void writeToMmio(png_structp png, png_bytep data, size_t count)
{
    HMMIO file = static_cast<HMMIO>(png_get_io_ptr(png));
    if (count > static_cast<size_t>(INT32_MAX) ||
        mmioWrite(file, data, static_cast<LONG>(count)) != static_cast<LONG>(count))
        png_error(png, "MMIO write error");
}

void flushNothing(png_structp) {}

void* allocOrFail(png_structp png, size_t count, size_t size)
{
    void* p = std::calloc(count ? count : 1, size);
    if (!p) png_error(png, "Not enough memory");
    return p;
}

void setPalette(IOProcContext* ctx, unsigned bitCount)
{
    unsigned entries = 1u << bitCount;
    ctx->palette = static_cast<png_colorp>(allocOrFail(ctx->png_ptr, entries, sizeof(png_color)));
    for (unsigned j = 0; j < entries; ++j) {
        const RGB2& c = ctx->header.bmiColors[j];
        ctx->palette[j] = png_color{c.bRed, c.bGreen, c.bBlue};
    }
    png_set_PLTE(ctx->png_ptr, ctx->info_ptr, ctx->palette, static_cast<int>(entries));
}

void encodeSteps(IOProcContext* ctx)
{
    png_structp png = ctx->png_ptr;
    png_infop info = ctx->info_ptr;
    const BITMAPINFOHEADER2& bmp = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    bool rgb = bmp.cBitCount == 24;
    png_set_IHDR(png, info, bmp.cx, bmp.cy, rgb ? 8 : bmp.cBitCount, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!rgb) setPalette(ctx, bmp.cBitCount);
    if (ctx->textCount) png_set_text(png, info, ctx->pngTexts, ctx->textCount);
    png_write_info(png, info);
    if (rgb) png_set_bgr(png);
    ctx->rows = static_cast<png_bytepp>(allocOrFail(png, bmp.cy, sizeof(png_bytep)));
    for (ULONG k = 0; k < bmp.cy; ++k)
        ctx->rows[k] = ctx->image + static_cast<size_t>(bmp.cy - 1 - k) * ctx->stride;
    png_write_image(png, ctx->rows);
    png_write_end(png, info);
}

} // namespace

bool createWriter(IOProcContext* ctx)
{
    ctx->png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, silentError, noteWarning);
    if (!ctx->png_ptr) return false;
    ctx->info_ptr = png_create_info_struct(ctx->png_ptr);
    if (!ctx->info_ptr) return false;
    if (setjmp(png_jmpbuf(ctx->png_ptr))) return false;
    png_set_write_fn(ctx->png_ptr, ctx->file, writeToMmio, flushNothing);
    png_set_user_limits(ctx->png_ptr, kMaxDimension, kMaxDimension);
    return true;
}

bool replaceBitmap(IOProcContext* ctx, const MMIMAGEHEADER* header)
{
    zv::freeLarge(ctx->image);
    ctx->imageSize = 0;
    ctx->headerSet = 0;
    ctx->header = *header;
    const BITMAPINFOHEADER2& bmp = header->mmXDIBHeader.BMPInfoHeader2;
    // Not cleared: WRITE and CLOSE define every byte.
    if (!zv::frameAllocImage(ctx, bmp.cx, bmp.cy, bmp.cBitCount, false, &ctx->stride)) return false;
    ctx->position = 0;
    ctx->written = 0;
    ctx->headerSet = 1;
    return true;
}

// The texts given with SETTEXTS as PNG text chunks, converted to UTF-8:
// tEXt for plain ASCII, iTXt otherwise. No key is added of the library's own.
bool prepareTexts(IOProcContext* ctx)
{
    static const char* const kKeys[] = {"Author", "Title", "Comment"};
    ctx->textCount = 0;
    for (const char* key : kKeys) {
        const zv::FrameText* given = zv::frameFindText(ctx, key);
        if (!given) continue;
        size_t length = 0;
        char* utf8 = zv::frameTextToUtf8(*given, &length);
        if (!utf8) return false;
        int i = ctx->textCount++;
        ctx->textValues[i] = utf8;
        png_text& t = ctx->pngTexts[i];
        t = png_text{};
        t.key = const_cast<char*>(key);
        t.text = utf8;
        if (zv::frameTextIsAscii(*given)) {
            t.compression = PNG_TEXT_COMPRESSION_NONE;
            t.text_length = length;
        } else {
            t.compression = PNG_ITXT_COMPRESSION_NONE;
            t.itxt_length = length;
        }
    }
    return true;
}

bool encodePicture(IOProcContext* ctx)
{
    if (!prepareTexts(ctx)) return false;
    if (setjmp(png_jmpbuf(ctx->png_ptr))) return false;
    encodeSteps(ctx);
    return true;
}

} // namespace zvpng

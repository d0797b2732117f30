// ZVJPEG, writing: the destination manager that writes the inner file, the
// write options, and the bitmap's rows handed to libjpeg top row first.
#include "zvjpeg.h"

#include <jerror.h>

#include <algorithm>
#include <cstring>

namespace zvjpeg {

namespace {

struct JpegDestination {
    jpeg_destination_mgr pub;
    HMMIO file;
    JOCTET* buffer;
};

JpegDestination* destinationOf(j_compress_ptr cinfo) { return reinterpret_cast<JpegDestination*>(cinfo->dest); }

void initDestination(j_compress_ptr cinfo)
{
    JpegDestination* dest = destinationOf(cinfo);
    dest->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kIoBufferSize));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIoBufferSize;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    JpegDestination* dest = destinationOf(cinfo);
    if (mmioWrite(dest->file, dest->buffer, static_cast<LONG>(kIoBufferSize)) != static_cast<LONG>(kIoBufferSize))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kIoBufferSize;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    JpegDestination* dest = destinationOf(cinfo);
    LONG n = static_cast<LONG>(kIoBufferSize - dest->pub.free_in_buffer);
    if (n > 0 && mmioWrite(dest->file, dest->buffer, n) != n) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void installDestination(j_compress_ptr cinfo, HMMIO file)
{
    auto* dest = static_cast<JpegDestination*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpegDestination)));
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->file = file;
    dest->buffer = nullptr;
    cinfo->dest = &dest->pub;
}

} // namespace

void startWriter(IOProcContext* ctx, j_compress_ptr cinfo)
{
    jpeg_create_compress(cinfo);
    limitWorkingMemory(reinterpret_cast<j_common_ptr>(cinfo));
    installDestination(cinfo, ctx->file);
}

namespace {


// One COM marker per "Comment" given with SETTEXTS (a longer text goes in
// as many markers as it needs); none without.
void writeComments(IOProcContext* ctx, j_compress_ptr cinfo)
{
    constexpr ULONG kMaxMarkerData = 65533;
    for (ULONG i = 0; i < ctx->texts.count; ++i) {
        const zv::FrameText& t = ctx->texts.items[i];
        if (std::strcmp(t.key, "Comment") != 0) continue;
        for (ULONG done = 0; done < t.length; done += kMaxMarkerData)
            jpeg_write_marker(cinfo, JPEG_COM, t.value + done, std::min(kMaxMarkerData, t.length - done));
    }
}

// A number outside libjpeg's colour spaces gets the error libjpeg itself
// gives an unknown one, without forming an invalid enum value.
J_COLOR_SPACE colorSpaceOf(j_compress_ptr cinfo, int value)
{
    if (value < JCS_UNKNOWN || value > JCS_RGB565) ERREXIT(cinfo, JERR_BAD_J_COLORSPACE);
    return static_cast<J_COLOR_SPACE>(value);
}

// Without a settings file or options libjpeg's defaults stand: quality 75,
// YCbCr, sequential.
void applyWriteOptions(IOProcContext* ctx, j_compress_ptr cinfo)
{
    ctx->profile = ZarvelOpenProfile(JPEGApplicationKey, JPEGKeyList, JPEGNKeys);
    if (!ctx->profile && !zv::frameHasOptions(ctx)) return;
    jpeg_set_quality(cinfo, profileInt(ctx, JPEGCompressionQualityKey), TRUE);
    int space = profileInt(ctx, JPEGCompressionColorSpaceKey);
    if (space & 0xFF) jpeg_set_colorspace(cinfo, colorSpaceOf(cinfo, space));
    if (profileInt(ctx, JPEGProgressiveCompressionKey)) jpeg_simple_progression(cinfo);
    ZarvelCloseProfile(ctx->profile);
    ctx->profile = nullptr;
}

// What libjpeg is handed for a 24-bit bitmap: its rows as they are where
// libjpeg-turbo takes blue, green, red (the same file as from red, green,
// blue), else rows with red and blue exchanged in place.
J_COLOR_SPACE bitmapColorSpace()
{
#ifdef JCS_EXTENSIONS
    return JCS_EXT_BGR;
#else
    return JCS_RGB;
#endif
}

} // namespace

// SETHEADER's format step: parameters, options, bitmap. False when the
// bitmap would exceed the picture limit.
bool acceptHeader(IOProcContext* ctx, j_compress_ptr cinfo, const MMIMAGEHEADER* header)
{
    const BITMAPINFOHEADER2& b = header->mmXDIBHeader.BMPInfoHeader2;
    cinfo->image_width = b.cx;
    cinfo->image_height = b.cy;
    cinfo->input_components = 3;
    cinfo->in_color_space = b.cBitCount == 24 ? bitmapColorSpace() : JCS_RGB;
    jpeg_set_defaults(cinfo);
    applyWriteOptions(ctx, cinfo);
    // Not cleared: WRITE and CLOSE define every byte, what the application
    // never writes becomes 0.
    return zv::frameAllocImage(ctx, b.cx, b.cy, b.cBitCount, false, &ctx->stride);
}

namespace {


// Room for the pixels a palette row makes: 4-bit rows make pairs and 1-bit
// rows whole bytes of pixels, so up to 1 or 7 extra.
size_t rowBufferSize(USHORT bitCount, ULONG cx)
{
    size_t bytes = 3 * static_cast<size_t>(cx);
    if (bitCount == 4) return bytes + 3;
    if (bitCount == 1) return bytes + 21;
    return bytes;
}

void putColour(JSAMPLE*& out, const RGB2& colour)
{
    *out++ = colour.bRed;
    *out++ = colour.bGreen;
    *out++ = colour.bBlue;
}

void buildPaletteRow(const MMIMAGEHEADER& h, const BYTE* src, JSAMPLE* out)
{
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    ULONG made = 0;
    switch (b.cBitCount) {
    case 8:
        for (; made < b.cx; ++made) putColour(out, h.bmiColors[*src++]);
        break;
    case 4:
        for (; made < b.cx; made += 2, ++src) {
            putColour(out, h.bmiColors[*src >> 4]);
            putColour(out, h.bmiColors[*src & 0x0F]);
        }
        break;
    default: // 1 bit: black set bits on white, whatever the palette says
        for (; made < b.cx; made += 8, ++src)
            for (int bit = 7; bit >= 0; --bit) {
                JSAMPLE v = (*src >> bit) & 1 ? 0 : 255;
                *out++ = v;
                *out++ = v;
                *out++ = v;
            }
        break;
    }
}

} // namespace

// The whole bitmap, top row first, into the inner file.
void encodePicture(IOProcContext* ctx, j_compress_ptr cinfo)
{
    const BITMAPINFOHEADER2& b = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    JSAMPLE* rowBuffer = nullptr;
    if (b.cBitCount != 24)
        rowBuffer = static_cast<JSAMPLE*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, rowBufferSize(b.cBitCount, b.cx)));
    jpeg_start_compress(cinfo, TRUE);
    writeComments(ctx, cinfo);
    for (ULONG y = 0; y < b.cy; ++y) {
        BYTE* src = ctx->image + static_cast<size_t>(ctx->stride) * (b.cy - 1 - y);
        JSAMPROW row = rowBuffer;
        if (b.cBitCount == 24) {
            if (cinfo->in_color_space == JCS_RGB) swapRedBlue(src, b.cx);
            row = src;
        } else {
            buildPaletteRow(ctx->header, src, rowBuffer);
        }
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
}

} // namespace zvjpeg

// ZVJPEG, reading: the header up to the first scan, the read options
// (colour quantization), and the rows into a bottom-up bitmap.
#include "zvjpeg.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zvjpeg {

namespace {

constexpr ULONG kContentType = 4;

// A read option as libjpeg is given it: used, with a remark naming the key,
// the value stored and the value used when the two differ.
int optionUsed(IOProcContext* ctx, const ProfileKey& key, int stored, int used, const char* why)
{
    if (used == stored) return used;
    char text[192];
    std::snprintf(text, sizeof text, "the settings hold %s.%s = %d: %d used (%s)", JPEGApplicationKey, key.keyName,
                  stored, used, why);
    zv::frameAddRemark(ctx, text);
    return used;
}

// A flag is on for any value but 0, as libjpeg tests its flags.
bool flagOption(IOProcContext* ctx, ProfileKey& key, const char* why)
{
    int stored = profileInt(ctx, key);
    return optionUsed(ctx, key, stored, stored != 0, why) != 0;
}

// libjpeg quantizes to at most 256 colours, a colour picture to at least 8
// (two levels of each component) and a grey one to at least 2; a number
// beyond that is taken to the nearest it makes.
int colourNumber(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    constexpr int kMost = 256;
    bool grey = cinfo->out_color_space == JCS_GRAYSCALE;
    int fewest = grey ? 2 : 8;
    int stored = profileInt(ctx, JPEGQuantizeColorNumberKey);
    const char* why = stored > kMost ? "libjpeg quantizes to at most 256 colours"
                      : grey         ? "libjpeg quantizes a grey picture to at least 2 colours"
                                     : "libjpeg quantizes a colour picture to at least 8 colours";
    return optionUsed(ctx, JPEGQuantizeColorNumberKey, stored, std::clamp(stored, fewest, kMost), why);
}

// libjpeg's one-pass quantizer fails on a dithering it lacks; its two-pass
// one (and the mapping to a given palette) dithers Floyd-Steinberg for any
// value but none, and so does every read here for a value libjpeg lacks.
int ditherMode(IOProcContext* ctx)
{
    int stored = profileInt(ctx, JPEGQuantizeDitherMethodKey);
    bool known = stored >= JDITHER_NONE && stored <= JDITHER_FS;
    return optionUsed(ctx, JPEGQuantizeDitherMethodKey, stored, known ? stored : JDITHER_FS,
                      "Floyd-Steinberg, as libjpeg dithers for a method it lacks");
}

// Standard palette or libjpeg's own choice of colours, as the settings say.
void applyQuantizeOptions(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    cinfo->quantize_colors = TRUE;
    if (flagOption(ctx, JPEGQuantizeUseSysPaletteKey, "any value but 0 chooses the standard palette")) {
        cinfo->desired_number_of_colors = 256;
        cinfo->actual_number_of_colors = 256;
        cinfo->colormap =
            (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, 256, 3);
        for (int i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c) cinfo->colormap[c][i] = ZarvelStdPalette[3 * i + c];
    } else {
        cinfo->desired_number_of_colors = colourNumber(ctx, cinfo);
    }
    cinfo->two_pass_quantize = flagOption(ctx, JPEGQuantizeUseTwoPassMethodKey, "any value but 0 chooses two passes");
    storeEnum(&cinfo->dither_mode, ditherMode(ctx));
}

// Without a settings file libjpeg's defaults stand: no quantization.
void applyReadOptions(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    ctx->profile = ZarvelOpenProfile(JPEGApplicationKey, JPEGKeyList, JPEGNKeys);
    if (!ctx->profile) return;
    if (flagOption(ctx, JPEGQuantizeDecompressKey, "any value but 0 turns quantizing on"))
        applyQuantizeOptions(ctx, cinfo);
    ZarvelCloseProfile(ctx->profile);
    ctx->profile = nullptr;
}

// Stride and size of the output bitmap; false when the header cannot hold
// its size.
bool outputGeometry(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    uint64_t stride = ZarvelRowBytes(cinfo->output_width, 8 * cinfo->output_components);
    if (stride > INT32_MAX || (cinfo->output_height && stride > INT32_MAX / cinfo->output_height)) return false;
    ctx->stride = static_cast<ULONG>(stride);
    ctx->imageSize = static_cast<ULONG>(stride * cinfo->output_height);
    return true;
}

// The output bitmap from the frame, which holds it to the picture limit.
// Not cleared: readRows writes every byte, padding included.
bool allocOutputBitmap(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    return zv::frameAllocImage(ctx, cinfo->output_width, cinfo->output_height,
                               8 * static_cast<unsigned>(cinfo->output_components), false, &ctx->stride);
}

// Colours libjpeg chooses itself exist only from jpeg_start_decompress on.
void fillPalette(MMIMAGEHEADER& h, j_decompress_ptr cinfo)
{
    if (cinfo->quantize_colors) {
        if (!cinfo->colormap) return;
        bool grey = cinfo->out_color_components < 3;
        int colours = std::clamp(cinfo->actual_number_of_colors, 0, 256);
        for (int i = 0; i < colours; ++i) {
            h.bmiColors[i].bRed = cinfo->colormap[0][i];
            h.bmiColors[i].bGreen = cinfo->colormap[grey ? 0 : 1][i];
            h.bmiColors[i].bBlue = cinfo->colormap[grey ? 0 : 2][i];
        }
    } else if (cinfo->output_components == 1) {
        for (int i = 0; i < 256; ++i) {
            BYTE v = static_cast<BYTE>(i);
            h.bmiColors[i] = RGB2{v, v, v, 0};
        }
    }
}

void fillReadHeader(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    MMIMAGEHEADER& h = ctx->header;
    std::memset(&h, 0, sizeof h);
    ZarvelImageHeader(&h, cinfo->output_width, cinfo->output_height, static_cast<USHORT>(8 * cinfo->output_components),
                      0, ctx->imageSize);
    h.ulContentType = kContentType;
    fillPalette(h, cinfo);
}

} // namespace

void swapRedBlue(BYTE* row, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, row += 3) std::swap(row[0], row[2]);
}

namespace {


// libjpeg-turbo can deliver colour as blue, green, red itself: the same
// bytes as its red, green, blue with the two exchanged, without a pass of
// our own over every row. Colour reduction needs RGB.
void preferBgrOutput(j_decompress_ptr cinfo)
{
#ifdef JCS_EXTENSIONS
    if (!cinfo->quantize_colors && cinfo->out_color_space == JCS_RGB) cinfo->out_color_space = JCS_EXT_BGR;
#else
    (void)cinfo;
#endif
}

// Rows come top first and are stored bottom-up, blue first, padded with 0.
bool readRows(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    bool swap = cinfo->out_color_space == JCS_RGB && cinfo->output_components == 3;
    size_t rowBytes = static_cast<size_t>(cinfo->output_components) * cinfo->output_width;
    BYTE* row = ctx->image + static_cast<size_t>(ctx->stride) * (cinfo->output_height - 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
        if (swap) swapRedBlue(row, cinfo->output_width);
        std::memset(row + rowBytes, 0, ctx->stride - rowBytes);
        row -= ctx->stride;
    }
    return true;
}

// One "Comment" per COM marker, as stored; false when memory is short.
bool addComments(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        if (m->marker == JPEG_COM && !zv::frameAddText(ctx, "Comment", m->data, m->data_length, 0)) return false;
    return true;
}

// Up to the first scan: the frame header, the comments before it and the
// output form the read options ask for; false when the file is no picture
// this library reads.
bool readPictureHeader(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    jpeg_create_decompress(cinfo);
    limitWorkingMemory(reinterpret_cast<j_common_ptr>(cinfo));
    installSource(cinfo, ctx->file);
    jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
    if (!jpg_find_header(cinfo)) return false;
    if (!addComments(ctx, cinfo)) return false;
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    applyReadOptions(ctx, cinfo);
    preferBgrOutput(cinfo);
    jpeg_calc_output_dimensions(cinfo);
    return true;
}

} // namespace

// The header OPEN gives, without starting the decompressor (which reads
// every scan of a progressive file): no bitmap, so no limit but the header's.
bool peekPicture(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    if (!readPictureHeader(ctx, cinfo) || !outputGeometry(ctx, cinfo)) return false;
    fillReadHeader(ctx, cinfo);
    return true;
}

// The whole picture into header and image; false when the file is no
// picture this library reads (libjpeg errors unwind instead).
bool decodePicture(IOProcContext* ctx, j_decompress_ptr cinfo)
{
    if (!readPictureHeader(ctx, cinfo)) return false;
    // Before libjpeg allocates whole-image buffers: a picture beyond the
    // limit goes no further.
    if (!allocOutputBitmap(ctx, cinfo)) return false;
    ULONG allocated = ctx->imageSize;
    jpeg_start_decompress(cinfo);
    if (!outputGeometry(ctx, cinfo) || ctx->imageSize != allocated) return false;
    fillReadHeader(ctx, cinfo);
    return readRows(ctx, cinfo);
}

} // namespace zvjpeg

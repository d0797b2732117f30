// ZVJPEG: the IOProc for JPEG files ("JPEG"). Message handling over the
// frame's building blocks; coding is libjpeg's, reached through an error
// manager that longjmps back into the handler, a source manager reading the
// inner file and a destination manager writing it.
//
// libjpeg leaves by longjmp: every function between a recovery point
// (underRecovery) and libjpeg's error_exit holds only trivially destructible
// locals.
#include "zvjpeg.h"
#include "zv_format.h"

#include <zarvel/zvrt.h>

#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvjpeg {

namespace {

constexpr FOURCC kFourCC = ZV_FORMAT_FOURCC;
// The largest picture the descriptor states is libjpeg's.
static_assert(ZV_FORMAT_MAX_WIDTH == JPEG_MAX_DIMENSION && ZV_FORMAT_MAX_HEIGHT == JPEG_MAX_DIMENSION);
constexpr size_t kIoBufferSize = 4096;
constexpr size_t kHeaderSearchBytes = 256;
constexpr ULONG kContentType = 4;
constexpr JOCTET kSoiByte = 0xD8; // second byte of the start-of-image marker

const zv::FormatOps kOps = {
    .fourcc = kFourCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(IOProcContext),
    .writeBitCounts = zv::bitCountMask(1) | zv::bitCountMask(4) | zv::bitCountMask(8) | zv::bitCountMask(24),
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = nullptr,
    .decode = nullptr,
    .writeSetup = nullptr,
    .acceptHeader = nullptr,
    .encode = nullptr,
    .release = nullptr,
    .peek = nullptr,
    .peekFlags = 0,
    .storedSize = nullptr,
};

// ---- error manager ----

// libjpeg prints its messages on the host's error stream; here its warnings
// reach the host as notes (emitMessage) and its errors as the failure.
void outputMessage(j_common_ptr) {}

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->recovery, 1);
}

// True the first time a message code is given; codes out of the table's
// range always count as new.
bool firstOfItsKind(JpegErrorManager* err, int code)
{
    if (code < 0 || static_cast<size_t>(code) >= 8 * sizeof err->warned) return true;
    unsigned char bit = static_cast<unsigned char>(1u << (code % 8));
    bool first = !(err->warned[code / 8] & bit);
    err->warned[code / 8] |= bit;
    return first;
}

// Every warning (level -1) of a reading instance becomes a damage note in
// libjpeg's words, the first of each kind only: libjpeg repeats one message
// per scan or coefficient, and the repeats are counted, not listed.
// libjpeg's own handling (counting) stays; it prints nothing.
void emitMessage(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level < 0 && err->owner) {
        if (firstOfItsKind(err, cinfo->err->msg_code)) {
            char text[JMSG_LENGTH_MAX];
            (*cinfo->err->format_message)(cinfo, text);
            zv::frameAddNote(err->owner, text);
        } else {
            zv::frameDropNote(err->owner);
        }
    }
    err->standardEmit(cinfo, level);
}

void initErrorManager(JpegErrorManager* err, IOProcContext* owner, j_common_ptr cinfo)
{
    jpeg_std_error(&err->pub);
    err->standardEmit = err->pub.emit_message;
    err->pub.emit_message = emitMessage;
    err->pub.error_exit = errorExit;
    err->pub.output_message = outputMessage;
    err->release = jpg_release;
    err->owner = owner;
    std::memset(err->warned, 0, sizeof err->warned);
    cinfo->err = &err->pub;
}

// Runs step with err's recovery point set; false when libjpeg unwound to it.
// The recovery point lives exactly as long as the step runs.
template <typename Step>
bool underRecovery(JpegErrorManager* err, Step step)
{
    if (setjmp(err->recovery)) return false;
    return step();
}

// Working memory libjpeg may take for whole-image buffers (progressive
// coefficients, two-pass quantization): the same bound as the bitmap.
void limitWorkingMemory(j_common_ptr cinfo)
{
    cinfo->mem->max_memory_to_use = static_cast<long>(zv::framePictureByteLimit());
}

// A value from the profile stored in a libjpeg enum field as the integer it
// is, without forming an enum value here; libjpeg judges it.
template <typename Enum>
void storeEnum(Enum* field, int value)
{
    static_assert(sizeof(Enum) == sizeof(int), "libjpeg enums are int-sized");
    std::memcpy(field, &value, sizeof value);
}

int profileInt(IOProcContext* ctx, ProfileKey& key)
{
    return static_cast<int>(zv::frameOptionValue(ctx, ctx->profile, &key));
}

// ---- source manager ----

struct JpegSource {
    jpeg_source_mgr pub;
    HMMIO file;
    boolean startOfFile; // no byte delivered yet: an empty read is an empty file
    JOCTET* buffer;
    size_t bytesRead;    // since init_source: offset just past the buffer's last byte
    size_t lastFill;     // bytes the last fill delivered
    boolean ended;       // the file has no more data: fills give a fake end-of-image marker
};

JpegSource* sourceOf(j_decompress_ptr cinfo) { return reinterpret_cast<JpegSource*>(cinfo->src); }

// Data an early fill left in the buffer is still served, and it was read
// from the file: only with nothing left is the next empty read an empty file.
void initSource(j_decompress_ptr cinfo)
{
    JpegSource* src = sourceOf(cinfo);
    src->startOfFile = src->pub.bytes_in_buffer == 0;
    src->bytesRead = 0;
    src->lastFill = 0;
}

// What libjpeg reads in place of data past the end: an end-of-image marker.
LONG fakeEndOfImage(JpegSource* src)
{
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    return 2;
}

// Once the file has ended, a fill reads nothing and warns no more: a marker
// that claims 64 kB past the end makes libjpeg ask again for every two bytes.
boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    JpegSource* src = sourceOf(cinfo);
    LONG got = src->ended ? 0 : mmioRead(src->file, src->buffer, static_cast<LONG>(kIoBufferSize));
    if (got < 0) ERREXIT(cinfo, JERR_FILE_READ);
    if (got == 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        if (!src->ended) WARNMS(cinfo, JWRN_JPEG_EOF);
        src->ended = TRUE;
        got = fakeEndOfImage(src);
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    src->bytesRead += static_cast<size_t>(got);
    src->lastFill = static_cast<size_t>(got);
    src->startOfFile = FALSE;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    if (count <= 0) return;
    JpegSource* src = sourceOf(cinfo);
    size_t n = static_cast<size_t>(count);
    while (n > src->pub.bytes_in_buffer) {
        n -= src->pub.bytes_in_buffer;
        (*src->pub.fill_input_buffer)(cinfo);
    }
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
}

void termSource(j_decompress_ptr) {}

void installSource(j_decompress_ptr cinfo, HMMIO file)
{
    auto* src = static_cast<JpegSource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpegSource)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kIoBufferSize));
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInputBuffer;
    src->pub.skip_input_data = skipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->file = file;
    src->startOfFile = TRUE;
    src->bytesRead = 0;
    src->lastFill = 0;
    src->ended = FALSE;
    cinfo->src = &src->pub;
}

// Moves the source to an absolute offset of the inner file: within the
// buffer when the last fill holds it, else by seeking.
void jpg_reposition(j_decompress_ptr cinfo, size_t offset)
{
    JpegSource* src = sourceOf(cinfo);
    size_t bufferStart = src->bytesRead - src->lastFill;
    if (offset >= bufferStart && offset < src->bytesRead) {
        src->pub.next_input_byte = src->buffer + (offset - bufferStart);
        src->pub.bytes_in_buffer = src->bytesRead - offset;
        return;
    }
    if (offset > INT32_MAX || mmioSeek(src->file, static_cast<LONG>(offset), SEEK_SET) != static_cast<LONG>(offset))
        ERREXIT(cinfo, JERR_FILE_READ);
    src->startOfFile = TRUE;
    src->ended = FALSE;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    src->bytesRead = 0;
    src->lastFill = 0;
}

bool readableColorSpace(J_COLOR_SPACE space)
{
    return space == JCS_GRAYSCALE || space == JCS_RGB || space == JCS_YCbCr;
}

// The start-of-image marker may follow up to 254 bytes of other data; the
// first fill starts at offset 0 of the file.
bool jpg_find_header(j_decompress_ptr cinfo)
{
    JpegSource* src = sourceOf(cinfo);
    (*src->pub.fill_input_buffer)(cinfo);
    JOCTET head[kHeaderSearchBytes];
    size_t n = std::min(kHeaderSearchBytes, src->pub.bytes_in_buffer);
    std::memcpy(head, src->pub.next_input_byte, n);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (head[i] != 0xFF || head[i + 1] != kSoiByte) continue;
        jpg_reposition(cinfo, i);
        if (jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK) return readableColorSpace(cinfo->jpeg_color_space);
    }
    return false;
}

// ---- reading ----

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

void swapRedBlue(BYTE* row, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, row += 3) std::swap(row[0], row[2]);
}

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

// ---- writing ----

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

void startWriter(IOProcContext* ctx, j_compress_ptr cinfo)
{
    jpeg_create_compress(cinfo);
    limitWorkingMemory(reinterpret_cast<j_common_ptr>(cinfo));
    installDestination(cinfo, ctx->file);
}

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

// ---- messages ----

IOProcContext* instanceOf(PMMIOINFO info)
{
    return info ? static_cast<IOProcContext*>(info->pExtraInfoStruct) : nullptr;
}

// A fresh instance over file with its zero-filled libjpeg object and error
// manager; null when memory is short.
IOProcContext* allocContext(HMMIO file, ULONG openFlags, size_t cinfoSize)
{
    auto* ctx = static_cast<IOProcContext*>(zv::newInstance(kOps));
    void* cinfo = ctx ? std::calloc(1, cinfoSize) : nullptr;
    if (!cinfo) {
        ZarvelLargeFree(ctx);
        return nullptr;
    }
    ctx->file = file;
    ctx->openFlags = openFlags;
    ctx->cinfo = static_cast<j_common_ptr>(cinfo);
    initErrorManager(&ctx->err, ctx, ctx->cinfo);
    return ctx;
}

// As allocContext, over an inner file the instance owns: closed when memory is short.
IOProcContext* newContext(PMMIOINFO info, HMMIO inner, size_t cinfoSize)
{
    IOProcContext* ctx = allocContext(inner, info->ulFlags, cinfoSize);
    if (!ctx) mmioClose(inner, 0);
    return ctx;
}

j_decompress_ptr decompressOf(IOProcContext* ctx) { return reinterpret_cast<j_decompress_ptr>(ctx->cinfo); }
j_compress_ptr compressOf(IOProcContext* ctx) { return reinterpret_cast<j_compress_ptr>(ctx->cinfo); }

MMRESULT failInstance(PMMIOINFO info, IOProcContext* ctx, MMRESULT result)
{
    jpg_release(ctx->cinfo);
    info->pExtraInfoStruct = nullptr;
    return result;
}

MMRESULT openForRead(PMMIOINFO info, HMMIO inner)
{
    IOProcContext* ctx = newContext(info, inner, sizeof(jpeg_decompress_struct));
    if (!ctx) return MMIO_ERROR;
    info->pExtraInfoStruct = ctx;
    if (!underRecovery(&ctx->err, [ctx] { return decodePicture(ctx, decompressOf(ctx)); }))
        return failInstance(info, ctx, MMIO_ERROR);
    ctx->position = 0;
    ctx->headerSet = 0;
    mmioClose(ctx->file, 0);
    ctx->file = 0;
    return MMIO_SUCCESS;
}

MMRESULT openForWrite(PMMIOINFO info, HMMIO inner)
{
    IOProcContext* ctx = newContext(info, inner, sizeof(jpeg_compress_struct));
    if (!ctx) return MMIO_ERROR;
    info->pExtraInfoStruct = ctx;
    if (!underRecovery(&ctx->err, [ctx] {
            startWriter(ctx, compressOf(ctx));
            return true;
        }))
        return failInstance(info, ctx, MMIO_ERROR);
    ctx->position = 0;
    ctx->headerSet = 0;
    return MMIO_SUCCESS;
}

int releaseForClose(PMMIOINFO info, IOProcContext* ctx, MMPARAM flags)
{
    if (flags & MMIO_FHOPEN) ctx->file = 0;
    int released = jpg_release(ctx->cinfo);
    info->pExtraInfoStruct = nullptr;
    return released;
}

MMRESULT closeWriteInstance(PMMIOINFO info, IOProcContext* ctx, MMPARAM flags)
{
    if (!ctx->headerSet) {
        releaseForClose(info, ctx, flags);
        return MMIO_ERROR;
    }
    MMRESULT result = zv::frameCompleteBitmap(ctx);
    bool encoded = underRecovery(&ctx->err, [ctx] {
        encodePicture(ctx, compressOf(ctx));
        return true;
    });
    int released = releaseForClose(info, ctx, flags);
    if (!encoded || released != 0) return MMIO_ERROR;
    return result;
}

MMRESULT closeMessage(PMMIOINFO info, MMPARAM flags)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR;
    if (zv::isWriteInstance(ctx)) return closeWriteInstance(info, ctx, flags);
    return releaseForClose(info, ctx, flags);
}

bool writesFormat(const MMIMAGEHEADER* header)
{
    const BITMAPINFOHEADER2& bmp = header->mmXDIBHeader.BMPInfoHeader2;
    return bmp.ulCompression == 0 && bmp.cPlanes == 1 && bmp.cBitCount < 32 &&
           (kOps.writeBitCounts & zv::bitCountMask(bmp.cBitCount));
}

// Format checks and acceptance run under the recovery point; a libjpeg
// error there (or a bitmap beyond the limit) ends the instance.
MMRESULT checkAndAccept(PMMIOINFO info, IOProcContext* ctx, const MMIMAGEHEADER* header, MMPARAM length)
{
    if (!writesFormat(header)) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (static_cast<LONG>(length) != static_cast<LONG>(sizeof(MMIMAGEHEADER))) {
        info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        return 0;
    }
    if (!underRecovery(&ctx->err, [ctx, header] { return acceptHeader(ctx, compressOf(ctx), header); }))
        return failInstance(info, ctx, 0);
    ctx->headerSet = 1;
    std::memcpy(&ctx->header, header, sizeof(MMIMAGEHEADER));
    ctx->position = 0;
    ctx->written = 0;
    return sizeof(MMIMAGEHEADER);
}

// A header is accepted once per open.
MMRESULT setHeaderMessage(PMMIOINFO info, MMPARAM headerPtr, MMPARAM length)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx) return MMIO_ERROR;
    if (!zv::isWriteInstance(ctx) || !ctx->file || ctx->headerSet) return 0;
    const auto* header = reinterpret_cast<const MMIMAGEHEADER*>(headerPtr);
    if (!header) {
        info->ulErrorRet = MMIOERR_INVALID_STRUCTURE;
        return 0;
    }
    if (!(info->ulTranslate & MMIO_TRANSLATEHEADER)) return 0;
    return checkAndAccept(info, ctx, header, length);
}

MMRESULT getHeaderMessage(PMMIOINFO info, MMPARAM buffer, MMPARAM length)
{
    IOProcContext* ctx = instanceOf(info);
    if (!ctx || zv::isWriteInstance(ctx)) return 0;
    return zv::frameGetHeader(ctx, info, buffer, length);
}

// Whether the bytes where jpg_find_header looks hold a start-of-image
// marker, read without a libjpeg object: most files asked are no JPEG, and
// making one costs more than the rest of a small picture's identification.
// The read position is put back.
bool mayHoldStartOfImage(HMMIO handle)
{
    BYTE head[kHeaderSearchBytes];
    LONG at = mmioSeek(handle, 0, SEEK_CUR);
    LONG got = at < 0 ? -1 : mmioRead(handle, head, static_cast<LONG>(sizeof head));
    if (got < 0 || mmioSeek(handle, at, SEEK_SET) != at) return true; // let libjpeg's path decide
    for (LONG i = 0; i + 1 < got; ++i)
        if (head[i] == 0xFF && head[i + 1] == kSoiByte) return true;
    return false;
}

// Identification holds a libjpeg object for this call only, with an error
// manager of its own and no instance.
bool identifyTest(HMMIO handle, void*)
{
    if (!mayHoldStartOfImage(handle)) return false;
    auto* cinfo = static_cast<j_decompress_ptr>(std::calloc(1, sizeof(jpeg_decompress_struct)));
    if (!cinfo) return false;
    JpegErrorManager err;
    initErrorManager(&err, nullptr, reinterpret_cast<j_common_ptr>(cinfo));
    bool found = underRecovery(&err, [cinfo, handle] {
        jpeg_create_decompress(cinfo);
        installSource(cinfo, handle);
        return jpg_find_header(cinfo);
    });
    jpg_release(reinterpret_cast<j_common_ptr>(cinfo));
    return found;
}

// The handle belongs to the caller: detached before the instance goes.
bool peekTest(HMMIO handle, PZVPEEKINFO record, const void*)
{
    IOProcContext* ctx = allocContext(handle, MMIO_READ, sizeof(jpeg_decompress_struct));
    if (!ctx) return false;
    bool answered = underRecovery(&ctx->err, [ctx] { return peekPicture(ctx, decompressOf(ctx)); }) &&
                    zv::frameAnswerPeek(ctx, record, 0);
    ctx->file = 0;
    jpg_release(ctx->cinfo);
    return answered;
}

MMRESULT dispatch(PMMIOINFO info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    switch (msg) {
    case MMIOM_OPEN: return zv::frameOpenReadOrWrite(info, reinterpret_cast<const char*>(l1), openForRead, openForWrite);
    case MMIOM_CLOSE: return closeMessage(info, l1);
    case MMIOM_READ: return zv::frameRead(instanceOf(info), info, l1, l2);
    case MMIOM_SEEK: return zv::frameSeek(instanceOf(info), info, l1, l2);
    case MMIOM_WRITE: return zv::frameWrite(instanceOf(info), info, l1, l2);
    case MMIOM_SETHEADER: return info ? setHeaderMessage(info, l1, l2) : MMIO_ERROR;
    case MMIOM_GETHEADER: return getHeaderMessage(info, l1, l2);
    case MMIOM_QUERYHEADERLENGTH: return zv::frameQueryHeaderLength(info);
    case MMIOM_QUERYIMAGECOUNT: return zv::frameQueryImageCount(l1);
    case MMIOM_IDENTIFYFILE: return zv::frameIdentify(l1, l2, identifyTest, nullptr);
    case MMIOM_GETFORMATNAME: return zv::frameGetFormatName(kFourCC, l1, l2);
    case MMIOM_GETFORMATINFO: return zv::frameGetFormatInfo(kOps, l1);
    case MMIOM_ZV_GETTEXTS: return zv::frameGetTexts(instanceOf(info), info, l1, l2);
    case MMIOM_ZV_QUERYDAMAGE: {
        const IOProcContext* ctx = instanceOf(info);
        return ctx ? static_cast<MMRESULT>(ctx->damageNotes) : MMIO_ERROR;
    }
    case MMIOM_ZV_PEEKHEADER: return zv::framePeek(l1, peekTest, nullptr);
    case MMIOM_ZV_SETTEXTS: return zv::frameSetTexts(instanceOf(info), info, l1, l2);
    case MMIOM_ZV_SETOPTIONS: return zv::frameSetOptions(instanceOf(info), info, l1, l2);
    default: return zv::frameForward(instanceOf(info), info, msg, l1, l2, true);
    }
}

} // namespace

int jpg_release(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    IOProcContext* owner = err ? err->owner : nullptr;
    int result = 0;
    if (owner && owner->file) {
        if (mmioClose(owner->file, 0) != 0) result = -1;
        owner->file = 0;
    }
    if (owner && owner->profile) {
        ZarvelCloseProfile(owner->profile);
        owner->profile = nullptr;
    }
    // The error manager lives in the owner: destroy the libjpeg object first.
    jpeg_destroy(cinfo);
    std::free(cinfo);
    if (owner) {
        zv::freeLarge(owner->image);
        zv::frameReleaseTexts(owner);
        ZarvelLargeFree(owner); // the frame's newInstance made it
    }
    ZarvelHeapMin();
    return result;
}

} // namespace zvjpeg

ZV_EXPORT MMRESULT IOProc_Entry(PVOID pmmioinfo, USHORT msg, MMPARAM lParam1, MMPARAM lParam2)
{
    try {
        return zvjpeg::dispatch(static_cast<PMMIOINFO>(pmmioinfo), msg, lParam1, lParam2);
    } catch (...) {
        return MMIO_ERROR;
    }
}

ZV_EXPORT ULONG ZarvelInitTerm(HMODULE hmod, ULONG flag) { return zv::frameInitTerm(hmod, flag); }

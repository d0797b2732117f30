// ZVJPEG, libjpeg's managers: the error manager that turns libjpeg's
// warnings into notes and its errors into a jump back to the instance's
// recovery point, and the source manager that reads the inner file.
#include "zvjpeg.h"

#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zvjpeg {

namespace {

// libjpeg prints its messages on the host's error stream; here its warnings
// reach the host as notes (emitMessage) and its errors as the failure.
void outputMessage(j_common_ptr) {}

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    // The recovery point is the instance's, set by the frame around every hook.
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->owner->recovery, 1);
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

} // namespace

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

// Working memory libjpeg may take for whole-image buffers (progressive
// coefficients, two-pass quantization): the same bound as the bitmap.
void limitWorkingMemory(j_common_ptr cinfo)
{
    cinfo->mem->max_memory_to_use = static_cast<long>(zv::framePictureByteLimit());
}

int profileInt(IOProcContext* ctx, ProfileKey& key)
{
    return static_cast<int>(zv::frameOptionValue(ctx, ctx->profile, &key));
}

namespace {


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

} // namespace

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

namespace {


bool readableColorSpace(J_COLOR_SPACE space)
{
    return space == JCS_GRAYSCALE || space == JCS_RGB || space == JCS_YCbCr;
}

} // namespace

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

} // namespace zvjpeg

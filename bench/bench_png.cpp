// ZVPNG over MMIO ("MEM ") against libpng called directly on the same bytes,
// decoding and encoding a 4096 x 4096 picture (ZV_BENCH_SIDE=1024: 1024 x 1024)
// in 24-bit RGB and 8-bit palette form. Both paths produce / consume the same bottom-up bitmap in the
// application's buffer: libpng decodes into it directly, ZVPNG decodes at
// OPEN and READ copies it over. After the runs the ratio ZVPNG / libpng of
// each pair is printed.
#include <zarvel/mmio.h>

#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// 4096, or the side ZV_BENCH_SIDE gives (1024 for the ordinary size).
ULONG benchSide()
{
    const char* text = std::getenv("ZV_BENCH_SIDE");
    // Unset or non-numeric text gives 0, which the range check turns into 4096, as it does "8" or
    // "20000". At the upper limit a 24-bit bitmap takes 16384 * 16384 * 3 = 805306368 bytes, which
    // still fits the LONG sizes that MMIO takes.
    long side = text ? std::strtol(text, nullptr, 10) : 0;
    return side >= 16 && side <= 16384 ? static_cast<ULONG>(side) : 4096;
}
// Computed before main runs, so the variable must be in the environment when the program starts.
const ULONG kSide = benchSide();
const FOURCC kPng = mmioFOURCC('P', 'N', 'G', ' ');

// libpng requires that an error handler does not return. Leaving the process here is what lets the
// code below do without setjmp and without cleaning up after errors. The first argument is not
// used, so the MMIO paths can pass null.
[[noreturn]] void fatal(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "bench_png: libpng: %s\n", message);
    std::exit(1);
}

// Rounds a row up to a multiple of 4 bytes: 1021 pixels of 24 bits take 3063 bytes, and (24504 +
// 31) / 32 * 4 gives 3064.
ULONG strideOf(ULONG cx, unsigned bits) { return ((cx * bits + 31) / 32) * 4; }

// A bitmap and its header: gradients and blocks with a little noise, so
// that the file compresses like a photograph-ish picture, not like a blank.
struct Picture {
    MMIMAGEHEADER header{};
    Bytes bits;
};

Picture makePicture(unsigned bitCount)
{
    Picture p;
    ULONG stride = strideOf(kSide, bitCount);
    // Zeroed so that padding at the row ends has a known value, because fixture compares whole
    // buffers, padding included.
    p.bits.assign(static_cast<size_t>(stride) * kSide, 0);
    uint32_t noise = 12345;
    for (ULONG y = 0; y < kSide; ++y) {
        // y counts from the top of the picture, while the bitmap stores the bottom row first.
        BYTE* row = p.bits.data() + static_cast<size_t>(kSide - 1 - y) * stride;
        for (ULONG x = 0; x < kSide; ++x) {
            noise = noise * 1103515245u + 12345u;
            BYTE n = static_cast<BYTE>(noise >> 29);
            if (bitCount == 8) {
                // The mask clears the low three bits to make room for the noise of 0 to 7. At x =
                // 300, y = 0 the block value is 9 & 0xF8 = 8, and noise 3 makes the index 11.
                row[x] = static_cast<BYTE>((((x >> 5) ^ (y >> 5)) & 0xF8) | n);
            } else {
                // The sums wrap at 256: x = 4095 gives 255, and noise 7 turns that into 6.
                row[3 * x] = static_cast<BYTE>((x >> 4) + n);
                row[3 * x + 1] = static_cast<BYTE>((y >> 4) + n);
                row[3 * x + 2] = static_cast<BYTE>(((x ^ y) >> 3) + n);
            }
        }
    }
    MMIMAGEHEADER& h = p.header;
    h.ulHeaderLength = sizeof(MMIMAGEHEADER);
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = static_cast<ULONG>(p.bits.size());
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = bitCount == 8 ? FOURCC_PALB : FOURCC_RGBB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = kSide;
    b.cy = kSide;
    b.cPlanes = 1;
    b.cBitCount = static_cast<USHORT>(bitCount);
    b.cbImage = static_cast<ULONG>(p.bits.size());
    // The palette entries all differ, so a wrong index or a swapped colour can show up; entry 100
    // is blue 100, green 155, red 700 % 256 = 188.
    for (unsigned k = 0; k < 256; ++k) h.bmiColors[k] = RGB2{BYTE(k), BYTE(255 - k), BYTE(k * 7), 0};
    return p;
}

// ---- libpng alone ----

struct MemSource {
    const Bytes* bytes;
    size_t pos;
};

void readMem(png_structp png, png_bytep data, size_t n)
{
    auto* src = static_cast<MemSource*>(png_get_io_ptr(png));
    // libpng expects exactly n bytes or an error, so a short file has to stop here, before the
    // copy.
    if (src->pos + n > src->bytes->size()) fatal(png, "short file");
    std::memcpy(data, src->bytes->data() + src->pos, n);
    src->pos += n;
}

void appendMem(png_structp png, png_bytep data, size_t n)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Row pointers in libpng's order, top row first, into a bitmap stored bottom row first: rows[0]
// points at the last stride. They are borrowed, so the bitmap must not be resized while they are
// in use, and the picture must be kSide rows high.
std::vector<png_bytep> bottomUpRows(BYTE* bits, ULONG stride)
{
    std::vector<png_bytep> rows(kSide);
    for (ULONG k = 0; k < kSide; ++k) rows[k] = bits + static_cast<size_t>(kSide - 1 - k) * stride;
    return rows;
}

// The same work the IOProc asks of libpng: BGR order, bottom-up rows, into
// the application's bitmap buffer.
void libpngDecode(const Bytes& file, Bytes& bitmap)
{
    MemSource src{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fatal, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &src, readMem);
    png_read_info(png, info);
    // Only RGB rows need their components swapped; palette rows hold indexes.
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
    png_set_interlace_handling(png);
    // The transformations must be set before this call. It updates info to describe the rows as
    // they will be delivered, and the stride below is computed from that: 8 * 3 = 24 bits or 8 * 1
    // = 8.
    png_read_update_info(png, info);
    unsigned bits = png_get_bit_depth(png, info) * png_get_channels(png, info);
    ULONG stride = strideOf(png_get_image_width(png, info), bits);
    // After the first iteration the size is unchanged, so the buffer is neither reallocated nor
    // cleared again.
    bitmap.resize(static_cast<size_t>(stride) * png_get_image_height(png, info));
    std::vector<png_bytep> rows = bottomUpRows(bitmap.data(), stride);
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so the chunks after the pixel data are part of the timed
    // work.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

Bytes libpngEncode(const Picture& p)
{
    Bytes out;
    const BITMAPINFOHEADER2& b = p.header.mmXDIBHeader.BMPInfoHeader2;
    bool rgb = b.cBitCount == 24;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fatal, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendMem, nullptr);
    png_set_IHDR(png, info, b.cx, b.cy, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    // PNG stores its palette as red, green, blue, whatever order the rows use, so the members are
    // copied by name. It has to be set before png_write_info writes it out.
    if (!rgb) {
        for (unsigned k = 0; k < 256; ++k)
            palette[k] = png_color{p.header.bmiColors[k].bRed, p.header.bmiColors[k].bGreen, p.header.bmiColors[k].bBlue};
        png_set_PLTE(png, info, palette, 256);
    }
    png_write_info(png, info);
    if (rgb) png_set_bgr(png);
    // The cast only satisfies libpng's parameter type; writing does not change the caller's rows.
    std::vector<png_bytep> rows = bottomUpRows(const_cast<BYTE*>(p.bits.data()), strideOf(b.cx, b.cBitCount));
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- ZVPNG through MMIO, as an application uses it ----

// OPEN decodes, READ copies the bitmap into the application's buffer.
void zvpngDecode(const Bytes& file, Bytes& bitmap)
{
    MMIOINFO info{};
    info.fccIOProc = kPng;
    // The memory file is the caller's own buffer, described by its address and length; the cast is
    // needed because the field is not const.
    info.pchBuffer = reinterpret_cast<CHAR*>(const_cast<BYTE*>(file.data()));
    info.cchBuffer = static_cast<LONG>(file.size());
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (!h) fatal(nullptr, "ZVPNG cannot open the file");
    MMIMAGEHEADER header;
    mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    // The header gives the bitmap's size, so it has to be fetched before the buffer can be sized
    // and read into.
    bitmap.resize(header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
    if (mmioRead(h, bitmap.data(), static_cast<LONG>(bitmap.size())) != static_cast<LONG>(bitmap.size()))
        fatal(nullptr, "ZVPNG short read");
    mmioClose(h, 0);
}

Bytes zvpngEncode(const Picture& p)
{
    // Receives the written file. It must outlive the handle, because info carries its address.
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = kPng;
    info.cchBuffer = MMIO_MEMFILE;
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) fatal(nullptr, "ZVPNG cannot open for writing");
    // A copy, because the message parameter takes a pointer that is not const.
    MMIMAGEHEADER header = p.header;
    mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    mmioWrite(h, p.bits.data(), static_cast<LONG>(p.bits.size()));
    // The memory file is looked at only once the close has succeeded. Its block is then copied out
    // and freed here with std::free, so one extra copy of the compressed file counts in ZVPNG's
    // time.
    if (mmioClose(h, 0) != 0) fatal(nullptr, "ZVPNG close failed");
    Bytes out(mem.data, mem.data + mem.size);
    std::free(mem.data);
    return out;
}

struct Fixture {
    Picture picture;
    Bytes file;
};

// Builds the picture and its file at the first request for a depth. libpng writes the file, both
// decoders read it, and both must return the original bitmap byte for byte, or the process ends.
// So neither decoder is timed on a file that the two read differently.
const Fixture& fixture(unsigned bitCount)
{
    static std::map<unsigned, Fixture> cache;
    auto it = cache.find(bitCount);
    if (it != cache.end()) return it->second;
    Fixture f;
    f.picture = makePicture(bitCount);
    f.file = libpngEncode(f.picture);
    Bytes viaZvpng, viaLibpng;
    zvpngDecode(f.file, viaZvpng);
    libpngDecode(f.file, viaLibpng);
    if (viaZvpng != f.picture.bits || viaLibpng != f.picture.bits) fatal(nullptr, "the two decoders disagree");
    return cache.emplace(bitCount, std::move(f)).first->second;
}

// The application keeps one bitmap buffer for all pictures.
template <void (*decode)(const Bytes&, Bytes&)>
void decodeBench(benchmark::State& state, unsigned bitCount)
{
    const Fixture& f = fixture(bitCount);
    Bytes bitmap;
    for (auto _ : state) {
        decode(f.file, bitmap);
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.picture.bits.size()));
}

template <Bytes (*encode)(const Picture&)>
void encodeBench(benchmark::State& state, unsigned bitCount)
{
    const Fixture& f = fixture(bitCount);
    // The returned file is destroyed within the iteration, so freeing it is part of the measured
    // time.
    for (auto _ : state) benchmark::DoNotOptimize(encode(f.picture));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.picture.bits.size()));
}

// Prints the usual table and remembers each run's real time (the median when
// repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions the library reports the single runs first and the aggregates after
            // them, all under the same function name, so the median overwrites the earlier times.
            // Mean, deviation and the like are passed over.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // function_name is the name as registered, without suffixes such as "/real_time", so
            // main can look it up again.
            times[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    const char* forms[] = {"rgb24", "palette8"};
    const unsigned bitCounts[] = {24, 8};
    for (int i = 0; i < 2; ++i) {
        std::string form = forms[i];
        unsigned bits = bitCounts[i];
        auto add = [bits](const std::string& name, void (*run)(benchmark::State&, unsigned)) {
            // run and bits are captured by value, because the benchmark starts only after this
            // loop and its variables are gone.
            benchmark::RegisterBenchmark(name.c_str(), [run, bits](benchmark::State& s) { run(s, bits); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        add("decode/" + form + "/zvpng", decodeBench<zvpngDecode>);
        add("decode/" + form + "/libpng", decodeBench<libpngDecode>);
        add("encode/" + form + "/zvpng", encodeBench<zvpngEncode>);
        add("encode/" + form + "/libpng", encodeBench<libpngEncode>);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nZVPNG / libpng (real time):\n");
    for (const char* job : {"decode", "encode"})
        for (const char* form : forms) {
            std::string base = std::string(job) + "/" + form + "/";
            // A command-line filter may have left out one side of a pair; then no ratio is
            // printed. Both times are in milliseconds, so the unit cancels: 150 against 100 prints
            // 1.500, and a value above 1 means ZVPNG is the slower one.
            auto z = reporter.times.find(base + "zvpng"), l = reporter.times.find(base + "libpng");
            if (z != reporter.times.end() && l != reporter.times.end() && l->second > 0)
                std::printf("  %-16s %.3f\n", (std::string(job) + " " + form).c_str(), z->second / l->second);
        }
    benchmark::Shutdown();
    return 0;
}

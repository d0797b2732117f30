// Peak memory of decoding and encoding one 4096 x 4096 picture of each
// format through MMIO, against the bitmap itself. Each job runs in a child
// process of its own, so that the peak (VmHWM) is that job's alone: the
// figure is the peak minus the resident memory when the child starts.
// Decoding reads a "MEM " file (its bytes are resident before the start);
// encoding writes a file in the temporary folder, so that the output adds
// nothing. "IOProc" is the peak up to the end of OPEN (reading) or CLOSE
// (writing) without the application's own bitmap. The heap reserve is off:
// the blocks kept from making the input pictures would otherwise be resident
// before a job starts and hide its buffers.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using zvtest::Bytes;

constexpr ULONG kSide = 4096;

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

double mib(long kib) { return double(kib) / 1024.0; }

// Smooth colours with a little noise: busy enough for every coder.
Bytes photo(USHORT bits)
{
    const ULONG stride = zvtest::strideOf(kSide, bits);
    Bytes b(size_t{stride} * kSide);
    std::mt19937 rng(3);
    for (ULONG y = 0; y < kSide; ++y)
        for (ULONG i = 0; i < stride; ++i) b[size_t{y} * stride + i] = BYTE(((i * 3 + y * 2) >> 5) + (rng() & 3));
    return b;
}

MMIMAGEHEADER headerOf(USHORT bits)
{
    MMIMAGEHEADER h = zvtest::makeHeader(kSide, kSide, bits);
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(i), BYTE(255 - i), 0};
    return h;
}

Bytes picFile()
{
    zvtest::PicHead h;
    h.type = 2, h.mode = 5, h.depth = 15, h.width = kSide, h.height = kSide;
    std::vector<uint32_t> fields(size_t{kSide} * kSide);
    std::mt19937 rng(5);
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = (i % 5 == 0) ? (rng() & 0x7FFF) : (i ? fields[i - 1] : 0);
    zvtest::PicWriter w(h);
    zvtest::picEncodeRaster(w, kSide, kSide, fields, 15, true, true);
    return w.bytes();
}

// The most work a MAKI file can ask for: every block and pair flagged.
Bytes makiFile()
{
    Bytes out{'M', 'A', 'K', 'I', '0', '1', 'A', ' '};
    out.resize(out.size() + 24, 0);
    for (ULONG v : {16000u, 64000u, 64000u}) {
        out.push_back(BYTE(v >> 8));
        out.push_back(BYTE(v));
    }
    out.resize(out.size() + 10 + 48, 0x40);
    out.resize(out.size() + 1000 + 16000, 0xFF);
    out.resize(out.size() + 128000, 0x5A);
    return out;
}

struct Figures {
    long ioproc = -1; // KiB above the start
    long total = -1;
    long bitmap = 0;
};

// In the child: OPEN, GETHEADER, READ into the application's buffer, CLOSE.
Figures decodePeak(const Bytes& file, FOURCC fcc)
{
    Figures f;
    const long start = statusKiB("VmRSS");
    HMMIO h = zvtest::openMemRead(file, fcc);
    if (!h) return f;
    f.ioproc = statusKiB("VmHWM") - start;
    MMIMAGEHEADER hdr{};
    mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&hdr), sizeof hdr);
    Bytes bits(hdr.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
    f.bitmap = long(bits.size() / 1024);
    LONG got = mmioRead(h, bits.data(), LONG(bits.size()));
    mmioClose(h, 0);
    if (got != LONG(bits.size())) f.ioproc = -1;
    f.total = statusKiB("VmHWM") - start;
    return f;
}

// In the child: OPEN for writing, SETHEADER, WRITE, CLOSE into a file.
Figures encodePeak(FOURCC fcc, USHORT bits, const char* path)
{
    Figures f;
    const MMIMAGEHEADER header = headerOf(bits);
    const Bytes bitmap = photo(bits);
    f.bitmap = long(bitmap.size() / 1024);
    const long start = statusKiB("VmRSS");
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(const_cast<char*>(path), &info, MMIO_WRITE | MMIO_CREATE);
    if (!h) return f;
    MMIMAGEHEADER copy = header;
    mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof copy);
    LONG put = mmioWrite(h, bitmap.data(), LONG(bitmap.size()));
    LONG closed = static_cast<SHORT>(mmioClose(h, 0));
    std::remove(path);
    if (put == LONG(bitmap.size()) && closed == 0) f.ioproc = f.total = statusKiB("VmHWM") - start;
    return f;
}

// Runs job in a child and prints one table row from what it reports.
template <typename Job>
void row(const char* name, Job job)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        Figures f = job();
        if (write(pipeFds[1], &f, sizeof f) != sizeof f) _exit(1);
        _exit(0);
    }
    close(pipeFds[1]);
    Figures f;
    const bool got = read(pipeFds[0], &f, sizeof f) == sizeof f;
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    if (!got || f.ioproc < 0) {
        std::printf("| %s | failed | | | |\n", name);
        return;
    }
    std::printf("| %s | %.1f | %.1f | %.2f | %.1f |\n", name, mib(f.bitmap), mib(f.ioproc),
                double(f.ioproc) / double(f.bitmap), mib(f.total));
}

} // namespace

int main()
{
    setenv("ZARVEL_HEAP_RESERVE", "0", 1); // before the runtime reads it
    const FOURCC mag = zvtest::fourcc("MAG "), png = zvtest::fourcc("PNG "), jpeg = zvtest::fourcc("JPEG");
    const FOURCC pic = zvtest::fourcc("PICJ"), pic2 = zvtest::fourcc("PIC2"), maki = zvtest::fourcc("MAKI");
    const std::string out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zv-peak-" +
                            std::to_string(getpid());

    const Bytes mag8 = zvtest::writePicture(mag, headerOf(8), photo(8));
    const Bytes mag4 = zvtest::writePicture(mag, headerOf(4), photo(4));
    const Bytes png24 = zvtest::writePicture(png, headerOf(24), photo(24));
    const Bytes jpeg24 = zvtest::writePicture(jpeg, headerOf(24), photo(24));
    const Bytes pic2File = zvtest::writePicture(pic2, headerOf(24), photo(24));
    const Bytes pic15 = picFile();
    const Bytes makiBytes = makiFile();

    std::printf("| Job | bitmap MiB | IOProc peak MiB | IOProc / bitmap | with application's buffer MiB |\n");
    std::printf("|---|---|---|---|---|\n");
    row("MAKI decode 640 x 400", [&] { return decodePeak(makiBytes, maki); });
    row("MAG decode 8-bit", [&] { return decodePeak(mag8, mag); });
    row("MAG decode 4-bit", [&] { return decodePeak(mag4, mag); });
    row("MAG encode 8-bit", [&] { return encodePeak(mag, 8, (out + ".mag").c_str()); });
    row("MAG encode 4-bit", [&] { return encodePeak(mag, 4, (out + ".mag").c_str()); });
    row("PIC decode 15-bit", [&] { return decodePeak(pic15, pic); });
    row("PIC2 decode 24-bit", [&] { return decodePeak(pic2File, pic2); });
    row("PIC2 encode 24-bit", [&] { return encodePeak(pic2, 24, (out + ".p2").c_str()); });
    row("PNG decode 24-bit", [&] { return decodePeak(png24, png); });
    row("PNG encode 24-bit", [&] { return encodePeak(png, 24, (out + ".png").c_str()); });
    row("JPEG decode 24-bit", [&] { return decodePeak(jpeg24, jpeg); });
    row("JPEG encode 24-bit", [&] { return encodePeak(jpeg, 24, (out + ".jpg").c_str()); });
    return 0;
}

// Archives through libarchive: LZH/LHA, ZIP, 7z, RAR, CAB, tar (and its
// compressed forms), ISO 9660. The archive is read through callbacks over a
// Source, so that listing skips members' data instead of reading it.
#include "container.h"

#include <zarvel/containers.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>

namespace zvbox {

namespace {

// Reads of 8 kB: listing reads little more than the headers it skips between.
constexpr size_t kChunk = 8 * 1024;

// The state the three callbacks share; libarchive passes its address back as their data pointer.
// The position is the source offset of the next read, and the buffer lives here because libarchive
// uses the returned block after the read callback has ended.
struct Cursor {
    SourcePtr source;
    uint64_t position = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk);
};

la_ssize_t readCallback(struct archive*, void* data, const void** block)
{
    auto* c = static_cast<Cursor*>(data);
    size_t n = c->source->readAt(c->position, c->buffer.data(), c->buffer.size());
    c->position += n;
    *block = c->buffer.data();
    // Zero tells libarchive that the input has ended, so a source that fails to read looks like
    // one that stops there.
    return static_cast<la_ssize_t>(n);
}

la_int64_t seekCallback(struct archive*, void* data, la_int64_t offset, int whence)
{
    auto* c = static_cast<Cursor*>(data);
    int64_t size = static_cast<int64_t>(c->source->size());
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(c->position) : size;
    int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    // A target past the end stops at the end, and the caller is told the position reached. In a
    // 1000-byte source, SEEK_END with -22 gives 978, and SEEK_CUR with +50 from 990 gives 1000.
    c->position = static_cast<uint64_t>(std::min(target, size));
    return static_cast<la_int64_t>(c->position);
}

la_int64_t skipCallback(struct archive*, void* data, la_int64_t request)
{
    auto* c = static_cast<Cursor*>(data);
    // The inner minimum keeps the unsigned subtraction from wrapping. At 900 of 1000 bytes, a
    // request for 300 skips 100; libarchive accepts a skip shorter than it asked for.
    uint64_t left = c->source->size() - std::min(c->position, c->source->size());
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max<la_int64_t>(request, 0)), left);
    c->position += n;
    return static_cast<la_int64_t>(n);
}

void supportFormats(struct archive* a)
{
    archive_read_support_filter_all(a);
    archive_read_support_format_lha(a);
    // The seekable ZIP reader starts from the central directory at the archive's end, so it
    // depends on seekCallback.
    archive_read_support_format_zip_seekable(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_iso9660(a);
}

// An open libarchive reader over the source, freed with the object.
class Reader {
public:
    explicit Reader(SourcePtr source) : archive_(archive_read_new())
    {
        cursor_.source = std::move(source);
        if (!archive_) return;
        supportFormats(archive_);
        // The callbacks must be in place before the open call, which already reads through them.
        // They keep the address of cursor_, so this object must stay where it is.
        archive_read_set_callback_data(archive_, &cursor_);
        archive_read_set_read_callback(archive_, readCallback);
        archive_read_set_seek_callback(archive_, seekCallback);
        archive_read_set_skip_callback(archive_, skipCallback);
        opened_ = archive_read_open1(archive_) == ARCHIVE_OK;
    }
    ~Reader()
    {
        // Freed in the body, while cursor_ still exists for any callback.
        if (archive_) archive_read_free(archive_);
    }
    // A copy would free the same archive twice.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool opened() const { return opened_; }
    struct archive* get() const { return archive_; }
    // The next header; null at the end or when the archive is damaged.
    struct archive_entry* next(Notes* notes)
    {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(archive_, &entry);
        // A warning still comes with a usable header. The entry belongs to the archive and holds
        // only until the following call.
        if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return entry;
        if (r != ARCHIVE_EOF && notes) notes->push_back(std::string("the archive is damaged: ") + errorText());
        return nullptr;
    }
    std::string errorText() const
    {
        const char* s = archive_error_string(archive_);
        return s ? s : "no reason given";
    }

private:
    struct archive* archive_;
    Cursor cursor_;
    bool opened_ = false;
};

std::string rawName(struct archive_entry* entry)
{
    if (const char* s = archive_entry_pathname(entry)) return s;
    if (const char* s = archive_entry_pathname_utf8(entry)) return s;
    return {};
}

bool tooLarge(struct archive_entry* entry, uint64_t limit)
{
    // A member without a declared size passes here; inflate() then enforces the limit on the bytes
    // it gets.
    return archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
           static_cast<uint64_t>(archive_entry_size(entry)) > limit;
}

// The member's data, at most limit bytes; what a damaged stream gave with a note.
SourcePtr inflate(Reader& r, const std::string& name, uint64_t limit, Notes& notes)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[kChunk];
    for (;;) {
        la_ssize_t n = archive_read_data(r.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            notes.push_back("\"" + name + "\" is damaged: " + r.errorText());
            break;
        }
        // Checked before appending, so the vector never exceeds the limit. With a limit of 10000,
        // a first chunk of 8192 is kept and a second of 8192 refuses the whole member.
        if (bytes.size() + static_cast<uint64_t>(n) > limit) {
            notes.push_back(overLimitNote(name, limit));
            return nullptr;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return memorySource(std::move(bytes));
}

// Holds just the source. Each list() or extract() opens its own Reader and starts at the first
// header, so calls share no read position.
class Archive final : public Container {
public:
    explicit Archive(SourcePtr source) : source_(std::move(source)) {}

    void list(const std::function<bool(const Entry&)>& each, Notes& notes) const override
    {
        Reader r(source_);
        if (!r.opened()) return;
        uint64_t index = 0;
        while (struct archive_entry* e = r.next(&notes)) {
            Entry entry;
            entry.name = memberPath(rawName(e), false, notes);
            entry.directory = archive_entry_filetype(e) == AE_IFDIR;
            // An undeclared size is listed as 0, so 0 does not prove a member empty.
            entry.size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
            // Counts every header, including those not passed on, because extract() counts the
            // same way. For a file, a symbolic link and a file, the locators listed are 0 and 2.
            entry.locator = index++;
            bool regular = entry.directory || archive_entry_filetype(e) == AE_IFREG;
            if (regular && !entry.name.empty() && !each(entry)) return;
        }
    }

    SourcePtr extract(const Entry& entry, uint64_t limit, Notes& notes) const override
    {
        Reader r(source_);
        if (!r.opened()) return nullptr;
        for (uint64_t index = 0;; ++index) {
            struct archive_entry* e = r.next(&notes);
            if (!e) return nullptr;
            // The locator alone selects the member; the name serves only for notes, since
            // memberPath() may have changed it.
            if (index != entry.locator) continue;
            if (tooLarge(e, limit)) {
                notes.push_back(overLimitNote(entry.name, limit));
                return nullptr;
            }
            return inflate(r, entry.name, limit, notes);
        }
    }

    uint32_t fourcc() const override { return FOURCC_ARC; }

private:
    SourcePtr source_;
};

} // namespace

std::unique_ptr<Container> openArchive(SourcePtr bytes)
{
    Reader r(bytes);
    // Demands one readable header, so an archive with no entries is not opened as a container.
    // Passing no notes keeps this probe silent about bytes that are no archive.
    if (!r.opened() || !r.next(nullptr)) return nullptr;
    return std::make_unique<Archive>(std::move(bytes));
}

} // namespace zvbox

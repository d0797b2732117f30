// gdk-pixbuf loader for the installed desktop formats (MAKI, MAG, PIC and
// PIC2 pictures), their MIME types, extensions and magic as their modules
// describe themselves. The bytes given
// to load_increment are collected in memory; stop_load reads their header
// through the picture library (size-prepared comes from it, and a bitmap
// above the viewer limit is refused before anything is allocated), the
// installed format IOProc decodes them once, and the picture is handed
// over as one RGB pixbuf, the file's texts and the damage notes of the
// decoding attached as pixbuf options. A damaged picture is salvaged: the
// rows its data holds, and a note.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <zarvel/picture.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Files larger than this are refused while they arrive, before a decoder
// is asked to make sense of them.
constexpr size_t kMaxFile = size_t(1) << 30;

struct LoadContext {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;
    std::vector<uint8_t> bytes;
};

void setError(GError** error, GdkPixbufError code, const char* what, const char* reason)
{
    g_set_error(error, GDK_PIXBUF_ERROR, code, "%s: %s", what, reason);
}

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// The pixbuf's RGB rows, each padded to 4 bytes as gdk-pixbuf pads them.
uint64_t pixbufBytes(const zarvel::Info& info) { return (uint64_t(info.width) * 3 + 3) / 4 * 4 * info.height; }

// The picture decoded into the pixbuf's own RGB rows; `pic` gets its texts
// and notes.
Pixbuf decode(zarvel::Reader& reader, zarvel::Picture& pic, GError** error)
{
    const zarvel::Info& info = reader.info();
    Pixbuf pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(info.width),
                                 static_cast<int>(info.height)));
    if (!pixbuf) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Cannot allocate the picture", "out of memory");
        return nullptr;
    }
    pic = reader.readInto(zarvel::Layout::Rgb, gdk_pixbuf_get_pixels(pixbuf.get()),
                          static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf.get())));
    return pixbuf;
}

// Each text as an option under its own key ("Author", "Title", "Comment",
// as the ANI loader gives "Title"; damage notes under "Note"), in UTF-8; a
// key that comes more than once with its values joined by newlines, since
// an option is set only once.
void attachTexts(GdkPixbuf* pixbuf, const zarvel::Picture& pic)
{
    std::vector<std::pair<std::string, std::string>> joined;
    std::map<std::string, size_t> at;
    for (const zarvel::Text& t : pic.info.texts) {
        auto [it, fresh] = at.emplace(t.key, joined.size());
        if (fresh)
            joined.emplace_back(t.key, zarvel::toUtf8(t));
        else
            joined[it->second].second += "\n" + zarvel::toUtf8(t);
    }
    for (const auto& [key, value] : joined) gdk_pixbuf_set_option(pixbuf, key.c_str(), value.c_str());
}

// A loader's only error report (GError) fails the load, so the damage notes
// of a picture that did load go to GLib's log as messages, besides the
// "Note" option.
void logNotes(const zarvel::Picture& pic)
{
    for (const std::string& note : pic.damage) g_log("zarvel", G_LOG_LEVEL_MESSAGE, "damaged picture: %s", note.c_str());
}

// The header first: its size is offered to the caller (a thumbnailer asks
// for a smaller one, or for the size only), the bitmap is checked against
// the limit for files nobody chose, and only then is the picture decoded,
// once, and handed over. A viewer shows what a damaged picture still holds,
// as GTK's own loaders do for a cut JPEG or PNG.
gboolean finish(LoadContext& ctx, GError** error)
{
    zarvel::ReadOptions options;
    options.salvage = true;
    zarvel::Reader reader = zarvel::Reader::open(zarvel::Bytes{ctx.bytes.data(), ctx.bytes.size()}, options);
    const zarvel::Info& info = reader.info();
    if (info.width > G_MAXINT / 4 || info.height > G_MAXINT / 4) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Picture too large", "dimensions out of range");
        return FALSE;
    }
    int width = static_cast<int>(info.width), height = static_cast<int>(info.height);
    if (ctx.sizeFunc) {
        ctx.sizeFunc(&width, &height, ctx.userData);
        if (width == 0 || height == 0) return TRUE; // the caller wanted the size only
    }
    std::string over = zarvel::overLimit(info, zarvel::Limits::forViewer(), pixbufBytes(info));
    if (!over.empty()) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Picture too large", over.c_str());
        return FALSE;
    }
    zarvel::Picture pic;
    Pixbuf decoded = decode(reader, pic, error);
    if (!decoded) return FALSE;
    std::vector<uint8_t>().swap(ctx.bytes); // decoded: the file's bytes are not kept beside the pixbuf
    GdkPixbuf* pixbuf = decoded.get();
    attachTexts(pixbuf, pic);
    logNotes(pic);
    if (ctx.preparedFunc) ctx.preparedFunc(pixbuf, nullptr, ctx.userData);
    if (ctx.updatedFunc) ctx.updatedFunc(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), ctx.userData);
    return TRUE;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error)
{
    auto* ctx = new (std::nothrow) LoadContext;
    if (!ctx) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Cannot start loading", "out of memory");
        return nullptr;
    }
    ctx->sizeFunc = sizeFunc;
    ctx->preparedFunc = preparedFunc;
    ctx->updatedFunc = updatedFunc;
    ctx->userData = userData;
    return ctx;
}

gboolean loadIncrement(gpointer context, const guchar* buf, guint size, GError** error)
{
    auto* ctx = static_cast<LoadContext*>(context);
    if (size > kMaxFile - ctx->bytes.size()) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Picture file too large", "more than 1 GiB");
        return FALSE;
    }
    try {
        ctx->bytes.insert(ctx->bytes.end(), buf, buf + size);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Cannot hold the picture file", "out of memory");
        return FALSE;
    }
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error)
{
    auto* ctx = static_cast<LoadContext*>(context);
    gboolean ok = FALSE;
    try {
        ok = finish(*ctx, error);
    } catch (const zarvel::Error& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Cannot read the picture", e.what());
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Cannot decode the picture", "out of memory");
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "Cannot read the picture", "internal error");
    }
    delete ctx;
    return ok;
}

// The loader's format table, from the installed desktop formats as each
// module describes itself; made once and kept for the process (gdk-pixbuf
// keeps the pointers).
struct FormatTable {
    std::vector<std::string> texts; // every string the pointers below point into
    std::vector<GdkPixbufModulePattern> signature;
    std::vector<gchar*> mimeTypes, extensions;
    std::string description;
};

// A pattern's relevance follows how much it says: four bytes or more at a
// fixed place 100, a string anywhere in a range 60, fewer bytes (PIC's three
// letters) 10, so any other loader claiming such a file wins.
int relevanceOf(const zarvel::Magic& m)
{
    if (m.lastOffset > m.offset) return 60;
    return m.bytes.size() >= 4 ? 100 : 10;
}

// A magic as a pattern: a range unanchored (a mask starting with "*",
// which skips the prefix's first byte too), a fixed offset as that many
// ignored bytes; zero bytes matched by the mask, since the prefix is a C
// string.
void addPattern(FormatTable& t, const zarvel::Magic& m)
{
    bool anywhere = m.lastOffset > m.offset;
    std::string prefix = anywhere ? "*" : std::string(m.offset, 'x'), mask = anywhere ? "*" : std::string(m.offset, 'x');
    for (char c : m.bytes) {
        prefix += c ? c : 'z';
        mask += c ? ' ' : 'z';
    }
    t.texts.push_back(prefix);
    t.texts.push_back(mask);
}

FormatTable& formatTable()
{
    static FormatTable* table = [] {
        auto* t = new FormatTable;
        std::vector<std::string> names;
        std::vector<int> relevance;
        std::vector<std::string> mimeTypes, extensions;
        for (const zarvel::Format& f : zarvel::formats()) {
            if (!f.desktop || !f.canRead) continue;
            names.push_back(f.label);
            if (!f.mimeType.empty()) mimeTypes.push_back(f.mimeType);
            extensions.insert(extensions.end(), f.extensions.begin(), f.extensions.end());
            for (const zarvel::Magic& m : f.magic) {
                addPattern(*t, m);
                relevance.push_back(relevanceOf(m));
            }
        }
        size_t patterns = relevance.size();
        t->texts.insert(t->texts.end(), mimeTypes.begin(), mimeTypes.end());
        t->texts.insert(t->texts.end(), extensions.begin(), extensions.end());
        // The strings stay where they are from here on.
        for (size_t i = 0; i < patterns; ++i)
            t->signature.push_back({t->texts[2 * i].data(), t->texts[2 * i + 1].data(), relevance[i]});
        t->signature.push_back({nullptr, nullptr, 0});
        for (size_t i = 0; i < mimeTypes.size(); ++i) t->mimeTypes.push_back(t->texts[2 * patterns + i].data());
        for (size_t i = 0; i < extensions.size(); ++i)
            t->extensions.push_back(t->texts[2 * patterns + mimeTypes.size() + i].data());
        t->mimeTypes.push_back(nullptr);
        t->extensions.push_back(nullptr);
        for (size_t i = 0; i < names.size(); ++i)
            t->description += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        t->description += " pictures";
        return t;
    }();
    return *table;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module)
{
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

void fill_info(GdkPixbufFormat* info)
{
    FormatTable& table = formatTable();
    info->name = const_cast<gchar*>("zarvel");
    info->signature = table.signature.data();
    info->description = table.description.data();
    info->mime_types = table.mimeTypes.data();
    info->extensions = table.extensions.data();
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("Other");
}

} // extern "C"

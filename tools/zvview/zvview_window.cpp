/*
 * Runs the main window: it keeps a list of picture paths and shows one at a time with its details
 * and a thumbnail strip. openPaths() builds entries_ from files, folders and containers, starts
 * the thumbnail jobs and calls showEntry(), which loads the picture and refreshes view, banner and
 * details. Changes of picture, zoom, aspect or window size end in layoutPicture(), which sizes the
 * view and updates the status bar. Pictures load in the window's thread and thumbnails in the
 * global pool, whose results come back as queued calls marked with generation_, so those of an
 * older list are dropped.
 */
#include "zvview_window.h"

#include "zvview_text.h"
#include "zvview_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCollator>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextBrowser>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

namespace zvview {

namespace {

constexpr int kThumbnailSide = 96;

// The pictures of a folder by extension, in the order people sort names.
QStringList picturesIn(const QString& folder)
{
    QStringList found;
    QDir dir(folder);
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Readable))
        if (looksLikePicture(f.fileName())) found.append(f.filePath());
    QCollator collator;
    // Numeric mode puts page2 before page10. All paths share one folder, so comparing them whole
    // orders them by name.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(found.begin(), found.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    return found;
}

// Texts from picture files pass through here on their way into the HTML, so angle brackets in them
// are shown and not read as tags. Escaping comes first, or the line break tag would itself be
// escaped.
QString escaped(const QString& s) { return s.toHtmlEscaped().replace('\n', "<br>"); }

// The menu text doubles as the status bar's word, so its shortcut mark is taken out; zoom 2 reads
// 2:1.
QString zoomName(int zoom) { return zoom == 0 ? say("&Fit").remove('&') : QString("%1:1").arg(zoom); }

// Asks how to reduce a picture for a format with fewer colours.
bool askReduction(QWidget* parent, Reduction& r)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(say("Colour reduction"));
    auto* form = new QFormLayout(&dialog);
    form->addRow(new QLabel(say("This format holds at most 256 colours; the picture is reduced.")));
    auto* colours = new QSpinBox;
    colours->setRange(2, 256);
    colours->setValue(int(r.colours));
    form->addRow(say("Colours:"), colours);
    auto* dither = new QCheckBox(say("Dithering"));
    dither->setChecked(r.dither);
    form->addRow(dither);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted) return false;
    // r is written only after OK, so cancelling leaves the caller's values alone.
    r.colours = unsigned(colours->value());
    r.dither = dither->isChecked();
    return true;
}

} // namespace

Window::Window(QWidget* parent) : QMainWindow(parent), stateFile_(qEnvironmentVariable("ZVVIEW_STATE_FILE"))
{
    setWindowTitle(QStringLiteral("zvview"));
    setAcceptDrops(true);
    view_ = new PictureView;
    view_->setMessage(say("No picture. Open a file or a folder, or drop one here."));
    scroll_ = new QScrollArea;
    scroll_->setWidget(view_);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setBackgroundRole(QPalette::Dark);
    damage_ = new QLabel;
    damage_->setWordWrap(true);
    damage_->setStyleSheet("QLabel { background: #fff3b0; color: #3a2a00; padding: 6px; }");
    damage_->setAccessibleName(say("Notes"));
    damage_->hide();
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(damage_);
    layout->addWidget(scroll_, 1);
    setCentralWidget(central);
    connect(view_, &PictureView::wheelZoom, this, &Window::zoomBy);
    // Docks come before actions because the View menu takes its toggle actions from the docks.
    makeDocks();
    makeActions();
    resize(1000, 720);
    writeState();
}

Window::~Window()
{
    // Thumbnail jobs post to this window: none may outlive it.
    ++generation_;
    // clear() drops the jobs not yet started and waitForDone() waits for the running ones, which
    // hold a pointer to this window. Both act on the application's shared pool.
    QThreadPool::globalInstance()->clear();
    QThreadPool::globalInstance()->waitForDone();
}

void Window::makeDocks()
{
    details_ = new QTextBrowser;
    details_->setOpenLinks(false);
    detailsDock_ = new QDockWidget(say("Details"), this);
    detailsDock_->setObjectName("details");
    detailsDock_->setWidget(details_);
    detailsDock_->setMinimumWidth(240);
    addDockWidget(Qt::RightDockWidgetArea, detailsDock_);
    strip_ = new QListWidget;
    strip_->setViewMode(QListView::IconMode);
    strip_->setFlow(QListView::LeftToRight);
    strip_->setWrapping(false);
    strip_->setIconSize({kThumbnailSide, kThumbnailSide});
    strip_->setUniformItemSizes(true);
    strip_->setMovement(QListView::Static);
    strip_->setGridSize({kThumbnailSide + 24, kThumbnailSide + 24});
    strip_->setFixedHeight(kThumbnailSide + 48);
    strip_->setTextElideMode(Qt::ElideMiddle);
    strip_->setFocusPolicy(Qt::NoFocus);
    connect(strip_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A row of -1 means that no row is current, and the row already shown needs no second
        // load.
        if (row >= 0 && row != index_) showEntry(row);
    });
    stripDock_ = new QDockWidget(say("Thumbnails"), this);
    stripDock_->setObjectName("thumbnails");
    stripDock_->setWidget(strip_);
    addDockWidget(Qt::BottomDockWidgetArea, stripDock_);
}

void Window::makeActions()
{
    // text is the English key for say(). The first of keys is the one the menu displays; the
    // others work as well.
    auto add = [this](QMenu* menu, const char* text, const QList<QKeySequence>& keys, auto slot) {
        auto* a = menu->addAction(say(text));
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, slot);
        addAction(a); // shortcuts stay live in full screen, with the menu bar hidden
        return a;
    };
    QMenu* file = menuBar()->addMenu(say("&File"));
    add(file, "&Open...", {QKeySequence::Open}, [this] { openDialog(); });
    add(file, "Open &Folder...", {QKeySequence("Ctrl+Shift+O")}, [this] { openFolderDialog(); });
    add(file, "&Save As...", {QKeySequence::Save, QKeySequence::SaveAs}, [this] { saveAs(); });
    add(file, "&Copy", {QKeySequence::Copy}, [this] { copy(); });
    file->addSeparator();
    add(file, "&Quit", {QKeySequence::Quit, QKeySequence("Ctrl+W")}, [this] { close(); });
    QMenu* viewMenu = menuBar()->addMenu(say("&View"));
    add(viewMenu, "&Fit", {QKeySequence("0"), QKeySequence("F")}, [this] { setZoom(0); });
    add(viewMenu, "1:1", {QKeySequence("1")}, [this] { setZoom(1); });
    add(viewMenu, "2x", {QKeySequence("2")}, [this] { setZoom(2); });
    add(viewMenu, "3x", {QKeySequence("3")}, [this] { setZoom(3); });
    add(viewMenu, "4x", {QKeySequence("4")}, [this] { setZoom(4); });
    add(viewMenu, "Zoom &In", {QKeySequence::ZoomIn, QKeySequence("+"), QKeySequence("=")}, [this] { zoomBy(1); });
    add(viewMenu, "Zoom &Out", {QKeySequence::ZoomOut, QKeySequence("-")}, [this] { zoomBy(-1); });
    viewMenu->addSeparator();
    QAction* aspect = add(viewMenu, "Display &Aspect", {QKeySequence("A")}, [this] { toggleAspect(); });
    aspect->setCheckable(true);
    aspect->setChecked(aspect_);
    add(viewMenu, "F&ull Screen", {QKeySequence::FullScreen, QKeySequence("F11")}, [this] { toggleFullScreen(); });
    viewMenu->addSeparator();
    viewMenu->addAction(detailsDock_->toggleViewAction());
    viewMenu->addAction(stripDock_->toggleViewAction());
    QMenu* go = menuBar()->addMenu(say("&Go"));
    add(go, "&Next Picture", {QKeySequence(Qt::Key_Right), QKeySequence(Qt::Key_PageDown), QKeySequence(Qt::Key_Space)},
        [this] { step(1); });
    add(go, "&Previous Picture", {QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_PageUp), QKeySequence(Qt::Key_Backspace)},
        [this] { step(-1); });
    add(go, "&First Picture", {QKeySequence(Qt::Key_Home)}, [this] { showEntry(0); });
    // An empty list gives -1, which showEntry() ignores.
    add(go, "&Last Picture", {QKeySequence(Qt::Key_End)}, [this] { showEntry(int(entries_.size()) - 1); });
    // Escape is in no menu, so the action is added to the window itself; outside full screen it
    // does nothing.
    auto* leave = new QAction(this);
    leave->setShortcut(Qt::Key_Escape);
    connect(leave, &QAction::triggered, this, [this] {
        if (isFullScreen()) toggleFullScreen();
    });
    addAction(leave);
}

void Window::openPaths(const QStringList& paths)
{
    QStringList entries;
    int start = 0;
    for (const QString& p : paths) {
        QFileInfo f(p);
        // Made absolute so that it can be matched against picturesIn() below. A path that does not
        // exist stays as given: it may be the compound name of a picture inside an archive, and
        // otherwise loadShown() reports the error.
        QString name = f.exists() ? f.absoluteFilePath() : p;
        if (f.isDir()) {
            entries += picturesIn(name);
            continue;
        }
        // Tested before the single-file case, so an archive given alone opens its own pictures and
        // not its neighbours. A file with no pictures inside goes on as an ordinary file.
        if (QStringList inside = picturesInside(name); !inside.isEmpty()) {
            entries += inside;
            continue;
        }
        if (paths.size() == 1 && f.isFile()) {
            // A single picture is shown among the other pictures of its folder.
            entries = picturesIn(f.absolutePath());
            // A file whose extension no installed format has is missing from the list and goes in
            // front. With a.mag, b.mag and c.mag in the folder, opening b.mag gives start 1; given
            // several paths, start stays 0.
            if (!entries.contains(name)) entries.prepend(name);
            start = int(entries.indexOf(name));
            continue;
        }
        entries.append(name);
    }
    entries_ = entries;
    // The old index must not outlive the old list: writeState() reads entries_[index_] whenever
    // index_ is not negative.
    index_ = -1;
    fillThumbnails();
    if (entries_.isEmpty()) {
        shown_ = {};
        view_->setImage({});
        view_->setMessage(say("no pictures in this folder"));
        showDetails();
        writeState();
        return;
    }
    showEntry(start);
}

void Window::showEntry(int index)
{
    if (index < 0 || index >= entries_.size()) return;
    index_ = index;
    // Decodes in the window's thread, so input waits until it is done. A failure leaves its reason
    // in shown_ and normally no image, and the view then draws the message.
    shown_ = loadShown(entries_[index]);
    if (!shown_.ok()) view_->setMessage(say("Cannot show this picture") + "\n\n" + shown_.error);
    view_->setImage(currentImage());
    if (!shown_.damage.isEmpty()) {
        damage_->setText("<b>" + escaped(say("Damaged file: what it still holds is shown.")) + "</b><br>" +
                         escaped(shown_.damage.join('\n')));
        damage_->show();
    } else {
        damage_->hide();
    }
    {
        // Blocked so that moving the strip's selection to match does not call back into the row
        // handler.
        QSignalBlocker block(strip_);
        strip_->setCurrentRow(index);
    }
    setWindowTitle(QFileInfo(entries_[index]).fileName() + " - zvview");
    showDetails();
    layoutPicture();
}

QImage Window::currentImage() const { return aspect_ ? shown_.display : shown_.stored; }

void Window::step(int delta)
{
    if (entries_.isEmpty()) return;
    // Stops at both ends instead of wrapping: from index 0, a step of -1 stays at 0.
    showEntry(std::clamp(index_ + delta, 0, int(entries_.size()) - 1));
}

void Window::setZoom(int zoom)
{
    zoom_ = std::clamp(zoom, 0, PictureView::kMaxZoom);
    layoutPicture();
}

void Window::zoomBy(int steps)
{
    int from = zoom_;
    if (from == 0) {
        // From fit, the next integer zoom up or down from the fitted scale.
        QRect r = view_->pictureRect();
        QImage img = currentImage();
        // Fit never enlarges, so the ratio is 1 at full size and 0 when shrunk, and max() makes
        // both 1. For a 640-wide picture fitted to 500 the next line takes from back to 0, so one
        // step in gives 1:1; a picture already at full size goes to 2:1.
        from = img.isNull() || img.width() == 0 ? 1 : std::max(1, r.width() / img.width());
        if (steps > 0 && r.width() < img.width() * from) --from;
    }
    // The lower bound is 1, so stepping never lands on fit, which is chosen with setZoom(0).
    setZoom(std::clamp(from + steps, 1, PictureView::kMaxZoom));
}

void Window::toggleAspect()
{
    aspect_ = !aspect_;
    // Both forms were made when the picture was loaded, so nothing is decoded again.
    view_->setImage(currentImage());
    showDetails();
    layoutPicture();
}

void Window::toggleFullScreen()
{
    bool full = !isFullScreen();
    menuBar()->setVisible(!full);
    statusBar()->setVisible(!full);
    detailsDock_->setVisible(!full);
    stripDock_->setVisible(!full);
    if (full)
        showFullScreen();
    else
        showNormal();
    layoutPicture();
}

void Window::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    layoutPicture();
}

// Fit fills the visible area; an integer zoom sizes the picture area to
// the zoomed picture (at least the visible area, so it stays centred).
void Window::layoutPicture()
{
    // Comes first: the view's setZoom() also resizes it to its hint, and the code below then gives
    // it the final size.
    view_->setZoom(zoom_);
    // This is the area without scroll bars, so the result does not depend on whether they are
    // showing now.
    QSize visible = scroll_->maximumViewportSize();
    if (zoom_ == 0) {
        scroll_->setWidgetResizable(true);
    } else {
        scroll_->setWidgetResizable(false);
        QSize want = currentImage().size() * zoom_;
        // With 740 x 500 visible, a 640 x 400 picture at 1:1 gets a view of 740 x 500 and is
        // centred in it; at 2:1 the view is 1280 x 800 and scrolls. Without a picture the view
        // fills the visible area for its message.
        view_->resize(want.expandedTo(visible));
    }
    QImage img = currentImage();
    QString where = entries_.isEmpty() ? QString() : QString("%1 / %2   ").arg(index_ + 1).arg(entries_.size());
    QString size = img.isNull() ? QString() : QString("%1 x %2   ").arg(img.width()).arg(img.height());
    statusBar()->showMessage(where + size + zoomName(zoom_));
    writeState();
}

void Window::showDetails()
{
    if (!shown_.ok() || !shown_.picture) {
        // With nothing loaded the path is empty and the pane stays blank; after a failed load it
        // shows the file's name and the reason.
        details_->setHtml(shown_.path.isEmpty() ? QString() : "<p><b>" + escaped(QFileInfo(shown_.path).fileName()) +
                                                                  "</b></p><p>" + escaped(shown_.error) + "</p>");
        return;
    }
    QString html = "<p><b>" + escaped(QFileInfo(shown_.path).fileName()) + "</b></p><table>";
    auto row = [&html](const QString& key, const QString& value) {
        html += "<tr><td><i>" + escaped(key) + "</i>&nbsp;</td><td>" + escaped(value) + "</td></tr>";
    };
    row(say("Format"), shown_.format);
    row(say("Size"), QString("%1 x %2 %3").arg(shown_.display.width()).arg(shown_.display.height()).arg(say("pixels")));
    if (shown_.stored.size() != shown_.display.size())
        row(say("Stored"), QString("%1 x %2").arg(shown_.stored.width()).arg(shown_.stored.height()));
    row(say("Colours"), shown_.bitCount > 8 ? say("direct colour") : QString::number(shown_.palette.size()));
    for (const auto& [key, value] : shown_.texts) row(key, value);
    html += "</table>";
    if (!shown_.palette.isEmpty()) {
        html += "<p><i>" + escaped(say("Palette")) + "</i></p><table cellspacing=1><tr>";
        for (int i = 0; i < shown_.palette.size(); ++i) {
            // Rows of 16: i = 16 starts the second, and the test on i keeps an empty row from
            // opening the table.
            if (i && i % 16 == 0) html += "</tr><tr>";
            html += QString("<td bgcolor='%1' width=12 height=12>&nbsp;</td>").arg(QColor(shown_.palette[i]).name());
        }
        html += "</tr></table>";
    }
    if (!shown_.notes.isEmpty()) html += "<p><i>" + escaped(say("Notes")) + "</i><br>" + escaped(shown_.notes.join('\n')) + "</p>";
    details_->setHtml(html);
}

void Window::fillThumbnails()
{
    // Each call starts a new generation. If folder A's list is 1 and B's is 2, a job of A that was
    // already running reports 1 and thumbnailReady() drops it; those still queued are removed by
    // clear().
    int generation = ++generation_;
    QThreadPool::globalInstance()->clear();
    strip_->clear();
    thumbnailsDone_ = 0;
    QPixmap blank(kThumbnailSide, kThumbnailSide);
    blank.fill(QColor(0x50, 0x50, 0x50));
    QPointer<Window> self(this);
    for (int i = 0; i < entries_.size(); ++i) {
        auto* item = new QListWidgetItem(QIcon(blank), QFileInfo(entries_[i]).fileName());
        item->setToolTip(entries_[i]);
        strip_->addItem(item);
        // Copied for the job, since entries_ may be replaced while it runs.
        QString path = entries_[i];
        // Decoded in the pool's threads; the window only sets the icon.
        QThreadPool::globalInstance()->start([self, generation, i, path] {
            QImage image = thumbnailOf(path, kThumbnailSide);
            if (!self) return;
            // Queued into the window's thread, the one place where widgets and pixmaps may be
            // used.
            QMetaObject::invokeMethod(self, [self, generation, i, image] {
                if (self) self->thumbnailReady(generation, i, image);
            }, Qt::QueuedConnection);
        });
    }
}

void Window::thumbnailReady(int generation, int index, const QImage& image)
{
    // The generation is compared because an index from an old list could name a different picture
    // in this one.
    if (generation != generation_ || index >= strip_->count()) return;
    // Failed thumbnails count too and keep the grey icon, so the total is reached even with
    // unreadable files.
    ++thumbnailsDone_;
    if (!image.isNull()) strip_->item(index)->setIcon(QIcon(QPixmap::fromImage(image)));
    if (thumbnailsDone_ == strip_->count()) writeState();
}

void Window::openDialog()
{
    QStringList files = QFileDialog::getOpenFileNames(
        this, say("Open Pictures"), QString(),
        say("Pictures") + " (" + pictureExtensions().join(' ') + ");;" + say("All files") + " (*)");
    if (!files.isEmpty()) openPaths(files);
}

void Window::openFolderDialog()
{
    QString folder = QFileDialog::getExistingDirectory(this, say("Open Folder"));
    if (!folder.isEmpty()) openPaths({folder});
}

void Window::saveAs()
{
    if (!shown_.picture) return;
    QFileInfo source(shown_.path);
    // A picture inside an archive is saved beside nothing that exists.
    QDir folder = source.dir().exists() ? source.dir() : QDir::home();
    QList<SaveFormat> formats = saveFormats();
    if (formats.isEmpty()) return;
    QStringList filters;
    for (const SaveFormat& f : formats) filters.append(f.filter);
    QString selected = filters.front();
    QString path = QFileDialog::getSaveFileName(this, say("Save As"),
                                                folder.filePath(source.completeBaseName() + "." + formats.front().extension),
                                                filters.join(";;"), &selected);
    if (path.isEmpty()) return;
    // filters and formats run in parallel, so the chosen filter's position picks the extension;
    // for a filter not in the list, -1 becomes 0 and the first format is used. A name that has a
    // suffix keeps it, and that suffix alone decides the format.
    if (QFileInfo(path).suffix().isEmpty()) path += "." + formats[std::max<qsizetype>(0, filters.indexOf(selected))].extension;
    Reduction reduction;
    if (needsReduction(shown_, path) && !askReduction(this, reduction)) return;
    try {
        savePicture(shown_, path, reduction);
        statusBar()->showMessage(say("Saved") + ": " + path, 5000);
    } catch (const std::exception& e) {
        QMessageBox::warning(this, say("Cannot save"), path + "\n\n" + QString::fromUtf8(e.what()));
    }
}

void Window::copy()
{
    QImage img = currentImage();
    if (img.isNull()) return;
    // Copies the picture at its own size, whatever the zoom, in the aspect form now shown.
    QApplication::clipboard()->setImage(img.convertToFormat(QImage::Format_RGB32));
    statusBar()->showMessage(say("Copied to the clipboard"), 3000);
}

void Window::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void Window::dropEvent(QDropEvent* event)
{
    QStringList paths;
    // Links that are not local files are skipped, and a drop of nothing else leaves the list as it
    // is.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    if (!paths.isEmpty()) openPaths(paths);
}

// For tests: the window's state as JSON in ZVVIEW_STATE_FILE after every
// change (the picture's place on the screen, zoom, aspect, notes).
void Window::writeState() const
{
    if (stateFile_.isEmpty()) return;
    QJsonObject o;
    o["file"] = index_ >= 0 ? entries_[index_] : QString();
    o["index"] = index_;
    o["count"] = int(entries_.size());
    o["zoom"] = zoom_;
    o["aspect"] = aspect_;
    o["fullScreen"] = isFullScreen();
    QImage img = currentImage();
    o["width"] = img.width();
    o["height"] = img.height();
    QRect r = view_->pictureRect();
    // Screen coordinates of the whole picture, which may reach past the visible area when the view
    // scrolls.
    QPoint at = view_->mapToGlobal(r.topLeft());
    o["rect"] = QJsonArray{at.x(), at.y(), r.width(), r.height()};
    o["visible"] = view_->isVisible() && !view_->visibleRegion().isEmpty();
    o["error"] = shown_.error;
    o["damage"] = QJsonArray::fromStringList(shown_.damage);
    o["thumbnails"] = thumbnailsDone_;
    // QSaveFile writes a temporary file and puts it in place at commit(), so a test polling the
    // path does not read half the JSON.
    QSaveFile out(stateFile_);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
        out.commit();
    }
}

} // namespace zvview

// The viewer's window: the picture, its details, the folder's thumbnails.
#ifndef ZVVIEW_WINDOW_H
#define ZVVIEW_WINDOW_H

#include "zvview_picture.h"

#include <QMainWindow>
#include <QStringList>

class QLabel;
class QListWidget;
class QScrollArea;
class QTextBrowser;
class QDockWidget;

namespace zvview {

class PictureView;

class Window : public QMainWindow {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;
    // Files are shown with the other pictures of their folder; folders with
    // the pictures they hold. Several names give exactly those.
    void openPaths(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeActions();
    void makeDocks();
    void showEntry(int index);
    void step(int delta);
    void setZoom(int zoom);
    void zoomBy(int steps);
    void toggleAspect();
    void toggleFullScreen();
    void openDialog();
    void openFolderDialog();
    void saveAs();
    void copy();
    void layoutPicture();
    void showDetails();
    void fillThumbnails();
    void thumbnailReady(int generation, int index, const QImage& image);
    void writeState() const;
    QImage currentImage() const;

    QStringList entries_;
    int index_ = -1;
    Shown shown_;
    int zoom_ = 0; // 0: fit
    bool aspect_ = true;
    int generation_ = 0;
    int thumbnailsDone_ = 0;
    QString stateFile_;

    PictureView* view_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* damage_ = nullptr;
    QTextBrowser* details_ = nullptr;
    QListWidget* strip_ = nullptr;
    QDockWidget* detailsDock_ = nullptr;
    QDockWidget* stripDock_ = nullptr;
};

} // namespace zvview

#endif

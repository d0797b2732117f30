// The picture area: nearest-neighbour, no smoothing, at fit or at an
// integer zoom, centred.
#ifndef ZVVIEW_VIEW_H
#define ZVVIEW_VIEW_H

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

namespace zvview {

class PictureView : public QWidget {
    Q_OBJECT
public:
    explicit PictureView(QWidget* parent = nullptr);
    void setImage(const QImage& image); // a null image shows the message
    void setMessage(const QString& text);
    void setZoom(int zoom); // 0: fit; 1..kMaxZoom
    int zoom() const { return zoom_; }
    // The picture's rectangle in this widget's coordinates.
    QRect pictureRect() const;
    QSize sizeHint() const override;
    static constexpr int kMaxZoom = 8;

signals:
    void wheelZoom(int steps);

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QImage image_;
    QString message_;
    int zoom_ = 0;
};

} // namespace zvview

#endif

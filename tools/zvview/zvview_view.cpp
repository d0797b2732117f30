/*
 * Paints one picture, or a message while there is none, in a dark area. setImage() and setZoom()
 * store their value, resize the widget to its hint and repaint; pictureRect() then works out from
 * the widget's actual size where the picture lies, for painting and for callers. Wheel turns are
 * only signalled, so the zoom itself changes through setZoom().
 */
#include "zvview_view.h"

#include <QPainter>
#include <QPalette>
#include <QWheelEvent>

namespace zvview {

PictureView::PictureView(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    p.setColor(QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
    setPalette(p);
    setFocusPolicy(Qt::NoFocus);
}

void PictureView::setImage(const QImage& image)
{
    image_ = image;
    updateGeometry();
    adjustSize();
    update();
}

void PictureView::setMessage(const QString& text)
{
    message_ = text;
    update();
}

void PictureView::setZoom(int zoom)
{
    zoom_ = qBound(0, zoom, kMaxZoom);
    updateGeometry();
    adjustSize();
    update();
}

QSize PictureView::sizeHint() const
{
    // Fit has no size of its own: this is only a hint, and the scroll area sets the real size.
    if (image_.isNull() || zoom_ == 0) return {320, 240};
    return image_.size() * zoom_;
}

QRect PictureView::pictureRect() const
{
    if (image_.isNull()) return {};
    QSize size = image_.size() * qMax(zoom_, 1);
    if (zoom_ == 0) {
        // The largest size that fits, never enlarged past 1:1 when it fits.
        size = image_.size();
        // A 640 x 400 picture in a 500 x 500 area becomes 500 x 312 and starts at (0, 94).
        if (size.width() > width() || size.height() > height()) size.scale(this->size(), Qt::KeepAspectRatio);
    }
    // Offsets stop at 0, so a picture larger than the widget starts at its corner and not outside
    // it.
    return {(width() - size.width()) / 2 > 0 ? (width() - size.width()) / 2 : 0,
            (height() - size.height()) / 2 > 0 ? (height() - size.height()) / 2 : 0, size.width(), size.height()};
}

void PictureView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (image_.isNull()) {
        painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, message_);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(pictureRect(), image_);
}

void PictureView::wheelEvent(QWheelEvent* event)
{
    // One wheel notch is 120. Smaller turns divide to 0 and go to the base class, which ignores
    // them, so the scroll area can scroll.
    int steps = event->angleDelta().y() / 120;
    if (steps == 0) {
        QWidget::wheelEvent(event);
        return;
    }
    emit wheelZoom(steps);
    event->accept();
}

} // namespace zvview

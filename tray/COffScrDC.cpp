/*
 * Buffers a window's painting in device pixels: at ratio 1.5, 200 by 100 becomes 300 by 150.
 */
#include "tray/COffScrDC.h"

namespace {

QPixmap PixmapFor(const QWidget& window) {
  const qreal ratio = window.devicePixelRatioF();
  QPixmap pixmap(window.size() * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

COffScrDC::COffScrDC(QPainter& paintDC, const QWidget& window)
    : m_target(paintDC), m_bitmap(PixmapFor(window)), m_painter(&m_bitmap) {}

COffScrDC::~COffScrDC() {
  // Ended first, so the pixmap is complete when drawn.
  m_painter.end();
  m_target.drawPixmap(0, 0, m_bitmap);
}

// Drawing off screen: a pixmap of the window's size to paint into, copied whole onto the
// target painter (the window's paint painter) when the object goes, so frequent repaints do
// not flicker. Built inside a paint event. GUI thread only.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QWidget>

class COffScrDC {
 public:
  COffScrDC(QPainter& paintDC, const QWidget& window);
  // Copies the pixmap to the target at (0, 0).
  ~COffScrDC();
  COffScrDC(const COffScrDC&) = delete;
  COffScrDC& operator=(const COffScrDC&) = delete;

  QPainter& Painter() { return m_painter; }
  QPainter* operator->() { return &m_painter; }

 private:
  QPainter& m_target;
  QPixmap m_bitmap;
  QPainter m_painter;
};

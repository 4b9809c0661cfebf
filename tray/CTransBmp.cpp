/*
 * Derives a picture's size and masked copy on demand and keeps both until SetImage replaces the
 * picture, so a caller can go straight from loading to DrawTrans.
 */
#include "tray/CTransBmp.h"

#include "tray/TrayResources.h"

bool CTransBmp::LoadBitmap(int resourceId) {
  const QImage image = LoadBitmapResource(resourceId);
  if (image.isNull()) return false;
  SetImage(image);
  return true;
}

void CTransBmp::SetImage(const QImage& image) {
  m_bitmap = QPixmap::fromImage(image);
  // Zero sizes and a null m_masked mark the derived values as stale; the next use rebuilds them
  // from the new picture.
  m_width = 0;
  m_height = 0;
  m_mask = QBitmap();
  m_masked = QPixmap();
}

void CTransBmp::ReadSize() {
  if (m_width == 0 || m_height == 0) {
    m_width = m_bitmap.width();
    m_height = m_bitmap.height();
  }
}

int CTransBmp::GetWidth() {
  ReadSize();
  return m_width;
}

int CTransBmp::GetHeight() {
  ReadSize();
  return m_height;
}

void CTransBmp::CreateMask() {
  if (m_bitmap.isNull()) return;
  const QColor background = m_bitmap.toImage().pixelColor(0, 0);
  m_mask = m_bitmap.createMaskFromColor(background, Qt::MaskInColor);
  // The mask goes on a copy, which leaves m_bitmap unmasked.
  m_masked = m_bitmap;
  m_masked.setMask(m_mask);
}

void CTransBmp::DrawTrans(QPainter& painter, int x, int y) {
  if (m_bitmap.isNull()) return;
  if (m_masked.isNull()) CreateMask();
  painter.drawPixmap(x, y, m_masked);
}

// A picture drawn with one colour transparent: the colour of its top-left pixel. The main
// window and several pages draw their banners and pictures with it. GUI thread only.
#pragma once

#include <QBitmap>
#include <QImage>
#include <QPainter>
#include <QPixmap>

class CTransBmp {
 public:
  CTransBmp() = default;

  // The built-in picture id; false when there is none.
  bool LoadBitmap(int resourceId);
  void SetImage(const QImage& image);

  // The size, read from the picture the first time either is asked.
  int GetWidth();
  int GetHeight();

  // The mask: every pixel of the top-left pixel's colour transparent, the others opaque.
  void CreateMask();
  // Draws the picture at (x, y), its transparent pixels leaving what lies below.
  void DrawTrans(QPainter& painter, int x, int y);

 private:
  void ReadSize();

  QPixmap m_bitmap;
  int m_width = 0;
  int m_height = 0;
  QBitmap m_mask;
  QPixmap m_masked;  // the picture with the mask applied
};

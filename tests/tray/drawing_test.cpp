/*
 * Checks two drawing helpers by painting into small images and reading single pixels back, one for
 * pictures with a transparent colour and one for painting off screen. Each painter has to finish
 * before its result is read.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "TrayTestSupport.h"
#include "tray/COffScrDC.h"
#include "tray/CTransBmp.h"

namespace {

TEST(CTransBmp, TheTopLeftColourIsTransparent) {
  QImage picture(8, 6, QImage::Format_RGB32);
  picture.fill(Qt::magenta);
  for (int y = 2; y < 4; ++y) {
    for (int x = 2; x < 6; ++x) picture.setPixelColor(x, y, Qt::blue);
  }
  CTransBmp bitmap;
  bitmap.SetImage(picture);
  EXPECT_EQ(bitmap.GetWidth(), 8);
  EXPECT_EQ(bitmap.GetHeight(), 6);

  // The picture drawn at (2, 2) covers x 2 to 9 and y 2 to 7; its blue block, x 2 to 5 and y 2 to
  // 3, lands on x 4 to 7 and y 4 to 5.
  QImage target(12, 10, QImage::Format_RGB32);
  target.fill(Qt::green);
  {
    QPainter painter(&target);
    bitmap.DrawTrans(painter, 2, 2);
  }
  EXPECT_EQ(target.pixelColor(2, 2), QColor(Qt::green)) << "a magenta pixel leaves what lies below";
  EXPECT_EQ(target.pixelColor(9, 7), QColor(Qt::green));
  EXPECT_EQ(target.pixelColor(4, 4), QColor(Qt::blue));
  EXPECT_EQ(target.pixelColor(7, 5), QColor(Qt::blue));
  EXPECT_EQ(target.pixelColor(11, 9), QColor(Qt::green)) << "outside the picture";

  EXPECT_FALSE(bitmap.LoadBitmap(9999)) << "no such picture";
}

TEST(COffScrDC, PaintsOffScreenAndCopiesTheWholeWhenItGoes) {
  QWidget window;
  window.resize(40, 30);
  QImage screen(40, 30, QImage::Format_RGB32);
  screen.fill(Qt::white);
  QPainter paintDC(&screen);
  {
    // The block ends the life of dc while paintDC is still active, as its destructor does the
    // copying.
    COffScrDC dc(paintDC, window);
    dc->fillRect(QRect(0, 0, 40, 30), Qt::yellow);
    dc->fillRect(QRect(10, 10, 5, 5), Qt::red);
    EXPECT_EQ(screen.pixelColor(12, 12), QColor(Qt::white)) << "nothing reaches the window while painting";
  }
  paintDC.end();
  EXPECT_EQ(screen.pixelColor(12, 12), QColor(Qt::red));
  EXPECT_EQ(screen.pixelColor(39, 29), QColor(Qt::yellow));
}

}  // namespace

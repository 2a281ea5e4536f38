// The programs' pictures, drawn at run time: a small ferry carrying a
// letter for the icon, a dog's head with a letter for the button column,
// a harbour scene for the About window, and the tray tool's power symbol.
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "platform/forms/qt/QtAccess.h"

namespace platform::forms {

namespace {

const QColor Navy(0, 0, 128);
const QColor Sea(30, 90, 170);
const QColor Hull(200, 40, 40);
const QColor Paper(250, 246, 232);
const QColor Stamp(220, 170, 30);

// Gives draw a painter in logical units whatever the screen's scale: at ratio 2 a 32 by 32 picture
// has 64 by 64 pixels, yet is still drawn in coordinates 0 to 32.
template <class TDraw>
QPixmap Paint(int width, int height, TDraw draw) {
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(width, height) * ratio);
  // Must be set before the painter is opened on the pixmap, since the painter takes its scale from
  // it.
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap's contents are undefined, so areas the drawing leaves bare would otherwise show
  // garbage.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  draw(painter);
  return pixmap;
}

// A letter seen from the front, its flap drawn as a V.
void DrawLetter(QPainter& p, const QRectF& r) {
  // The outline follows the letter's width but stays at least 0.8: in the 32-unit icon the letter
  // is 12.8 wide, which alone would give about 0.71.
  p.setPen(QPen(QColor(90, 70, 40), std::max(0.8, r.width() / 18)));
  p.setBrush(Paper);
  p.drawRect(r);
  QPolygonF flap;
  flap << r.topLeft() << QPointF(r.center().x(), r.top() + r.height() * 0.55) << r.topRight();
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(flap);
  // The stamp is a fifth of the letter's width. On a 30-wide letter that is 6 by 4.8, set 1.2 in
  // from the right edge.
  const qreal s = r.width() / 5;
  p.setPen(Qt::NoPen);
  p.setBrush(Stamp);
  p.drawRect(QRectF(r.right() - s * 1.2, r.top() + s * 0.25, s, s * 0.8));
}

// A ferry on a unit box: hull, cabin with windows, funnel.
void DrawFerry(QPainter& p, const QRectF& box) {
  const qreal w = box.width(), h = box.height();
  // Maps fractions of the box to picture coordinates, so one set of numbers serves each size. In
  // the About scene's box, at(0, 0.55) is (38, 86.5), just below the horizon at 86.
  auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * w, box.top() + y * h); };
  QPolygonF hull;
  hull << at(0.0, 0.55) << at(1.0, 0.55) << at(0.86, 0.9) << at(0.12, 0.9);
  p.setPen(Qt::NoPen);
  p.setBrush(Hull);
  p.drawPolygon(hull);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(at(0.2, 0.3), at(0.78, 0.55)));
  p.setBrush(Navy);
  // The windows start at 0.25, 0.38, 0.51 and 0.64 of the width; the last ends at 0.71, inside the
  // cabin's edge at 0.78.
  for (int i = 0; i < 4; ++i) p.drawEllipse(QRectF(at(0.25 + i * 0.13, 0.37), QSizeF(w * 0.07, h * 0.09)));
  p.setBrush(QColor(40, 40, 40));
  p.drawRect(QRectF(at(0.55, 0.1), at(0.66, 0.3)));
}

void DrawWaves(QPainter& p, qreal left, qreal right, qreal y, qreal amplitude, const QColor& color, qreal width) {
  QPainterPath path(QPointF(left, y));
  // One wave, a crest then a trough, is four amplitudes long. The amplitude must be positive, or
  // the loop below would not advance. The curve reaches only half the height of its control
  // points.
  const qreal step = amplitude * 4;
  // Only whole waves are drawn, so the line may pass right by less than one step: from 2 to 104
  // with amplitude 1.6, sixteen waves of 6.4 end at 104.4.
  for (qreal x = left; x < right; x += step) {
    path.quadTo(QPointF(x + step / 4, y - amplitude), QPointF(x + step / 2, y));
    path.quadTo(QPointF(x + 3 * step / 4, y + amplitude), QPointF(x + step, y));
  }
  p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

QPixmap DrawIcon(int size) {
  return Paint(size, size, [size](QPainter& p) {
    const qreal s = size;
    QRectF disc(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
    QLinearGradient sky(disc.topLeft(), disc.bottomLeft());
    sky.setColorAt(0, QColor(120, 190, 240));
    // Two stops only 0.01 apart make a sharp horizon within a single gradient.
    sky.setColorAt(0.62, QColor(200, 230, 250));
    sky.setColorAt(0.63, Sea);
    sky.setColorAt(1, Navy);
    p.setPen(QPen(Navy, std::max(1.0, s / 24)));
    p.setBrush(sky);
    p.drawEllipse(disc);
    DrawFerry(p, QRectF(s * 0.14, s * 0.38, s * 0.72, s * 0.34));
    DrawLetter(p, QRectF(s * 0.3, s * 0.12, s * 0.4, s * 0.26));
    // Below 24 the waves would be too fine to see: at 16 the amplitude is 0.4, a crest of 0.2.
    if (size >= 24) DrawWaves(p, s * 0.15, s * 0.85, s * 0.8, s * 0.025, Qt::white, s / 24);
  });
}

// A dog, head on, holding a letter.
QPixmap DrawFido() {
  // The picture has one fixed size, so coordinates are plain units. Order matters: the ears come
  // first so that the head covers their inner sides, and the letter last so that it overlaps the
  // chin.
  return Paint(47, 49, [](QPainter& p) {
    const QColor fur(170, 110, 50), ear(90, 55, 25);
    p.setPen(Qt::NoPen);
    p.setBrush(ear);
    p.drawEllipse(QRectF(2, 6, 13, 25));
    p.drawEllipse(QRectF(32, 6, 13, 25));
    p.setBrush(fur);
    p.drawEllipse(QRectF(9, 3, 29, 33));
    p.setBrush(QColor(245, 230, 205));
    p.drawEllipse(QRectF(14, 19, 19, 15));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(15, 11, 7, 7));
    p.drawEllipse(QRectF(25, 11, 7, 7));
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(17.5, 13, 3.5, 4));
    p.drawEllipse(QRectF(26.5, 13, 3.5, 4));
    p.drawEllipse(QRectF(20.5, 20, 6, 4.5));
    p.setPen(QPen(Qt::black, 1));
    p.drawLine(QPointF(23.5, 24), QPointF(23.5, 27));
    DrawLetter(p, QRectF(12, 29, 23, 16));
  });
}

// A harbour at dusk: the ferry under way below a letter that flies in.
QPixmap DrawAbout() {
  return Paint(106, 134, [](QPainter& p) {
    // Half-unit edges centre the one-unit frame line on whole units: the left side covers 0 to 1
    // and the right side 105 to 106.
    const QRectF frame(0.5, 0.5, 105, 133);
    QLinearGradient sky(0, 0, 0, 86);
    sky.setColorAt(0, QColor(40, 70, 150));
    sky.setColorAt(0.7, QColor(240, 170, 110));
    sky.setColorAt(1, QColor(250, 220, 160));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRect(frame);
    p.setBrush(QColor(255, 235, 150));
    p.drawEllipse(QRectF(62, 56, 26, 26));
    QLinearGradient sea(0, 86, 0, 134);
    sea.setColorAt(0, Sea);
    sea.setColorAt(1, Navy);
    p.setBrush(sea);
    p.drawRect(QRectF(0.5, 86, 105, 47.5));
    // The lighthouse on its rock.
    p.setBrush(QColor(60, 50, 45));
    p.drawEllipse(QRectF(2, 80, 28, 14));
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF() << QPointF(10, 84) << QPointF(22, 84) << QPointF(20, 52) << QPointF(12, 52));
    p.setBrush(Hull);
    p.drawRect(QRectF(11.2, 62, 9.6, 5));
    p.drawRect(QRectF(10.5, 74, 11, 5));
    p.setBrush(QColor(255, 240, 120));
    p.drawRect(QRectF(12, 45, 8, 7));
    p.setBrush(QColor(40, 40, 40));
    p.drawPolygon(QPolygonF() << QPointF(10, 45) << QPointF(22, 45) << QPointF(16, 39));
    DrawFerry(p, QRectF(38, 70, 60, 30));
    DrawWaves(p, 2, 104, 104, 1.6, QColor(200, 225, 255), 1.2);
    DrawWaves(p, 8, 100, 116, 1.6, QColor(160, 200, 245), 1.2);
    DrawWaves(p, 2, 104, 127, 1.6, QColor(120, 170, 235), 1.2);
    // The letter on its way, with a trail.
    p.setPen(QPen(QColor(255, 255, 255, 170), 1.4, Qt::DashLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 30), QPointF(44, 20));
    p.drawLine(QPointF(14, 38), QPointF(44, 27));
    DrawLetter(p, QRectF(46, 12, 30, 20));
    p.setPen(QPen(Navy, 1));
    // The frame is drawn last to cover the edges of sky and sea. Without clearing the brush, this
    // rectangle would fill over the whole scene.
    p.setBrush(Qt::NoBrush);
    p.drawRect(frame);
  });
}

// The tray tool's icon: a power symbol, white on a red disc.
QPixmap DrawHaltbox(int size) {
  return Paint(size, size, [size](QPainter& p) {
    const qreal s = size;
    p.setPen(QPen(QColor(120, 0, 0), std::max(1.0, s / 20)));
    p.setBrush(QColor(200, 30, 30));
    p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    // At size 32 the stroke is about 3.6 wide; the minimum of 1.5 takes over below 13.5.
    QPen stroke(Qt::white, std::max(1.5, s / 9), Qt::SolidLine, Qt::RoundCap);
    p.setPen(stroke);
    p.setBrush(Qt::NoBrush);
    // The ring open at the top, and the bar through the opening.
    p.drawArc(QRectF(s * 0.25, s * 0.27, s * 0.5, s * 0.5), 120 * 16, -240 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.18), QPointF(s * 0.5, s * 0.5));
  });
}

}  // namespace

// Names are matched exactly, case included. An unknown name gives a null pixmap, so callers need
// to allow for one.
QPixmap DrawPicture(std::string_view name) {
  if (name == "haltbox") return DrawHaltbox(32);
  if (name == "netferry") return DrawIcon(32);
  if (name == "fido") return DrawFido();
  if (name == "about") return DrawAbout();
  return QPixmap();
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size is drawn afresh, not scaled from one picture, so line widths keep their minimums and
  // the 16 version leaves out the waves.
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size));
  return icon;
}

}  // namespace platform::forms

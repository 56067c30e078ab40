// Draws the Kavori brand mark: a blue rounded tile holding a white invoice
// sheet with a tick, alone (the window icon) and beside the word "Kavori"
// (the sidebar logo). Usage: kavori-brand-art <output folder>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Every length is a fraction of the box width, so one drawing serves all sizes; the box must be
// square, as both callers pass it. Later shapes cover earlier ones, so the order tile, sheet,
// corner, lines, tick matters.
void draw_mark(QPainter& p, const QRectF& box) {
  const double s = box.width();
  QLinearGradient tile(box.topLeft(), box.bottomRight());
  tile.setColorAt(0, QColor("#3B82F6"));
  tile.setColorAt(1, QColor("#1D4ED8"));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(box, s * 0.22, s * 0.22);

  // The invoice sheet with a folded corner.
  const double l = box.left() + s * 0.27, t = box.top() + s * 0.18;
  // With s = 100 the sheet is 46 wide and 62 high and starts at 27, 18. That leaves 27 on both
  // sides, 18 above and 20 below.
  const double w = s * 0.46, h = s * 0.62, fold = s * 0.13;
  QPainterPath sheet;
  sheet.moveTo(l, t);
  sheet.lineTo(l + w - fold, t);
  sheet.lineTo(l + w, t + fold);
  sheet.lineTo(l + w, t + h);
  sheet.lineTo(l, t + h);
  sheet.closeSubpath();
  p.setBrush(QColor("#FFFFFF"));
  p.drawPath(sheet);
  QPainterPath corner;
  // This triangle lies inside the sheet's cut corner and reads as the flap turned inward; drawn
  // before the sheet it would be hidden.
  corner.moveTo(l + w - fold, t);
  corner.lineTo(l + w - fold, t + fold);
  corner.lineTo(l + w, t + fold);
  corner.closeSubpath();
  p.setBrush(QColor("#BFDBFE"));
  p.drawPath(corner);

  // Two text lines and a tick.
  p.setBrush(QColor("#93C5FD"));
  p.drawRoundedRect(QRectF(l + w * 0.16, t + h * 0.22, w * 0.5, s * 0.045), s * 0.02, s * 0.02);
  p.drawRoundedRect(QRectF(l + w * 0.16, t + h * 0.36, w * 0.68, s * 0.045), s * 0.02, s * 0.02);
  QPen tick(QColor("#16A34A"), s * 0.065, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(tick);
  // Without this the open tick path would also be filled, as if its ends were joined.
  p.setBrush(Qt::NoBrush);
  QPainterPath mark;
  mark.moveTo(l + w * 0.22, t + h * 0.66);
  mark.lineTo(l + w * 0.42, t + h * 0.82);
  mark.lineTo(l + w * 0.80, t + h * 0.52);
  p.drawPath(mark);
  p.setPen(Qt::NoPen);
}

QImage icon(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the area around the rounded tile is never painted.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // For size 256 the margin is 10.24 and the tile 235.52 wide.
  const double margin = size * 0.04;
  draw_mark(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
  return img;
}

QImage logo() {
  const int w = 504, h = 162;
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The 144-pixel tile is centred in the height of 162, with 9 above and 9 below.
  draw_mark(p, QRectF(6, 9, 144, 144));
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(84);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor("#111827"));
  // The word starts 20 pixels right of the tile's edge at 150. The rectangle ends 8 pixels above
  // the image's bottom, which lifts the centred text by 4.
  p.drawText(QRectF(170, 0, w - 170, h - 8), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Kavori"));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavori-brand-art <output folder>\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  bool ok = logo().save(out + QStringLiteral("/logo-horizontal.png"));
  // The save stands left of && so that it still runs when an earlier one failed; one failure is
  // enough for exit status 1.
  ok = icon(256).save(out + QStringLiteral("/app-icon.png")) && ok;
  ok = icon(64).save(out + QStringLiteral("/app.ico"), "ICO") && ok;
  return ok ? 0 : 1;
}

// A context's current transformation: user space to the bitmap's pixels
// (x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0), composed in the order
// and with the arithmetic cairo uses, so that a picture drawn by the
// stand-in and one drawn through cairo see the same numbers.
#pragma once

#include <cmath>

namespace standin::cg {

struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;

  // `a` applied first, then `b`.
  static Affine then(const Affine& a, const Affine& b) {
    Affine r;
    r.xx = a.xx * b.xx + a.yx * b.xy;
    r.yx = a.xx * b.yx + a.yx * b.yy;
    r.xy = a.xy * b.xx + a.yy * b.xy;
    r.yy = a.xy * b.yx + a.yy * b.yy;
    r.x0 = a.x0 * b.xx + a.y0 * b.xy + b.x0;
    r.y0 = a.x0 * b.yx + a.y0 * b.yy + b.y0;
    return r;
  }

  // Each false, leaving the transformation as it was, where cairo would
  // refuse the step and stop drawing altogether.
  bool translate(double tx, double ty) {
    if (!std::isfinite(tx) || !std::isfinite(ty)) return false;
    Affine t;
    t.x0 = tx;
    t.y0 = ty;
    return replace(then(t, *this));
  }
  bool scale(double sx, double sy) {
    if (sx * sy == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return false;
    Affine s;
    s.xx = sx;
    s.yy = sy;
    return replace(then(s, *this));
  }

 private:
  bool replace(const Affine& r) {
    const double det = r.xx * r.yy - r.yx * r.xy;
    if (!std::isfinite(det) || det == 0) return false;
    *this = r;
    return true;
  }
};

}  // namespace standin::cg

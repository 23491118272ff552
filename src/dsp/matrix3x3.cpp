/*
 * Works out determinants, products and inverses with the sums written out term by term. Invert
 * divides the cofactors from A by Determinant. Invert and both Multiply methods fill a local first
 * and assign it last, so no input element is overwritten while it is still needed.
 */
#include "dsp/matrix3x3.h"

#include <utility>

namespace math {

double Matrix3x3::Determinant() const {
  const auto& a = e;
  // Expansion along the first row. k1 is the plain minor, so its negative cofactor sign shows up
  // as the subtraction below.
  const double k0 = a[1][1] * a[2][2] - a[2][1] * a[1][2];
  const double k1 = a[2][2] * a[1][0] - a[2][0] * a[1][2];
  const double k2 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  return ((a[0][0] * k0) - (k1 * a[0][1])) + (k2 * a[0][2]);
}

void Matrix3x3::Clear() {
  for (auto& row : e)
    for (double& x : row) x = 0.0;
}

void Matrix3x3::SetToI() {
  Clear();
  e[0][0] = e[1][1] = e[2][2] = 1.0;
}

void Matrix3x3::Multiply(const Matrix3x3& a, const Matrix3x3& b) {
  Matrix3x3 r;
  // The leading 0 + turns a first product of -0.0 into +0.0.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.e[i][j] = ((0 + a.e[i][0] * b.e[0][j]) + a.e[i][1] * b.e[1][j]) + a.e[i][2] * b.e[2][j];
  *this = r;
}

double Matrix3x3::A(unsigned int i, unsigned int j) const {
  if (i > 2 || j > 2) return 0.0;
  // The two rows other than i and the two columns other than j, ascending.
  const unsigned p = i == 0 ? 1 : 0, q = i == 2 ? 1 : 2;
  const unsigned s = j == 0 ? 1 : 0, t = j == 2 ? 1 : 2;
  const double minor = e[p][s] * e[q][t] - e[p][t] * e[q][s];
  // A zero minor at odd i + j comes out as -0.0.
  return (i + j) % 2 != 0 ? -minor : minor;
}

bool Matrix3x3::Invert(const Matrix3x3& src) {
  const double det = src.Determinant();
  // Exact test: a tiny or NaN determinant still goes on to the division.
  if (det == 0.0) return false;
  Matrix3x3 r;
  // The inverse is the transposed cofactor matrix over det, hence A(j, i).
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) r.e[i][j] = src.A(j, i) / det;
  *this = r;
  return true;
}

void Matrix3x3::Scale(double f) {
  for (auto& row : e)
    for (double& x : row) x *= f;
}

void Matrix3x3::Transpose() {
  std::swap(e[0][1], e[1][0]);
  std::swap(e[0][2], e[2][0]);
  std::swap(e[1][2], e[2][1]);
}

void Matrix3x3::ScaleRow(unsigned int i, double f) {
  if (i > 2) return;
  for (double& x : e[i]) x *= f;
}

void Matrix3x3::ScaleCol(unsigned int j, double f) {
  if (j > 2) return;
  for (auto& row : e) row[j] *= f;
}

void Column3::Clear() { e[0] = e[1] = e[2] = 0.0; }

void Column3::Multiply(const Matrix3x3& m, const Column3& v) {
  Column3 r;
  for (int i = 0; i < 3; ++i)
    r.e[i] = ((0 + m.e[i][0] * v.e[0]) + m.e[i][1] * v.e[1]) + m.e[i][2] * v.e[2];
  *this = r;
}

void Column3::Scale(double f) {
  for (double& x : e) x *= f;
}

}  // namespace math

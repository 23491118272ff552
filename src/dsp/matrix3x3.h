// matrix3x3.h
//
// Small double-precision 3x3 matrix and column for the colour-space converter: inversion,
// products and row/column scaling. Every operation evaluates its sums in one fixed order, so
// the 16.16 coefficients truncated from the results are the same on every build.
//
//   math::Matrix3x3 inv;
//   if (inv.Invert(m)) inv.ScaleCol(0, 2.0);
//
// Plain values: one writer at a time, any number of readers.
#pragma once

namespace math {

// Row-major nine doubles; e[i][j] is element (i, j). No constructor sets values: give a matrix
// its values with Clear, SetToI, an operation that computes into it, or by writing e.
struct Matrix3x3 {
  double e[3][3];

  double Determinant() const;
  void Clear();
  void SetToI();
  // this = a x b; a or b may be this.
  void Multiply(const Matrix3x3& a, const Matrix3x3& b);
  // Cofactor of element (i, j); 0.0 when an index is above 2.
  double A(unsigned int i, unsigned int j) const;
  // this = inverse of src (src may be this); false, this unchanged, when the determinant is 0.0.
  bool Invert(const Matrix3x3& src);
  void Scale(double f);
  void Transpose();
  // An index above 2 changes nothing.
  void ScaleRow(unsigned int i, double f);
  void ScaleCol(unsigned int j, double f);
};

struct Column3 {
  double e[3];

  void Clear();
  // this = m x v; v may be this.
  void Multiply(const Matrix3x3& m, const Column3& v);
  void Scale(double f);
};

}  // namespace math

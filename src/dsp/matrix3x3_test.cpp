/*
 * Pins the matrix and column arithmetic down to exact bits, not to a tolerance. Make and Bt601
 * build the inputs, and SameBits compares results where the sign of a zero matters. The long
 * decimal constants record one order of evaluation, so regrouping a sum in the implementation can
 * make them fail.
 */
#include "dsp/matrix3x3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Precondition: v holds at least nine values in row order, because the iterator advances nine
// times without a check.
math::Matrix3x3 Make(std::initializer_list<double> v) {
  math::Matrix3x3 m;
  auto it = v.begin();
  for (auto& row : m.e)
    for (double& x : row) x = *it++;
  return m;
}

// Comparing bytes works because the struct is nine doubles without padding; unlike ==, it tells
// 0.0 from -0.0.
bool SameBits(const math::Matrix3x3& a, const math::Matrix3x3& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The RGB-to-YCbCr matrix of the 0.299/0.114 weights, built in the colour converter's order.
math::Matrix3x3 Bt601() {
  const double kr = 0.299, kb = 0.114;
  // g is about 0.587, a is about 1 / 1.772 and b about 1 / 1.402.
  const double g = (1 - kr) - kb, a = 1 / ((1 - kb) + (1 - kb)), b = 1 / ((1 - kr) + (1 - kr));
  return Make({kr, g, kb, (-kr) * a, (-g) * a, 0.5, 0.5, (-g) * b, (-kb) * b});
}

TEST(Matrix3x3Test, DeterminantAndCofactors) {
  math::Matrix3x3 i;
  i.SetToI();
  EXPECT_EQ(i.Determinant(), 1.0);
  EXPECT_EQ(i.A(1, 1), 1.0);
  EXPECT_EQ(i.A(0, 1), 0.0);
  // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(i.A(0, 1)));  // negated zero
  EXPECT_EQ(i.A(3, 0), 0.0);
  EXPECT_EQ(i.A(0, 7), 0.0);
  EXPECT_EQ(Bt601().Determinant(), 0.23627967785459664);
}

TEST(Matrix3x3Test, SingularSourceLeavesDestination) {
  // Rows two and three are equal, so k0 = 5 * 6 - 5 * 6, and k1 and k2 likewise cancel to exactly
  // 0.
  math::Matrix3x3 cleared, equalRows = Make({1, 2, 3, 4, 5, 6, 4, 5, 6});
  cleared.Clear();
  EXPECT_EQ(equalRows.Determinant(), 0.0);
  for (const auto& src : {cleared, equalRows}) {
    math::Matrix3x3 dst = Make({9, 8, 7, 6, 5, 4, 3, 2, 1});
    const math::Matrix3x3 before = dst;
    EXPECT_FALSE(dst.Invert(src));
    EXPECT_TRUE(SameBits(dst, before));
  }
}

TEST(Matrix3x3Test, InvertsExactly) {
  // The determinant is about 1e-300, small but not zero, so Invert must accept it: 1e-200 / 1e-300
  // gives 1e100. A test against a small threshold would refuse this matrix.
  math::Matrix3x3 tiny = Make({1e-100, 0, 0, 0, 1e-100, 0, 0, 0, 1e-100}), inv;
  ASSERT_TRUE(inv.Invert(tiny));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(inv.e[r][c], r == c ? 1e100 : 0.0) << r << c;
  // Off-diagonal cofactors with odd i + j come out as negated zeros.
  for (auto [r, c] : {std::pair{0, 1}, {1, 0}, {1, 2}, {2, 1}}) EXPECT_TRUE(std::signbit(inv.e[r][c]));

  ASSERT_TRUE(inv.Invert(Bt601()));
  // Last-digit residue such as 0.9999999999999999 is part of the expected result.
  const double want[3][3] = {{0.9999999999999999, -0.0, 1.4020000000000001},
                             {1.0, -0.3441362862010221, -0.7141362862010221},
                             {1.0000000000000002, 1.772, 0.0}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(inv.e[r][c], want[r][c]) << r << c;
  EXPECT_TRUE(std::signbit(inv.e[0][1]));
}

TEST(Matrix3x3Test, OperandMayBeTheDestination) {
  const math::Matrix3x3 m = Bt601();
  math::Matrix3x3 expected, self = m;
  expected.Invert(m);
  ASSERT_TRUE(self.Invert(self));
  EXPECT_TRUE(SameBits(self, expected));

  expected.Multiply(m, m);
  self = m;
  self.Multiply(self, self);
  EXPECT_TRUE(SameBits(self, expected));

  // w takes the product while v is intact; the in-place call then overwrites v.
  math::Column3 v{{1, 2, 3}}, w;
  w.Multiply(m, v);
  v.Multiply(m, v);
  EXPECT_EQ(std::memcmp(&v, &w, sizeof v), 0);
}

TEST(Matrix3x3Test, ProductsInFixedOrder) {
  math::Matrix3x3 a = Make({1, 2, 3, 4, 5, 6, 7, 8, 10}), i, p;
  i.SetToI();
  p.Multiply(a, i);
  EXPECT_TRUE(SameBits(p, a));
  p.Multiply(a, a);
  // The two sums are 30 and 134, integers a double holds exactly.
  EXPECT_EQ(p.e[0][0], 1 * 1 + 2 * 4 + 3 * 7);
  EXPECT_EQ(p.e[2][1], 7 * 2 + 8 * 5 + 10 * 8);
  // Left to right: (1e16 + 1) - 1e16 loses the 1 where another grouping would keep it.
  math::Matrix3x3 x = Make({1e16, 1, -1e16, 0, 0, 0, 0, 0, 0}), ones;
  for (auto& row : ones.e)
    for (double& v : row) v = 1;
  p.Multiply(x, ones);
  EXPECT_EQ(p.e[0][0], 0.0);

  math::Column3 v{{1.5, -2, 3}}, r;
  r.Multiply(i, v);
  EXPECT_EQ(std::memcmp(&r, &v, sizeof v), 0);
  r.Multiply(a, v);
  EXPECT_EQ(r.e[0], 1.5 - 4 + 9);
  r.Scale(2);
  EXPECT_EQ(r.e[0], 13.0);
  r.Clear();
  EXPECT_EQ(r.e[2], 0.0);
}

TEST(Matrix3x3Test, TransposeAndScaling) {
  const math::Matrix3x3 a = Make({1, 2, 3, 4, 5, 6, 7, 8, 9});
  math::Matrix3x3 t = a;
  t.Transpose();
  EXPECT_EQ(t.e[0][2], 7);
  EXPECT_EQ(t.e[2][1], 6);
  t.Transpose();
  EXPECT_TRUE(SameBits(t, a));

  math::Matrix3x3 r = a;
  r.ScaleRow(1, 2.0);
  EXPECT_TRUE(SameBits(r, Make({1, 2, 3, 8, 10, 12, 7, 8, 9})));
  r = a;
  r.ScaleCol(2, 0.5);
  EXPECT_TRUE(SameBits(r, Make({1, 2, 1.5, 4, 5, 3, 7, 8, 4.5})));
  r = a;
  r.ScaleRow(3, 2.0);  // out of range: ignored
  r.ScaleCol(7, 2.0);
  EXPECT_TRUE(SameBits(r, a));
  r.Scale(-1);
  EXPECT_EQ(r.e[1][1], -5);
}

}  // namespace

// QVD_TCVoltsToTemp against points of the NIST ITS-90 thermocouple tables
// (mV at whole degrees C, cold junction at 0 C), with the cold junction
// elsewhere, and its refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "QuvaneM.h"

namespace {

constexpr double kZeroC = 273.15;

double Convert(int type, double mv, double cj_celsius, int* rc) {
  double k = -1;
  *rc = QVD_TCVoltsToTemp(type, mv / 1000, cj_celsius + kZeroC, &k);
  return k - kZeroC;
}

TEST(Thermocouple, TablePointsConvertToTheirTemperatures) {
  struct Point {
    int type;
    double celsius, mv;
  } points[] = {
      {QVD_ttK, -200, -5.891}, {QVD_ttK, 0, 0.000},     {QVD_ttK, 25, 1.000},
      {QVD_ttK, 100, 4.096},   {QVD_ttK, 500, 20.644},  {QVD_ttK, 1000, 41.276},
      {QVD_ttK, 1372, 54.886}, {QVD_ttJ, -200, -7.890}, {QVD_ttJ, 100, 5.269},
      {QVD_ttJ, 760, 42.919},  {QVD_ttJ, 1000, 57.953}, {QVD_ttN, -200, -3.990},
      {QVD_ttN, 1000, 36.256}, {QVD_ttN, 1300, 47.513}, {QVD_ttT, -200, -5.603},
      {QVD_ttT, 100, 4.279},   {QVD_ttT, 400, 20.872},  {QVD_ttE, -200, -8.825},
      {QVD_ttE, 100, 6.319},   {QVD_ttE, 1000, 76.373}, {QVD_ttR, 100, 0.647},
      {QVD_ttR, 1000, 10.506}, {QVD_ttR, 1768, 21.101}, {QVD_ttS, 100, 0.646},
      {QVD_ttS, 1000, 9.587},  {QVD_ttS, 1768, 18.693}, {QVD_ttB, 250, 0.291},
      {QVD_ttB, 1000, 4.834},  {QVD_ttB, 1820, 13.820},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(testing::Message() << p.type << " at " << p.celsius << " C");
    int rc;
    const double c = Convert(p.type, p.mv, 0, &rc);
    ASSERT_EQ(rc, 0);
    // The inverse polynomials' own error, and the tables' last digit.
    EXPECT_NEAR(c, p.celsius, 0.1);
  }
}

TEST(Thermocouple, TheColdJunctionIsAddedInVoltage) {
  // Type K: 1.000 mV at 25 C, 4.096 mV at 100 C, 41.276 mV at 1000 C.
  struct Case {
    double mv, cj, celsius;
  } cases[] = {{3.096, 25, 100}, {0, 25, 25}, {-1.000, 25, 0}, {37.180, 100, 1000}};
  for (const Case& c : cases) {
    int rc;
    EXPECT_NEAR(Convert(QVD_ttK, c.mv, c.cj, &rc), c.celsius, 0.1) << c.mv << " mV";
    EXPECT_EQ(rc, 0);
  }
}

TEST(Thermocouple, BeyondTheRangeOrAnUnknownTypeIsAnError) {
  struct Case {
    int type;
    double mv, cj_celsius;
    int rc;
  } cases[] = {
      {QVD_ttK, 54.95, 0, QVDE_TC_VOLTS_OUT_OF_RANGE},  // above 1372 C
      {QVD_ttK, -5.95, 0, QVDE_TC_VOLTS_OUT_OF_RANGE},  // below -200 C
      {QVD_ttK, 54.0, 25, QVDE_TC_VOLTS_OUT_OF_RANGE},  // in range only without the junction
      {QVD_ttT, 21.0, 0, QVDE_TC_VOLTS_OUT_OF_RANGE},
      {QVD_ttK, 1.0, -300, QVDE_TC_CJ_TEMP_OUT_OF_RANGE},
      {QVD_ttK, NAN, 25, QVDE_TC_VOLTS_OUT_OF_RANGE},
      {QVD_ttK, 1.0, NAN, QVDE_TC_CJ_TEMP_OUT_OF_RANGE},
      {QVD_ttC, 1.0, 25, QVDE_TC_TYPE_NOT_SUPPORTED},
      {6000, 1.0, 25, QVDE_TC_TYPE_UNKNOWN},
      {4, 1.0, 25, QVDE_TC_TYPE_UNKNOWN},
  };
  for (const Case& c : cases) {
    double k = 12.5;
    EXPECT_EQ(QVD_TCVoltsToTemp(c.type, c.mv / 1000, c.cj_celsius + kZeroC, &k), c.rc)
        << c.type << ", " << c.mv << " mV";
    EXPECT_EQ(k, 12.5);  // untouched
  }
  EXPECT_EQ(QVD_TCVoltsToTemp(QVD_ttK, 0.001, 298.15, nullptr), QVDE_NULL_POINTER);
}

}  // namespace

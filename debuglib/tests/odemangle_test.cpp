/*
 * Tests ODemangle::write against a table of mangled names and the readable text each should
 * become, where template arguments collapse to "<...>", a ".cold" suffix is dropped and names that
 * are not mangled or not understood come back unchanged; a second test checks that output never
 * passes the stated size.
 */
#include "debuglib/odemangle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ODemangleTest, NamesReadAsInTheSource) {
  struct Case {
    const char* mangled;
    const char* readable;
  } cases[] = {
      {"_ZN12_GLOBAL__N_114CrashingThread3runEv", "(anonymous namespace)::CrashingThread::run"},
      {"_ZNSt6vectorIiSaIiEE9push_backEOi", "std::vector<...>::push_back"},
      {"_ZZN11OFaultGuard5guardEPKcPFvPvES2_ENKUlvE_clEv", "OFaultGuard::guard::{lambda}::operator()"},
      {"_ZN7OThreadD2Ev", "OThread::~OThread"},
      {"_ZN7OThreadC1ERK7OStringi", "OThread::OThread"},
      {"_ZL7onFaultiP9siginfo_tPv", "onFault"},
      {"_ZNK7OString6lengthEv", "OString::length"},
      {"_ZN7OStringaSERKS_", "OString::operator="},
      {"_Z3fooIiEvT_", "foo<...>"},
      {"_ZN7OThread3runEv.cold", "OThread::run"},
      // Left as they are: not mangled, or beyond what the reader knows.
      {"main", "main"},
      {"_ZNS_3bazE", "_ZNS_3bazE"},
      {"_ZN3foo", "_ZN3foo"},
      {"_ZN99fooE", "_ZN99fooE"},
      {"_ZN3fooIiE", "_ZN3fooIiE"},
  };
  for (const Case& c : cases) {
    char out[256];
    ODemangle::write(c.mangled, out, sizeof out);
    EXPECT_EQ(std::string(out), c.readable) << c.mangled;
  }
}

TEST(ODemangleTest, NeverWritesPastTheBuffer) {
  char out[8];
  out[7] = 'x';
  // The stated size 7 is one short of the buffer, so the sentinel at out[7] must survive and the
  // text is cut to six characters plus the terminator.
  ODemangle::write("_ZN12_GLOBAL__N_114CrashingThread3runEv", out, 7);
  EXPECT_EQ(out[7], 'x');
  EXPECT_EQ(std::string(out), "_ZN12_");
}

}  // namespace

#include <gtest/gtest.h>

#include "Classes.h"
#include "Pump.h"
#include "Threads.h"

using namespace tovi;

TEST(StringList, NameValueAccess) {
  TStringList L;
  L.Add(L"xml-user=");
  L.Add(L"xml-pass=secret");
  EXPECT_EQ(L.Values(L"XML-PASS"), L"secret");
  L.SetValues(L"xml-pass", L"");
  EXPECT_EQ(L.Count(), 1);
  L.SetValues(L"a", L"b");
  EXPECT_EQ(L.Strings(1), L"a=b");
  EXPECT_THROW(L.Strings(2), EListError);
}

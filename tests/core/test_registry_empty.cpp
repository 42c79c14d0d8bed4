// Without any transport: the first thing a program would see if it forgot to
// link one. Runs in a process of its own, as nothing leaves the registry.
#include <gtest/gtest.h>

#include "ToviComn.h"
#include "ToviIntfGen.h"

using namespace tovi;

TEST(EmptyRegistry, ComponentsNeedADefaultConnection) {
  const wchar_t* Expected = L"No default connection registered add ToviXMLDA or ToviCOMDA in uses clause";
  try {
    DefaultConnection();
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), Expected);
  }
  try {
    TOwned<TToviSvr> Svr(new TToviSvr(nullptr));
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), Expected);
  }
  EXPECT_FALSE(IsConnectionRegistered(coCOM));
}

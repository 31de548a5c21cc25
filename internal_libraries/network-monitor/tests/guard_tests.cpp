/*
 * Tests ScopeGuard's run-once, move, dismiss and exception behaviour. They also test that
 * ComInitializer undoes only the COM initialisation it made itself and accepts a thread already in
 * the other model. COM state is read back through CoGetApartmentType on the running thread.
 */
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "network-monitor/com_initializer.h"
#include "network-monitor/scope_guard.h"

namespace {

bool ComInitialized() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // CoGetApartmentType answers S_OK only on a thread where COM is initialised, so its result
  // doubles as the initialisation check.
  return CoGetApartmentType(&type, &qualifier) == S_OK;
}

APTTYPE Apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  CoGetApartmentType(&type, &qualifier);
  return type;
}

// COM state is per thread: each case runs on a fresh one.
template <typename F>
void OnFreshThread(F body) {
  std::thread(body).join();
}

}  // namespace

TEST(ScopeGuard, RunsItsActionOnceAndAnEmptyOneNot) {
  int runs = 0;
  {
    ScopeGuard guard([&runs] { ++runs; });
    // The moved-from guard is left empty, so only moved runs the action and runs counts 1, not 2.
    ScopeGuard moved(std::move(guard));
  }
  EXPECT_EQ(runs, 1);
  { ScopeGuard empty; }
  {
    ScopeGuard dismissed([&runs] { ++runs; });
    dismissed.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, RunsWhenTheScopeIsLeftByAnException) {
  int runs = 0;
  try {
    ScopeGuard guard([&runs] { ++runs; });
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);
}

TEST(ComInitializer, InitialisesForItsLifeOnly) {
  OnFreshThread([] {
    EXPECT_FALSE(ComInitialized());
    {
      ComInitializer com(COINIT_MULTITHREADED);
      EXPECT_TRUE(ComInitialized());
      EXPECT_EQ(Apartment(), APTTYPE_MTA);
    }
    EXPECT_FALSE(ComInitialized());
  });
}

TEST(ComInitializer, NestedSameModelStaysUntilTheOuterEnds) {
  OnFreshThread([] {
    {
      ComInitializer outer(COINIT_APARTMENTTHREADED);
      { ComInitializer inner(COINIT_APARTMENTTHREADED); }
      EXPECT_TRUE(ComInitialized());
      EXPECT_TRUE(Apartment() == APTTYPE_STA || Apartment() == APTTYPE_MAINSTA);
    }
    EXPECT_FALSE(ComInitialized());
  });
}

TEST(ComInitializer, AcceptsAThreadInTheOtherModelAndLeavesItAlone) {
  OnFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { ComInitializer com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); }
    EXPECT_TRUE(ComInitialized());
    EXPECT_EQ(Apartment(), APTTYPE_MTA);
    CoUninitialize();
    EXPECT_FALSE(ComInitialized());
  });
}

HRESULT WINAPI FailingInitialize(LPVOID, DWORD) { return E_OUTOFMEMORY; }

TEST(ComInitializer, FailureThrowsTheSignedResult) {
  OnFreshThread([] {
    try {
      ComInitializer com(COINIT_MULTITHREADED, &FailingInitialize);
      FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
      // The result appears as a signed decimal because Initialize casts it to long.
      EXPECT_STREQ(e.what(), "failed to initialize com. result = -2147024882");
    }
    // A failed start leaves no undo action, and COM was never initialised on this thread.
    EXPECT_FALSE(ComInitialized());
  });
}

// The shared base of the script objects: listeners and their events, the
// thunks between script values and native members, and the object protocol.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "logging/log_capture.h"
#include "test_asset.h"

namespace InstallerTests {
namespace {

using FakeEngine::CallMethod;
using sciter::value;

// The lambda captures this, so a Counter must outlive every listener registered with its function.
// The count is atomic so that calls from any thread are counted.
struct Counter {
  std::atomic<int> calls{0};
  value Function() {
    return FakeEngine::MakeFunction([this](const std::vector<value>&) {
      ++calls;
      return value();
    });
  }
};

class ScriptObjectTest : public ::testing::Test {
 protected:
  // The fixture holds a counted reference to the test object for its whole life. record() gives
  // the raw object record that the fake engine's calls take.
  sciter::om::hasset<TestAsset> asset_{new TestAsset()};
  som_asset_t* record() { return asset_->as_asset(); }

  // Subscribes through the script-facing "on" method. A refused subscription yields an empty id.
  std::wstring On(const std::wstring& event, const value& handler) {
    return CallMethod(record(), "on", {value(event), handler}).result.get_string();
  }
  // Returns the raw answer, so a test can tell a bool (true or false) from undefined (no listener
  // known).
  value Remove(const std::wstring& id) { return CallMethod(record(), "removeListener", {value(id)}).result; }
};

TEST_F(ScriptObjectTest, SameFunctionTwiceGivesTwoIdsAndTwoCalls) {
  Counter counter;
  const value fn = counter.Function();
  const std::wstring first = On(L"progress", fn);
  const std::wstring second = On(L"progress", fn);
  // 36 is the length of a textual UUID, and the regex requires version 4 and a variant nibble of 8
  // to b.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(std::regex_match(StringHelper::ToUtf8(first),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << StringHelper::ToUtf8(first);
  // The same function is not deduplicated: it gets two ids, and one fire calls it twice.
  EXPECT_NE(first, second);
  asset_->FireEvent(L"progress", 1);
  EXPECT_EQ(counter.calls, 2);
}

TEST_F(ScriptObjectTest, EventArgumentsReachTheCallbackAsScriptValues) {
  std::vector<value> seen;
  On(L"done", FakeEngine::MakeFunction([&](const std::vector<value>& args) {
       seen = args;
       return value();
     }));
  // A narrow string is taken as UTF-8: the bytes D0 96 arrive as U+0416, while a wide string and
  // an int pass through unchanged.
  asset_->FireEvent(L"done", std::string("\xD0\x96 utf-8"), std::wstring(L"wide"), 7);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].get_string(), L"\u0416 utf-8");
  EXPECT_EQ(seen[1].get_string(), L"wide");
  EXPECT_EQ(seen[2].get_int(), 7);
  EXPECT_TRUE(seen[2].is_int());

  // A fire with no arguments passes an empty list, which replaces the earlier contents of seen.
  asset_->FireEvent(L"done");
  EXPECT_TRUE(seen.empty());
}

TEST_F(ScriptObjectTest, SubscribingInsideACallbackJoinsAfterTheRunningFire) {
  Counter late;
  std::wstring late_id;
  value removal_during_fire;
  int outer_calls = 0;
  On(L"progress", FakeEngine::MakeFunction([&](const std::vector<value>&) {
       if (++outer_calls == 1) {
         late_id = On(L"progress", late.Function());
         removal_during_fire = Remove(late_id);
       }
       return value();
     }));

  // The listener added during this fire is only queued. It is not called in this fire, and
  // removing it while queued finds nothing and answers undefined.
  asset_->FireEvent(L"progress");
  EXPECT_EQ(late_id.size(), 36u);
  EXPECT_EQ(late.calls, 0);
  EXPECT_TRUE(removal_during_fire.is_undefined());  // still queued

  asset_->FireEvent(L"progress");
  asset_->FireEvent(L"progress");
  // The removal tried while it was queued did not cancel it: both later fires call it.
  EXPECT_EQ(late.calls, 2);
  EXPECT_EQ(outer_calls, 3);
}

// A listener removing itself while it runs answers false because it is busy, yet it is marked so
// that no later fire calls it.
TEST_F(ScriptObjectTest, ACallbackRemovingItselfGetsFalseAndIsNeverCalledAgain) {
  int calls = 0;
  std::wstring id;
  value answer;
  id = On(L"progress", FakeEngine::MakeFunction([&](const std::vector<value>&) {
         ++calls;
         answer = Remove(id);
         return value();
       }));
  asset_->FireEvent(L"progress");
  ASSERT_TRUE(answer.is_bool());
  EXPECT_EQ(answer.get_int(), 0);
  asset_->FireEvent(L"progress");
  asset_->FireEvent(L"progress");
  EXPECT_EQ(calls, 1);
  // The fire that ran it has erased it.
  EXPECT_TRUE(Remove(id).is_undefined());
}

TEST_F(ScriptObjectTest, ACallbackRemovingAnotherListenerStopsItInTheSameFire) {
  // Whichever of the two runs first removes the other, which then must not run.
  int calls = 0;
  std::wstring ids[2];
  value answers[2];
  for (int i = 0; i < 2; ++i) {
    ids[i] = On(L"progress", FakeEngine::MakeFunction([&, i](const std::vector<value>&) {
                  ++calls;
                  answers[i] = Remove(ids[1 - i]);
                  return value();
                }));
  }
  asset_->FireEvent(L"progress");
  EXPECT_EQ(calls, 1);
  // Run order is not assumed. The listener that ran holds a bool answer, and the other never ran,
  // so its slot stays undefined.
  const int first = answers[0].is_bool() ? 0 : 1;
  // Removing a listener that is not running answers true, and it is then skipped within the same
  // fire.
  EXPECT_EQ(answers[first].get_int(), 1);  // removed: true
  asset_->FireEvent(L"progress");
  EXPECT_EQ(calls, 2);  // the survivor alone
}

TEST_F(ScriptObjectTest, ACallbackFiringItsOwnEventAgainOnTheSameThreadDoesNotLock) {
  Counter added;
  int calls = 0;
  On(L"progress", FakeEngine::MakeFunction([&](const std::vector<value>&) {
       if (++calls == 1) {
         On(L"progress", added.Function());
         asset_->FireEvent(L"progress");  // nested fire of the same event
       }
       return value();
     }));
  asset_->FireEvent(L"progress");
  // The nested fire calls the outer listener a second time but not the listener added inside it.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(added.calls, 0);  // joins when the outermost fire ends
  asset_->FireEvent(L"progress");
  EXPECT_EQ(added.calls, 1);
  EXPECT_EQ(calls, 3);
}

TEST_F(ScriptObjectTest, TwoThreadsFiringAtOnceKeepARunningListenerMarkedUntilBothLeave) {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool release_first = false, release_second = false;
  int order = 0;
  std::atomic<int> calls{0};
  // Each caller blocks inside the listener until released. order tells the first caller from the
  // second, so the two fires can be let go one at a time.
  const std::wstring id = On(L"progress", FakeEngine::MakeFunction([&](const std::vector<value>&) {
                               ++calls;
                               std::unique_lock lock(mutex);
                               const int me = order++;
                               ++inside;
                               cv.notify_all();
                               cv.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return me == 0 ? release_first : release_second; });
                               --inside;
                               cv.notify_all();
                               return value();
                             }));

  int fires_done = 0;
  auto fire = [&] {
    asset_->FireEvent(L"progress");
    std::lock_guard lock(mutex);
    ++fires_done;
    cv.notify_all();
  };
  std::thread a(fire);
  std::thread b(fire);
  {
    std::unique_lock lock(mutex);
    // Both threads must be inside the listener at once before either is released. The 20-second
    // limits keep a stuck fire from hanging the test.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; }));
    release_first = true;
    cv.notify_all();
    // After the first caller is released, only its fire ends, and the second call still runs.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return fires_done == 1; }));
    EXPECT_EQ(inside, 1);
  }
  // One fire has ended, the other's call still runs: the listener is still busy.
  const value answer = Remove(id);
  {
    std::lock_guard lock(mutex);
    release_second = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  ASSERT_TRUE(answer.is_bool());
  // Remove answers false because one call is still running. After both leave, the listener is
  // gone, so the last fire leaves calls at 2.
  EXPECT_EQ(answer.get_int(), 0);
  asset_->FireEvent(L"progress");
  EXPECT_EQ(calls, 2);
}

TEST_F(ScriptObjectTest, RefusedSubscriptionsAndUnknownIds) {
  Logging::Testing::LogCapture log;
  // A number as handler for an unknown event: the handler type is reported.
  EXPECT_EQ(On(L"nope", value(5)), L"");
  EXPECT_TRUE(log.Contains("[warning]") && log.Contains("on event. invalid handler type. event=nope"));
  // The handler type is checked before the event name, so a bad handler for an unknown event gives
  // only the handler warning.
  EXPECT_FALSE(log.Contains("unsupported event"));

  Counter counter;
  EXPECT_EQ(On(L"nope", counter.Function()), L"");
  EXPECT_TRUE(log.Contains("on event. unsupported event=nope"));
  EXPECT_EQ(On(L"progress", FakeEngine::MakeObject()).size(), 36u);  // an object is a handler too

  // An id that was never issued answers undefined and logs the id it could not find.
  EXPECT_TRUE(Remove(L"00000000-0000-4000-8000-000000000000").is_undefined());
  EXPECT_TRUE(log.Contains("no listener found. connection_uuid=00000000-0000-4000-8000-000000000000"));

  // An id of another object's event is unknown here.
  sciter::om::hasset<TestAsset> other(new TestAsset());
  const std::wstring foreign =
      CallMethod(other->as_asset(), "on", {value(L"progress"), counter.Function()}).result.get_string();
  EXPECT_TRUE(Remove(foreign).is_undefined());

  asset_->FireEvent(L"unknown-event");
  // Firing an event the class does not support calls nothing and only logs.
  EXPECT_TRUE(log.Contains("fire event. unsupported event=unknown-event"));
}

TEST_F(ScriptObjectTest, AClassWithoutEventsRefusesEveryListener) {
  // Here on and removeListener are called as native members, not through the engine. With no
  // events declared, both refuse.
  sciter::om::hasset<SilentAsset> silent(new SilentAsset());
  Counter counter;
  EXPECT_EQ(silent->on(L"progress", counter.Function()), L"");
  EXPECT_TRUE(silent->removeListener(L"any").is_undefined());
}

TEST_F(ScriptObjectTest, ThunksConvertArgumentsAndResults) {
  EXPECT_EQ(CallMethod(record(), "Echo", {value(L"text")}).result.get_string(), L"text");
  // A number passed where a string is expected arrives as its text.
  EXPECT_EQ(CallMethod(record(), "Echo", {value(5)}).result.get_string(), L"5");

  // bool parameters read integer data: 2 is true, a string has none and is false.
  const struct {
    value in;
    bool out;
  } truths[] = {{value(2), true}, {value(0), false}, {value(true), true}, {value(L"yes"), false}, {value(), false}};
  for (const auto& t : truths) {
    const value r = CallMethod(record(), "Truth", {t.in}).result;
    EXPECT_TRUE(r.is_bool());
    // Each result is a script bool, read with get_int as 1 or 0.
    EXPECT_EQ(r.get_int(), t.out ? 1 : 0);
  }

  const auto nothing = CallMethod(record(), "Nothing", {});
  // A method returning nothing still counts as handled and yields undefined.
  EXPECT_TRUE(nothing.handled);
  EXPECT_TRUE(nothing.result.is_undefined());
}

TEST_F(ScriptObjectTest, ArgumentsTheScriptDidNotPassReadAsUndefined) {
  // Two slots behind the pointer but a count of one: the second is not the script's.
  value args[2] = {value(3), value(L"stale")};
  // The method's native thunk is called directly so the test controls the argument count, which
  // CallMethod would take from the vector's size.
  const som_method_def_t* types = FakeEngine::FindMethod(record(), "Types");
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->params, 2u);
  value result;
  EXPECT_TRUE(types->func(record(), 1, args[0].raw(), result.raw()));
  // Only the first argument, 3, is read. The uncounted second slot is ignored, and "stale" does
  // not leak in.
  EXPECT_EQ(result.get_string(), L"3,0");
  EXPECT_TRUE(types->func(record(), 0, nullptr, result.raw()));
  // A count of zero with a null pointer reads no slot at all.
  EXPECT_EQ(result.get_string(), L"0,0");
}

TEST_F(ScriptObjectTest, ExceptionsBecomeErrorStringsAndTheObjectGoesOn) {
  const auto failed = CallMethod(record(), "Fail", {value(L"disk is full: \u00e9")});
  EXPECT_TRUE(failed.handled);
  EXPECT_TRUE(failed.result.is_error_string());
  EXPECT_EQ(failed.result.get_string(), L"disk is full: \u00e9");

  const auto odd = CallMethod(record(), "FailOddly", {});
  EXPECT_TRUE(odd.handled);
  EXPECT_TRUE(odd.result.is_error_string());
  // An exception that carries no message becomes the fixed text "unknown error".
  EXPECT_EQ(odd.result.get_string(), L"unknown error");

  // A throwing getter is turned into an error string in the same way as a method.
  const auto broken = FakeEngine::GetProperty(record(), "Broken");
  EXPECT_TRUE(broken.handled);
  EXPECT_TRUE(broken.result.is_error_string());
  EXPECT_EQ(broken.result.get_string(), L"getter broke");

  // After the failures the object still answers normally.
  const auto echo = CallMethod(record(), "Echo", {value(L"still here")});
  EXPECT_FALSE(echo.result.is_error_string());
  EXPECT_EQ(echo.result.get_string(), L"still here");
}

TEST_F(ScriptObjectTest, SettersAnswerFalseWithTheErrorInTheValue) {
  const auto refused = FakeEngine::SetProperty(record(), "Name", value(L"bad"));
  // A refusing setter answers not handled, puts its error in the value, and leaves the property
  // unchanged.
  EXPECT_FALSE(refused.handled);
  EXPECT_TRUE(refused.result.is_error_string());
  EXPECT_EQ(refused.result.get_string(), L"name refused: bad");
  EXPECT_EQ(FakeEngine::GetProperty(record(), "Name").result.get_string(), L"initial");

  // An accepted number is stored as its text, "12".
  const auto taken = FakeEngine::SetProperty(record(), "Name", value(12));
  EXPECT_TRUE(taken.handled);
  EXPECT_EQ(FakeEngine::GetProperty(record(), "Name").result.get_string(), L"12");
  // A property with only a getter has no setter entry.
  EXPECT_EQ(FakeEngine::FindProperty(record(), "Broken")->setter, nullptr);
}

TEST_F(ScriptObjectTest, BeforeReleaseDropsKernelConnectionsButNotListeners) {
  boost::signals2::signal<void(std::string)> kernel_signal;
  asset_->Connect(kernel_signal);
  std::vector<std::wstring> texts;
  On(L"done", FakeEngine::MakeFunction([&](const std::vector<value>& args) {
       texts.push_back(args.at(0).get_string());
       return value();
     }));
  // The kernel signal reaches the script listener through the connection made by Connect.
  kernel_signal(std::string("first"));
  // onBeforeRelease disconnects every kernel slot, so "ignored" is never delivered, while a direct
  // FireEvent still reaches the listener.
  asset_->onBeforeRelease();
  EXPECT_EQ(kernel_signal.num_slots(), 0u);
  kernel_signal(std::string("ignored"));
  asset_->FireEvent(L"done", std::string("direct"));
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"first", L"direct"}));
}

TEST(ObjectProtocolTest, ReferenceCountsAndInterfaceQuery) {
  int destroyed = 0;
  auto* object = new TestAsset(&destroyed);
  som_asset_t* record = object->as_asset();
  // A new object starts at a count of 0, and the first add_ref brings it to 1.
  EXPECT_EQ(object->ref_count(), 0);
  EXPECT_EQ(record->isa->asset_add_ref(record), 1);

  void* out = nullptr;
  // A successful query returns the record itself and takes a reference. With a null out pointer it
  // answers true and takes none.
  EXPECT_TRUE(record->isa->asset_get_interface(record, SOM_ASSET_INTERFACE_NAME, &out));
  EXPECT_EQ(out, record);
  EXPECT_EQ(object->ref_count(), 2);
  EXPECT_TRUE(record->isa->asset_get_interface(record, SOM_ASSET_INTERFACE_NAME, nullptr));
  EXPECT_EQ(object->ref_count(), 2);

  void* untouched = &destroyed;
  // An unknown interface answers false and leaves the out pointer untouched.
  EXPECT_FALSE(record->isa->asset_get_interface(record, "other.interface", &untouched));
  EXPECT_EQ(untouched, &destroyed);

  // from maps a record back to its object and maps null to null.
  EXPECT_EQ(sciter::om::iasset<TestAsset>::from(record), object);
  EXPECT_EQ(sciter::om::iasset<TestAsset>::from(nullptr), nullptr);
  EXPECT_NE(record->isa->asset_get_passport(record), nullptr);

  // Release returns the remaining count, and the object is destroyed only when that count reaches
  // 0.
  EXPECT_EQ(record->isa->asset_release(record), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(record->isa->asset_release(record), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectProtocolTest, AWithdrawnGlobalIsStillAliveThroughBeforeRelease) {
  // The engine holds the only reference, and its release drops it at once.
  std::vector<std::string> journal;
  auto* object = new TestAsset(nullptr, &journal);
  // Publishing takes the single reference. Withdrawing drops it, and the object records "before
  // release" ahead of its own destruction.
  ASSERT_TRUE(Installer::Script::PublishGlobal(object));
  EXPECT_EQ(object->ref_count(), 1);
  Installer::Script::WithdrawGlobal(object);
  EXPECT_EQ(journal, (std::vector<std::string>{"before release", "destroyed"}));
}

}  // namespace
}  // namespace InstallerTests

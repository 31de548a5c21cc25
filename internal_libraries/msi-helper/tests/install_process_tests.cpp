#include "msi-helper/install_process.h"

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "msi-helper-testing/fake_msi.h"

namespace {

using MsiHelper::InstallProcess;
using MsiHelperTest::FakeMsi;

// Short names for the three message types the handler tests send most often.
constexpr UINT kProgress = INSTALLMESSAGE_PROGRESS;
constexpr UINT kActionStart = INSTALLMESSAGE_ACTIONSTART;
constexpr UINT kActionData = INSTALLMESSAGE_ACTIONDATA;

// Every value is quoted with its quotes doubled: no value ends early and adds
// properties of its own.
TEST(InstallProcessCommandLine, QuotesEveryValueInKeyOrder) {
  // Properties go in as given, and expected is the exact text, including the trailing blank after
  // every pair.
  struct Case {
    InstallProcess::Properties properties;
    std::wstring expected;
  };
  // The last case gives REBOOT before INSTALLDIR_ROOT and expects them swapped, so the output
  // follows key order, not insertion order. An empty map gives an empty string. In the
  // REBOOT=\"Force case the inner quotes are doubled, so that text stays part of INSTALLDIR_ROOT's
  // value.
  const Case cases[] = {
      {{}, L""},
      {{{L"EMPTY", L""}}, L"EMPTY=\"\" "},
      {{{L"NAME", L"plain"}}, L"NAME=\"plain\" "},
      {{{L"NAME", L"value with blank"}}, L"NAME=\"value with blank\" "},
      {{{L"NAME", L"tab\tonly"}}, L"NAME=\"tab\tonly\" "},
      {{{L"NAME", L"say \"hi\""}}, L"NAME=\"say \"\"hi\"\"\" "},
      {{{L"INSTALLDIR_ROOT", L"C:\\x\""}}, L"INSTALLDIR_ROOT=\"C:\\x\"\"\" "},
      {{{L"INSTALLDIR_ROOT", L"C:\\x\" REBOOT=\"Force"}}, L"INSTALLDIR_ROOT=\"C:\\x\"\" REBOOT=\"\"Force\" "},
      {{{L"REBOOT", L"ReallySuppress"}, {L"INSTALLDIR_ROOT", L"C:\\Program Files\\Quorra"}},
       L"INSTALLDIR_ROOT=\"C:\\Program Files\\Quorra\" REBOOT=\"ReallySuppress\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallProcess::BuildCommandLine(c.properties), c.expected);
  }
}

// Records every signal of a process as one line of text.
struct Recorder {
  // Each slot captures this, so a Recorder must stay in place and outlive every signal the process
  // fires while connected.
  explicit Recorder(InstallProcess& process) {
    process.Started.connect([this] { events.push_back(L"Started"); });
    process.Done.connect([this] { events.push_back(L"Done"); });
    process.Interrupted.connect([this] { events.push_back(L"Interrupted"); });
    process.Error.connect([this](UINT code, const std::wstring& text) {
      events.push_back(L"Error " + std::to_wstring(code) + L" " + text);
    });
    // Answers the retry question from retry_answers in turn. Once they run out the answer is
    // false, so a case that scripts no answers never loops.
    process.AnotherInstallationInProgress.connect([this](bool* retry) {
      events.push_back(L"Another");
      *retry = next_retry < retry_answers.size() && retry_answers[next_retry++];
    });
    process.Progress.connect([this](double percent) { progress.push_back(percent); });
    process.ActionStart.connect([this](const std::wstring& text) { actions.push_back(text); });
  }
  std::vector<std::wstring> events;
  std::vector<double> progress;
  std::vector<std::wstring> actions;
  std::vector<bool> retry_answers;
  size_t next_retry = 0;
};

TEST(InstallProcessResult, MapsResultCodesAndRetries) {
  struct Case {
    std::vector<UINT> results;
    std::vector<bool> retry_answers;
    int expected_runs;
    std::vector<std::wstring> expected_events;
  };
  // 0, 3010 and 1641 all end in Done, 1602 in Interrupted, and 1603 in Error with its code and
  // text. 1618 fires AnotherInstallationInProgress and reruns while a slot answers true, so {true,
  // true, false} gives three runs ending Interrupted. Code 2 reruns with no signal: five 2s stop
  // after four runs with Error, while 2, 2, 0 succeeds on the third run.
  const Case cases[] = {
      {{0}, {}, 1, {L"Started", L"Done"}},
      {{3010}, {}, 1, {L"Started", L"Done"}},
      {{1641}, {}, 1, {L"Started", L"Done"}},
      {{1602}, {}, 1, {L"Started", L"Interrupted"}},
      {{1603}, {}, 1, {L"Started", L"Error 1603 MsiInstallProduct error code=1603"}},
      {{1618, 1618, 1618}, {true, true, false}, 3,
       {L"Started", L"Another", L"Another", L"Another", L"Interrupted"}},
      {{1618, 0}, {true}, 2, {L"Started", L"Another", L"Done"}},
      {{2, 2, 2, 2, 2}, {}, 4, {L"Started", L"Error 2 MsiInstallProduct error code=2"}},
      {{2, 2, 0}, {}, 3, {L"Started", L"Done"}},
      {{2, 1603}, {}, 2, {L"Started", L"Error 1603 MsiInstallProduct error code=1603"}},
  };
  for (const auto& c : cases) {
    FakeMsi msi;
    size_t next = 0;
    // at() throws if the process runs the install more often than the case scripts, rather than
    // reading past the list.
    msi.install = [&] { return c.results.at(next++); };
    InstallProcess process(msi.Api());
    Recorder recorder(process);
    recorder.retry_answers = c.retry_answers;
    // The REBOOT property must reach the command line unchanged, which is checked below through
    // last_command_line.
    process.InstallProduct(L"C:\\package.msi", {{L"REBOOT", L"ReallySuppress"}});
    EXPECT_EQ(msi.install_calls, c.expected_runs) << c.results.front();
    EXPECT_EQ(recorder.events, c.expected_events) << c.results.front();
    EXPECT_EQ(msi.last_command_line, L"REBOOT=\"ReallySuppress\" ");
  }
}

TEST(InstallProcessResult, RegistersHandlerAndLogForItsLifetime) {
  FakeMsi msi;
  {
    InstallProcess process(msi.Api());
    // The constructor registers the handler with the process itself as its context.
    EXPECT_EQ(msi.context, &process);
    EXPECT_NE(msi.handler, nullptr);
    process.EnableLog(L"C:\\logs\\msi.log");
  }
  // Leaving the scope unregisters the handler.
  EXPECT_EQ(msi.handler, nullptr);
  // Over the process's life the message filter is set twice with the same value, and the UI level
  // goes to NONE and then to DEFAULT.
  EXPECT_EQ(msi.filters, (std::vector<DWORD>{0x7B7, 0x7B7}));
  EXPECT_EQ(msi.ui_levels, (std::vector<INSTALLUILEVEL>{INSTALLUILEVEL_NONE, INSTALLUILEVEL_DEFAULT}));
  ASSERT_EQ(msi.logs.size(), 1u);
  // EnableLog makes exactly one logging call, carrying the path as given.
  EXPECT_EQ(msi.logs[0], std::make_tuple(DWORD{0xA7}, std::wstring(L"C:\\logs\\msi.log"), DWORD{3}));
}

TEST(InstallProcessHandler, CountsProgressFromMessages) {
  struct Step {
    UINT type;
    FakeMsi::Record fields;
    int answer;
    std::optional<double> percent;  // the last Progress fired, if any
  };
  // Each step works on the state the earlier steps left. Progress messages are answered 0, and
  // ActionStart and ActionData are answered IDOK. The count becomes 40 after a and b, 100 after
  // the first type 2, and 120 after c, so the ignored type 3 reports 60. Adding 80 reaches 200,
  // which is 100%. One more pushes past the total and reports 0. With a total of 0 the percent
  // stays 0.
  const Step steps[] = {
      {kProgress, {L"", L"0", L"200", L"0", L"0"}, 0, 0.0},        // reset: total 200
      {kActionStart, {L"", L"InstallFiles", L"Copying files", L""}, IDOK, 0.0},
      {kActionData, {L"", L"payload.txt"}, IDOK, std::nullopt},  // no step yet: adds nothing
      {kProgress, {L"", L"1", L"20", L"1", L""}, 0, 0.0},          // each action data adds 20
      {kActionData, {L"", L"a"}, IDOK, std::nullopt},
      {kActionData, {L"", L"b"}, IDOK, std::nullopt},
      {kProgress, {L"", L"2", L"60", L"", L""}, 0, 50.0},          // 40 + 60 of 200
      {kProgress, {L"", L"1", L"99", L"0", L""}, 0, 50.0},         // field 3 = 0: step unchanged
      {kActionData, {L"", L"c"}, IDOK, std::nullopt},
      {kProgress, {L"", L"3", L"1000", L"", L""}, 0, 60.0},        // addition: ignored
      {kProgress, {L"", L"", L"5", L"", L""}, 0, std::nullopt},    // null type: nothing at all
      {kProgress, {L"", L"2", L"80", L"", L""}, 0, 100.0},
      {kProgress, {L"", L"2", L"1", L"", L""}, 0, 0.0},            // overshoot: 0, never above 100
      {kActionStart, {L"", L"Next", L"", L""}, IDOK, 0.0},         // no description: no ActionStart
      {kActionData, {L"", L"d"}, IDOK, std::nullopt},              // step was reset by the start
      {kProgress, {L"", L"0", L"0", L"0", L"0"}, 0, 0.0},          // total 0
      {kProgress, {L"", L"2", L"10", L"", L""}, 0, 0.0},
      {INSTALLMESSAGE_INFO, {L"", L"text"}, 0, std::nullopt},
  };
  FakeMsi msi;
  InstallProcess process(msi.Api());
  Recorder recorder(process);
  int index = 0;
  for (const auto& step : steps) {
    // Cleared for each step, so a step checks only the Progress signals its own message fired.
    recorder.progress.clear();
    // The low bytes carry button and icon flags and must not matter.
    EXPECT_EQ(msi.Send(step.type | MB_ICONWARNING | MB_OKCANCEL, step.fields), step.answer) << index;
    // A step that expects a percent demands exactly one Progress signal.
    if (step.percent) {
      ASSERT_EQ(recorder.progress.size(), 1u) << index;
      EXPECT_DOUBLE_EQ(recorder.progress.front(), *step.percent) << index;
    } else {
      EXPECT_TRUE(recorder.progress.empty()) << index;
    }
    ++index;
  }
  // Only the first ActionStart had a description, so ActionStart fired once across all steps.
  EXPECT_EQ(recorder.actions, std::vector<std::wstring>{L"Copying files"});
}

TEST(InstallProcessHandler, ListsFilesInUse) {
  using List = InstallProcess::FilesInUseList;
  struct Case {
    FakeMsi::Record fields;
    bool slot_retry;
    bool slot_cancel;
    bool fired;
    List expected;
    int answer;
  };
  // After the empty first entry, fields come in pairs of file name and window title. A title
  // ending in "(Process Id: N)" gives id N and the text before it. Any other title gives id 0 and
  // the file name. A pair with an empty title is left out, as b.exe is. With no pair left the
  // signal stays silent and the answer is IDCANCEL. A slot that sets retry gets IDRETRY, cancel
  // gets IDCANCEL, and neither gets IDIGNORE.
  const Case cases[] = {
      {{L"", L"app.exe", L"Main Window (Process Id: 4242)"}, false, false, true, {{4242, L"Main Window"}}, IDIGNORE},
      {{L"", L"app.exe", L"Main Window"}, false, false, true, {{0, L"app.exe"}}, IDIGNORE},
      {{L"", L"a.exe", L"A (Process Id: 1)", L"b.exe", L"", L"c.exe", L"C"}, true, false, true,
       {{1, L"A"}, {0, L"c.exe"}}, IDRETRY},
      {{L"", L"app.exe", L"Main Window (Process Id: 7)"}, false, true, true, {{7, L"Main Window"}}, IDCANCEL},
      {{L"", L"app.exe", L""}, true, false, false, {}, IDCANCEL},
      {{L""}, true, false, false, {}, IDCANCEL},
  };
  for (const auto& c : cases) {
    FakeMsi msi;
    InstallProcess process(msi.Api());
    std::optional<List> received;
    // Keeps the list it received and answers with the case's flags.
    process.FilesInUse.connect([&](const List& files, bool* retry, bool* cancel) {
      received = files;
      *retry = c.slot_retry;
      *cancel = c.slot_cancel;
    });
    // The record size identifies the failing case.
    EXPECT_EQ(msi.Send(INSTALLMESSAGE_FILESINUSE, c.fields), c.answer) << c.fields.size();
    EXPECT_EQ(received.has_value(), c.fired) << c.fields.size();
    if (received) {
      EXPECT_EQ(*received, c.expected);
    }
  }
}

TEST(InstallProcessHandler, AsksSlotsAboutDiskSpace) {
  FakeMsi msi;
  InstallProcess process(msi.Api());
  // With no slot connected nothing sets retry, so the answer is IDCANCEL.
  EXPECT_EQ(msi.Send(INSTALLMESSAGE_OUTOFDISKSPACE, {L""}), IDCANCEL);
  process.OutOfDiskSpace.connect([](bool* retry) { *retry = true; });
  // A slot that sets retry turns the answer into IDRETRY.
  EXPECT_EQ(msi.Send(INSTALLMESSAGE_OUTOFDISKSPACE, {L""}), IDRETRY);
}

// Runs the install on a Boost thread that has been asked to stop before the
// fake Windows Installer sends its messages.
std::vector<std::wstring> InstallWhileInterrupted(FakeMsi& msi, UINT result, std::vector<int>& answers) {
  // Returns the events of both installs: the interrupted one on the worker thread and the later
  // one on the calling thread.
  InstallProcess process(msi.Api());
  Recorder recorder(process);
  // Holds the fake install between its first message and the rest, so the stop request comes
  // before ActionData and Progress are sent.
  std::promise<void> interrupted;
  msi.install = [&] {
    answers.push_back(msi.Send(kActionStart, {L"", L"A", L"Starting", L""}));
    interrupted.get_future().wait();
    answers.push_back(msi.Send(kActionData, {L"", L"x"}));
    answers.push_back(msi.Send(kProgress, {L"", L"2", L"1", L"", L""}));
    return result;
  };
  boost::thread worker([&] { process.InstallProduct(L"C:\\package.msi", {}); });
  // Requested while the fake install waits on the future; set_value then lets it send the
  // remaining messages.
  worker.interrupt();
  interrupted.set_value();
  worker.join();
  // A cancelled process counts every later failure as an interruption.
  msi.install = [] { return UINT{1603}; };
  // Runs on the calling thread, which was never asked to stop.
  process.InstallProduct(L"C:\\package.msi", {});
  return recorder.events;
}

TEST(InstallProcessHandler, CancelsWhenThreadIsAskedToStop) {
  struct Case {
    UINT result;
    std::vector<std::wstring> events;
  };
  // The install result decides the first pair: 1602 and 1603 end Interrupted, while 0 still ends
  // Done even though the handler cancelled messages.
  const Case cases[] = {
      {1602, {L"Started", L"Interrupted", L"Started", L"Interrupted"}},
      {1603, {L"Started", L"Interrupted", L"Started", L"Interrupted"}},
      {0, {L"Started", L"Done", L"Started", L"Interrupted"}},
  };
  for (const auto& c : cases) {
    FakeMsi msi;
    std::vector<int> answers;
    EXPECT_EQ(InstallWhileInterrupted(msi, c.result, answers), c.events) << c.result;
    // ActionStart, sent before the wait, is answered IDOK; ActionData and Progress, sent after it,
    // are answered IDCANCEL.
    EXPECT_EQ(answers, (std::vector<int>{IDOK, IDCANCEL, IDCANCEL})) << c.result;
  }
}

TEST(InstallProcessHandler, SlotFailureCancelsAndReachesCallerAfterInstallReturns) {
  FakeMsi msi;
  InstallProcess process(msi.Api());
  Recorder recorder(process);
  // Throws on the first Progress, which the reset message at the start of the fake install fires.
  process.Progress.connect([](double) { throw std::runtime_error("stop the install"); });
  std::vector<int> answers;
  bool returned = false;
  // The fake install keeps sending after the failure. This shows the handler keeps answering and
  // the exception waits until the install returns.
  msi.install = [&] {
    answers.push_back(msi.Send(kProgress, {L"", L"0", L"10", L"0", L"0"}));
    answers.push_back(msi.Send(kActionStart, {L"", L"A", L"Starting", L""}));
    returned = true;
    return UINT{1602};
  };
  EXPECT_THROW(
      {
        try {
          process.InstallProduct(L"C:\\package.msi", {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "stop the install");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(returned);
  // Both messages are cancelled, including the one whose slot threw.
  EXPECT_EQ(answers, (std::vector<int>{IDCANCEL, IDCANCEL}));
  // Once a slot has failed, the 1602 result fires neither Interrupted nor anything else; the
  // exception takes the place of the outcome.
  EXPECT_EQ(recorder.events, std::vector<std::wstring>{L"Started"});
  EXPECT_TRUE(recorder.actions.empty());  // nothing fired after the failure

  // The next operation of the same process starts clean.
  msi.install = [] { return UINT{0}; };
  // Same object, new install: the earlier failure no longer counts, so 0 ends in Done.
  process.InstallProduct(L"C:\\package.msi", {});
  EXPECT_EQ(recorder.events.back(), L"Done");
}

TEST(InstallProcessHandler, ThreadInterruptionFromSlotReachesCaller) {
  FakeMsi msi;
  InstallProcess process(msi.Api());
  // Both slots throw the Boost interruption exception.
  process.Interrupted.connect([] { throw boost::thread_interrupted(); });
  process.ActionStart.connect([](const std::wstring&) { throw boost::thread_interrupted(); });
  msi.install = [&] {
    // The throwing ActionStart slot makes the handler answer IDCANCEL.
    EXPECT_EQ(msi.Send(kActionStart, {L"", L"A", L"Starting", L""}), IDCANCEL);
    return UINT{1602};
  };
  // The interruption thrown by the ActionStart slot reaches the caller after the install has
  // returned 1602.
  EXPECT_THROW(process.InstallProduct(L"C:\\package.msi", {}), boost::thread_interrupted);
  // Without a failing handler the Interrupted slot's own throw passes through.
  msi.install = [] { return UINT{1602}; };
  EXPECT_THROW(process.InstallProduct(L"C:\\package.msi", {}), boost::thread_interrupted);
}

}  // namespace

/*
 * Checks the crash handler from outside, plus its pure helpers. Each crash test starts the child
 * program in a fresh directory and then reads back three things: the exit code, the dumps left in
 * crash_info and the command line the reporter stub records. The child gets the kind, the crash
 * directory, the reporter stub path and a dump-type name, and runs with the run's directory as its
 * working directory. The remaining tests feed tables of inputs straight to the helpers.
 */
#include "crash_handler/crash_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace CrashHandler::v2;

using Testing::ReadFile;

// A fresh working directory for one child run, removed afterwards.
struct CrashRun {
  Testing::TempDir temp{L"crash-test-"};
  fs::path dir = temp.path();
  fs::path crash_dir = dir / "crash_info";

  // Returns the child's exit code, or 0xFFFF when the child could not be started or ran past 180 s
  // and was killed. The 180 s wait is longer than the 120 s a crashing thread waits for the
  // watcher.
  DWORD Run(const std::wstring& kind, const std::wstring& dump_type = L"mini") {
    const fs::path child = Testing::ProgramFolder() / "crash_handler_child.exe";
    const fs::path reporter = Testing::ProgramFolder() / "crash_handler_reporter_stub.exe";
    std::wstring command_line = L"\"" + child.wstring() + L"\" " + kind + L" \"" + crash_dir.wstring() + L"\" \"" +
                                reporter.wstring() + L"\" " + dump_type;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(child.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &startup,
                        &process)) {
      ADD_FAILURE() << "child not started: " << GetLastError();
      return 0xFFFF;
    }
    CloseHandle(process.hThread);
    DWORD code = 0xFFFF;
    if (WaitForSingleObject(process.hProcess, 180000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &code);
    } else {
      TerminateProcess(process.hProcess, 99);
      ADD_FAILURE() << "child hangs";
    }
    CloseHandle(process.hProcess);
    return code;
  }

  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> dumps;
    std::error_code error;
    // With the error_code overload, a crash directory that was never created gives an empty list
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(crash_dir, error)) {
      if (entry.path().extension() == ".dmp") {
        dumps.push_back(entry.path());
      }
    }
    return dumps;
  }

  // The reporter is detached: give it time to record its command line. The
  // record appears whole (renamed into place), but under load Wine has let a
  // read right after the rename come back empty: it is read until it is not.
  std::string ReporterCommandLine() const {
    const fs::path record = dir / "reporter-args.txt";
    std::string text;
    // Makes at most 600 reads 100 ms apart, about 60 s in all, and returns an empty string when
    // the record never shows up.
    for (int i = 0; i < 600 && (text = ReadFile(record)).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
};

class CrashKindTest : public testing::TestWithParam<const wchar_t*> {};

TEST_P(CrashKindTest, LeavesOneDumpAndStartsReporter) {
  CrashRun run;
  EXPECT_EQ(run.Run(GetParam()), 1u);

  const auto dumps = run.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string uuid = dumps[0].stem().string();
  // MakeUuid forces the high nibble of byte 6 to 4 and byte 8 into 0x80..0xBF. So the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  // Every minidump file starts with the MDMP signature.
  EXPECT_EQ(ReadFile(dumps[0]).substr(0, 4), "MDMP");

  const std::string command_line = run.ReporterCommandLine();
  // Only the tail is compared, because the command line starts with the reporter's path. The child
  // sets no email, so no --email part may appear.
  const std::string expected = " --crash-uuid=" + uuid + " --product=\"Quorra Installer\" --crash-handler";
  ASSERT_GE(command_line.size(), expected.size()) << command_line;
  EXPECT_EQ(command_line.substr(command_line.size() - expected.size()), expected) << command_line;
  EXPECT_NE(command_line.find("crash_handler_reporter_stub.exe"), std::string::npos) << command_line;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashKindTest,
                         testing::Values(L"access-violation", L"unhandled-exception", L"abort", L"pure-call",
                                         L"invalid-parameter", L"terminate", L"allocation-failure",
                                         L"settings-locked", L"worker-thread", L"stack-overflow"),
                         [](const testing::TestParamInfo<const wchar_t*>& info) {
                           std::string name;
                           // Test names allow only letters, digits and underscores, so
                           // access-violation becomes access_violation. The kinds are ASCII, so
                           // the narrowing cast keeps each character.
                           for (const wchar_t* c = info.param; *c != 0; ++c) {
                             name += *c == L'-' ? '_' : static_cast<char>(*c);
                           }
                           return name;
                         });

TEST(CrashHandlerTest, FaultInsideHandlingEndsProcessWithOne) {
  CrashRun run;
  // The child's before-dump hook faults inside the handling, and the handler ends the process at
  // once. The hook runs before CreateCrashDump, so no dump is written.
  EXPECT_EQ(run.Run(L"second-fault"), 1u);  // neither a loop nor a hang
  EXPECT_TRUE(run.Dumps().empty());
}

TEST(CrashHandlerTest, FullDumpTypeReachesTheDump) {
  for (const auto& [name, flags] : {std::pair{L"full", 0x20157ull}, std::pair{L"normal", 0x50ull}}) {
    CrashRun run;
    EXPECT_EQ(run.Run(L"access-violation", name), 1u);
    const auto dumps = run.Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFile(dumps[0]);
    // MINIDUMP_HEADER holds six 32-bit fields before its 64-bit Flags, so Flags sit at bytes 24 to
    // 31.
    ASSERT_GE(dump.size(), 32u);
    // MINIDUMP_HEADER.Flags: the dump type it was written with.
    unsigned long long written = 0;
    std::memcpy(&written, dump.data() + 24, sizeof(written));
    EXPECT_EQ(written, flags) << dump.size();
  }
}

TEST(CrashHandlerTest, NormalExitPutsEarlierHooksBack) {
  CrashRun run;
  // The child registers its check with atexit before arming the handler, so the check runs after
  // RestoreHooks. It exits 3 when the earlier filter or signal handlers are not back.
  EXPECT_EQ(run.Run(L"normal-exit"), 0u);
  EXPECT_TRUE(run.Dumps().empty());
}

TEST(CrashHandlerTest, ReporterArgumentsTable) {
  struct Case {
    const wchar_t *product, *email, *extra, *expected;
  };
  const Case cases[] = {
      {L"Quorra Installer", L"", L"--crash-handler", L"--crash-uuid=U --product=\"Quorra Installer\" --crash-handler"},
      {L"", L"", L"--crash-handler", L"--crash-uuid=U --crash-handler"},  // what the process start passes
      {L"", L"", L"", L"--crash-uuid=U"},
      {L"P", L"a@b.c", L"", L"--crash-uuid=U --product=\"P\" --email=\"a@b.c\""},
      {L"", L"a@b.c", L"--x --y", L"--crash-uuid=U --email=\"a@b.c\" --x --y"},
  };
  for (const auto& c : cases) {
    // The parts always come in the order uuid, product, email, extra arguments, and each appears
    // only when not empty.
    EXPECT_EQ(MakeReporterArguments(L"U", c.product, c.email, c.extra), c.expected);
  }
}

TEST(CrashHandlerTest, DumpTypeTable) {
  EXPECT_EQ(MinidumpTypeFromName(L"full"), 0x20157);
  EXPECT_EQ(MinidumpTypeFromName(L"mini"), 0x50);
  EXPECT_EQ(MinidumpTypeFromName(L"normal"), 0x50);
  // Names are matched exactly, so a capitalised name falls back to 0.
  EXPECT_EQ(MinidumpTypeFromName(L"Full"), 0);
  EXPECT_EQ(MinidumpTypeFromName(L""), 0);

  EXPECT_EQ(ChooseMinidumpType(0x20157, true), 0x20157);
  EXPECT_EQ(ChooseMinidumpType(0x50, false), 0x50);
  EXPECT_EQ(ChooseMinidumpType(0, true), 0x50);
  // With no explicit type, a false flag gives 0x157, not kFullDumpType.
  EXPECT_EQ(ChooseMinidumpType(0, false), 0x157);
}

TEST(CrashHandlerTest, ReporterSessionTable) {
  const std::vector<SessionState> sessions = {{0, false}, {3, false}, {2, true}, {5, true}};
  EXPECT_EQ(ChooseReporterSession(1, sessions), std::nullopt);  // own session
  EXPECT_EQ(ChooseReporterSession(2, {}), std::nullopt);
  // Session 2 wins over session 5 because it comes first in the list.
  EXPECT_EQ(ChooseReporterSession(0, sessions), 2u);            // first active
  EXPECT_EQ(ChooseReporterSession(0, {{0, false}, {1, false}}), 0u);
  EXPECT_EQ(ChooseReporterSession(0, {}), 0u);                  // as Wine answers

  EXPECT_TRUE(UseLinkedToken(SystemHelper::Token::ElevationType::Limited));
  EXPECT_FALSE(UseLinkedToken(SystemHelper::Token::ElevationType::Full));
  EXPECT_FALSE(UseLinkedToken(SystemHelper::Token::ElevationType::Default));
}

TEST(CrashHandlerTest, CrashFilePaths) {
  EXPECT_EQ(GetDumpFilePath(L"C:\\data\\crash_info", "0f1e").wstring(), L"C:\\data\\crash_info\\0f1e.dmp");
  EXPECT_EQ(GetJpgFilePath(L"C:\\data\\crash_info", "0f1e").wstring(), L"C:\\data\\crash_info\\0f1e.jpg");
  const std::wstring a = MakeUuid();
  EXPECT_EQ(a.size(), 36u);
  // Two random ids should differ. An empty result, when no random bytes are available, would
  // already fail the size check.
  EXPECT_NE(a, MakeUuid());
}

}  // namespace

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "wmi/wmi.h"

namespace {

struct Value {
  bool isString;
  const wchar_t* text;  // a string value, or nothing (VT_NULL)
};

// The values as WMI hands them over, visited until the rule says stop.
std::wstring Visit(const std::vector<Value>& values, const std::wstring& start,
                   bool (*take)(const VARIANT&, std::wstring&)) {
  std::wstring value = start;
  for (const auto& v : values) {
    WMI::Variant property;
    if (v.isString) {
      property.get().vt = VT_BSTR;
      property.get().bstrVal = SysAllocString(v.text);
    } else {
      property.get().vt = VT_NULL;
    }
    if (!take(WMI::Variant(property).get(), value)) {
      break;
    }
  }
  return value;
}

}  // namespace

TEST(WmiTest, HResultsPrintAsSignedHex) {
  EXPECT_EQ(WMI::FormatHResult(static_cast<HRESULT>(0x80041003)), "-0x7ffbeffd");
  EXPECT_EQ(WMI::FormatHResult(E_FAIL), "-0x7fffbffb");
  EXPECT_EQ(WMI::FormatHResult(S_OK), "0x0");
  EXPECT_EQ(WMI::FormatHResult(S_FALSE), "0x1");
}

TEST(WmiTest, StringPropertyTakesTheLastOfARowOfStrings) {
  struct Case {
    std::vector<Value> values;
    const wchar_t* result;
  };
  const Case cases[] = {
      {{{true, L"A"}, {true, L"B"}}, L"B"},
      {{{true, L"A"}, {false, nullptr}, {true, L"C"}}, L"A"},
      {{{false, nullptr}, {true, L"B"}}, L"INVALID"},
      {{}, L"INVALID"},
      {{{true, L""}}, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visit(c.values, L"INVALID", &WMI::TakeStringValue), c.result);
  }
}

TEST(WmiTest, MacAddressComesFromTheFirstAdapterOnly) {
  struct Case {
    std::vector<Value> values;
    const wchar_t* result;
  };
  const Case cases[] = {
      {{{true, L"00:11:22:33:44:55"}}, L"00:11:22:33:44:55"},
      {{{true, L"None"}, {true, L"00:11:22:33:44:55"}}, L""},
      {{{true, L"nONe-x"}}, L""},
      {{{true, L"Non"}}, L"Non"},
      {{{false, nullptr}, {true, L"00:11:22:33:44:55"}}, L""},
      {{}, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visit(c.values, L"", &WMI::TakeMacAddress), c.result);
  }
}

TEST(WmiTest, ReadsPropertiesOfTheLocalService) {
  Logging::Testing::LogCapture log;
  const std::wstring uuid =
      WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_ComputerSystemProduct", L"UUID",
                               L"INVALID");
  EXPECT_EQ(uuid.size(), 36u);
  // A second query in the process finds COM security already set.
  EXPECT_NE(WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"Product",
                                     L"INVALID"),
            L"INVALID");
  // A property the class does not have reads as VT_EMPTY: the default stays.
  EXPECT_EQ(WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"NoSuchProperty",
                                     L"INVALID"),
            L"INVALID");
  EXPECT_NE(WMI::V2::GetMacAdress(COINIT_APARTMENTTHREADED), L"INVALID");
  EXPECT_FALSE(log.Contains("[error]")) << log.Text();
}

TEST(WmiTest, QueryRunsInItsOwnApartmentWhateverTheCallerUses) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED, [](WMI::ServicesPtr&) { return WMI::QueryResult(); }),
            std::nullopt);
  // The caller's apartment is untouched: asking for the other model still fails.
  const HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(again, RPC_E_CHANGED_MODE);
  CoUninitialize();
}

TEST(WmiTest, FailuresBecomeTexts) {
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED,
                       [](WMI::ServicesPtr&) -> WMI::QueryResult { throw std::runtime_error("boom"); }),
            "boom");
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED,
                       [](WMI::ServicesPtr&) -> WMI::QueryResult { throw WMI::ComError{E_OUTOFMEMORY}; }),
            "Unknown exception");

  Logging::Testing::LogCapture log;
  EXPECT_EQ(WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT FROM WHERE", L"Product", L"INVALID"),
            L"INVALID");
  EXPECT_TRUE(log.Contains("[QueryProperty]: WMI:Q<SELECT FROM WHERE>.Product failed. Error=failed to execute "
                           "query. error=-0x"))
      << log.Text();
}

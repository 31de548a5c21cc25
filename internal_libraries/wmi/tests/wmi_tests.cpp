/*
 * Tests the WMI helpers in three groups. The first covers HRESULT formatting and the take rules,
 * run over hand-built VARIANT rows. The second runs the V2 MAC address flow over a table-driven
 * reader that records the queries it is asked, so query order, fallbacks and log lines are checked
 * without WMI. The last tests run real queries against the local service and check apartment
 * isolation and how failures become text, so they need a Windows machine with WMI available. Each
 * logging check uses its own LogCapture, scoped to the case it inspects.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "logging/log_capture.h"
#include "wmi/wmi.h"

namespace {

// isString false makes Visit hand over VT_NULL, the way WMI delivers a property with no value.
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
      // The BSTR belongs to property and is freed by VariantClear when property leaves scope at
      // the end of the iteration.
      property.get().bstrVal = SysAllocString(v.text);
    } else {
      property.get().vt = VT_NULL;
    }
    // Passing a copy also exercises the Variant copy constructor, as QueryProperty does; the
    // temporary copy lives until the end of this statement.
    if (!take(WMI::Variant(property).get(), value)) {
      break;
    }
  }
  return value;
}

}  // namespace

TEST(WmiTest, HResultsPrintAsSignedHex) {
  // 0x80041003 as a signed 32-bit number is -2147217405, printed -0x7ffbeffd. E_FAIL, 0x80004005,
  // prints -0x7fffbffb. Success codes stay positive.
  EXPECT_EQ(WMI::FormatHResult(static_cast<HRESULT>(0x80041003)), "-0x7ffbeffd");
  EXPECT_EQ(WMI::FormatHResult(E_FAIL), "-0x7fffbffb");
  EXPECT_EQ(WMI::FormatHResult(S_OK), "0x0");
  EXPECT_EQ(WMI::FormatHResult(S_FALSE), "0x1");
}

// Rows: two strings give the last one; a null in the middle stops the row, keeping "A"; a leading
// null keeps the start value; an empty string is still a string and is taken.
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

// Only the first value counts: "None" blocks the address after it, the prefix test ignores letter
// case ("nONe-x"), and "Non" is too short to match.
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

// The MAC flow over a table of query answers: each query gives its property
// values (a number, a string, or nothing) or fails with a text.
TEST(WmiTest, MacAddressFlowFollowsTheDefaultRoute) {
  const std::string route = "SELECT * FROM Win32_IP4RouteTable WHERE Destination = '0.0.0.0' AND Type=4";
  const std::string all = "SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE";
  // Matches what the flow formats from an InterfaceIndex of 7, so the route answer's first value
  // selects this entry.
  const std::string byIndex = all + " AND InterfaceIndex=7";
  struct Answer {
    std::vector<std::variant<int, std::wstring, std::monostate>> values;
    std::optional<std::string> failure;
  };
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    std::wstring expected;
    std::vector<std::string> asked;  // queries in the order the flow ran them
    const char* logged;
  };
  // Cases: with index values 7 and 9, only 7 is followed and the fallback is never asked. A
  // missing route query succeeds empty, logs "NONE" and falls back, taking only "AA:BB". A null
  // index, a "None" address or a failed route query all lead to the fallback. No answers at all
  // give "", not INVALID. A failed fallback gives INVALID.
  const Case cases[] = {
      {"route adapter", {{route, {{7, 9}}}, {byIndex, {{L"00:11:22:33:44:55"}}}, {all, {{L"AA"}}}},
       L"00:11:22:33:44:55", {route, byIndex}, nullptr},
      {"no route", {{all, {{L"AA:BB", L"CC"}}}}, L"AA:BB", {route, all}, "Trying to get MAC address using "
       "Win32_NetworkAdapterConfiguration. Error=NONE"},
      {"route without index", {{route, {{std::monostate{}}}}, {all, {{L"AA:BB"}}}}, L"AA:BB", {route, all}, nullptr},
      {"route adapter without address", {{route, {{7}}}, {byIndex, {{L"None"}}}, {all, {{L"AA:BB"}}}}, L"AA:BB",
       {route, byIndex, all}, nullptr},
      {"route query failed", {{route, {{}, "route broke"}}, {all, {{L"AA:BB"}}}}, L"AA:BB", {route, all},
       "Win32_NetworkAdapterConfiguration. Error=route broke"},
      {"nothing anywhere", {}, L"", {route, all}, nullptr},
      {"fallback failed", {{all, {{}, "adapters broke"}}}, L"INVALID", {route, all},
       "WMI query failed. Error=adapters broke"},
  };
  for (const auto& c : cases) {
    Logging::Testing::LogCapture log;
    std::vector<std::string> asked;
    const std::wstring address = WMI::V2::GetMacAdress([&](const WMI::V2::ReaderFlow& flow) {
      // Each call records the query and checks which property the flow asks for. A query missing
      // from the table succeeds with no objects, as an empty WMI result would.
      return flow([&](const std::string& query, const std::wstring& property, const WMI::V2::PropertyVisitor& visit)
                      -> WMI::QueryResult {
        asked.push_back(query);
        EXPECT_EQ(property, query == route ? L"InterfaceIndex" : L"MACAddress") << c.name;
        const auto found = c.answers.find(query);
        if (found == c.answers.end()) {
          return std::nullopt;
        }
        if (found->second.failure) {
          return found->second.failure;
        }
        for (const auto& value : found->second.values) {
          WMI::Variant property_value;
          if (const int* number = std::get_if<int>(&value)) {
            property_value.get().vt = VT_I4;
            property_value.get().lVal = *number;
          } else if (const std::wstring* text = std::get_if<std::wstring>(&value)) {
            property_value.get().vt = VT_BSTR;
            property_value.get().bstrVal = SysAllocString(text->c_str());
          } else {
            property_value.get().vt = VT_NULL;
          }
          // Stops the row when the visitor answers false, as ExecQuery does.
          if (!visit(property_value.get())) {
            break;
          }
        }
        return std::nullopt;
      });
    });
    EXPECT_EQ(address, c.expected) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Text();
    }
  }

  // The query task itself failed (no service): the flow never ran.
  Logging::Testing::LogCapture log;
  // The task fails without calling the flow: GetMacAdress must still answer INVALID and log the
  // task's text as an error.
  EXPECT_EQ(WMI::V2::GetMacAdress([](const WMI::V2::ReaderFlow&) -> WMI::QueryResult {
              return std::string("failed to connect to ROOT\\CIMV2. error=-0x7ffbfe10");
            }),
            L"INVALID");
  EXPECT_TRUE(log.Contains("[error] ")) << log.Text();
  EXPECT_TRUE(log.Contains("WMI query failed. Error=failed to connect to ROOT\\CIMV2")) << log.Text();
}

// Real queries against the local service; the machine UUID has the 36-character textual form.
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
  // The V2 flow over the real service must produce something other than INVALID, though on a
  // machine with no adapters that may be an empty string.
  EXPECT_NE(WMI::V2::GetMacAdress(COINIT_APARTMENTTHREADED), L"INVALID");
  EXPECT_FALSE(log.Contains("[error]")) << log.Text();
}

TEST(WmiTest, QueryRunsInItsOwnApartmentWhateverTheCallerUses) {
  // The test thread joins the multithreaded apartment first; the query asks for a single-threaded
  // one and still succeeds because it runs on its own task thread.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED, [](WMI::ServicesPtr&) { return WMI::QueryResult(); }),
            std::nullopt);
  // The caller's apartment is untouched: asking for the other model still fails.
  const HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE shows that the test thread is still multithreaded: the query's
  // initialisation never reached it.
  EXPECT_EQ(again, RPC_E_CHANGED_MODE);
  // Pairs with the successful CoInitializeEx at the start of the test; the failed second call
  // needs no uninitialise.
  CoUninitialize();
}

TEST(WmiTest, FailuresBecomeTexts) {
  // A standard exception's what() text becomes the result unchanged.
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED,
                       [](WMI::ServicesPtr&) -> WMI::QueryResult { throw std::runtime_error("boom"); }),
            "boom");
  // ComError is not a std::exception, so only the generic text survives.
  EXPECT_EQ(WMI::Query(COINIT_APARTMENTTHREADED,
                       [](WMI::ServicesPtr&) -> WMI::QueryResult { throw WMI::ComError{E_OUTOFMEMORY}; }),
            "Unknown exception");

  Logging::Testing::LogCapture log;
  // Malformed WQL fails in ExecQuery. QueryProperty logs the query, the property and the
  // signed-hex error text, then returns the default.
  EXPECT_EQ(WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT FROM WHERE", L"Product", L"INVALID"),
            L"INVALID");
  EXPECT_TRUE(log.Contains("[QueryProperty]: WMI:Q<SELECT FROM WHERE>.Product failed. Error=failed to execute "
                           "query. error=-0x"))
      << log.Text();
}

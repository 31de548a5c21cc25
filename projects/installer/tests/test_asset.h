/*
 * TestAsset registers its methods and properties in one passport built on the first
 * asset_get_passport call, and it declares the events "progress" and "done". The pointers given at
 * construction let a test count destructions and read, in call order, the release hook and the
 * destruction. Fail, FailOddly, SetName("bad") and GetBroken each throw, covering a standard
 * exception, a thrown int, a refused setter and a failing getter. Connect turns strings from a
 * boost signal into "done" events, and SilentAsset declares no events at all.
 */
#pragma once
// A script object for tests of the shared base: two events, a few methods
// and properties of each parameter and result kind.

#include <stdexcept>
#include <string>

#include <boost/signals2/signal.hpp>

#include "installer/base_asset.h"

namespace InstallerTests {

class TestAsset : public Installer::Script::BaseAsset<TestAsset> {
 public:
  // Both pointers may be null, which turns the matching bookkeeping off; the caller owns them and
  // they must outlive the object.
  explicit TestAsset(int* destroyed = nullptr, std::vector<std::string>* journal = nullptr)
      : BaseAsset({L"progress", L"done"}), destroyed_(destroyed), journal_(journal) {}
  // Entries are appended in call order, so a test can check that "before release" came before
  // "destroyed".
  ~TestAsset() override {
    if (destroyed_) ++*destroyed_;
    if (journal_) journal_->push_back("destroyed");
  }

  som_passport_t* asset_get_passport() const override {
    using Builder = Installer::Script::PassportBuilder<TestAsset>;
    // A function-local static is built once, on the first call, and is then shared by every
    // TestAsset.
    static const Installer::Script::Passport passport(Builder("Test")
                                                          .Method<&TestAsset::on>("on")
                                                          .Method<&TestAsset::removeListener>("removeListener")
                                                          .Method<&TestAsset::Echo>("Echo")
                                                          .Method<&TestAsset::Types>("Types")
                                                          .Method<&TestAsset::Truth>("Truth")
                                                          .Method<&TestAsset::Fail>("Fail")
                                                          .Method<&TestAsset::FailOddly>("FailOddly")
                                                          .Method<&TestAsset::Nothing>("Nothing")
                                                          .Property<&TestAsset::GetName, &TestAsset::SetName>("Name")
                                                          .ReadOnly<&TestAsset::GetBroken>("Broken"));
    return passport.get();
  }

  void onBeforeRelease() override {
    if (journal_) journal_->push_back("before release");
    // Records first, then keeps the base class's release behaviour.
    BaseAsset::onBeforeRelease();
  }

  std::wstring Echo(std::wstring text) { return text; }
  // The types of both arguments as one text, "3,0" for an integer and undefined.
  std::wstring Types(sciter::value a, sciter::value b) {
    return std::to_wstring(a.type()) + L"," + std::to_wstring(b.type());
  }
  bool Truth(bool flag) { return flag; }
  // The message is converted to UTF-8 because std::runtime_error carries narrow text.
  std::wstring Fail(std::wstring message) { throw std::runtime_error(StringHelper::ToUtf8(message)); }
  // Throws an int, which is not a std::exception.
  std::wstring FailOddly() { throw 42; }
  void Nothing() {}
  std::wstring GetName() const { return name_; }
  bool SetName(std::wstring name) {
    // Only the exact text "bad" is refused; any other name is stored and true is returned.
    if (name == L"bad") throw std::runtime_error("name refused: bad");
    name_ = std::move(name);
    return true;
  }
  std::wstring GetBroken() const { throw std::logic_error("getter broke"); }

  // A kernel-style signal reaching script through the default handler.
  void Connect(boost::signals2::signal<void(std::string)>& signal) {
    // Each emitted string becomes a "done" event with that text; the lambda holds this, and the
    // connection is handed to KeepConnection.
    KeepConnection(signal.connect([this](const std::string& text) { FireEvent(L"done", text); }));
  }

 private:
  std::wstring name_ = L"initial";
  int* destroyed_;
  std::vector<std::string>* journal_;
};

// A class with no events at all.
class SilentAsset : public Installer::Script::BaseAsset<SilentAsset> {
 public:
  SilentAsset() : BaseAsset({}) {}
};

}  // namespace InstallerTests

#include "msi-helper/msi_transaction.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "msi-helper-testing/fake_transactions.h"

namespace {

using MsiHelper::MsiTransaction;
using MsiHelperTest::FakeTransactions;

TEST(MsiTransaction, CommitsOrRollsBackByHowTheScopeEnds) {
  FakeTransactions fake;
  { MsiTransaction transaction(fake.Api()); }  // destroyed before anyone waited
  EXPECT_THROW(
      {
        MsiTransaction transaction(fake.Api());
        transaction.WaitBegin();
        throw boost::thread_interrupted();
      },
      boost::thread_interrupted);
  try {
    throw std::runtime_error("handled failure");
  } catch (const std::exception&) {
    // An exception that is current but not unwinding this scope: the
    // operations inside it succeeded.
    MsiTransaction transaction(fake.Api());
  }
  EXPECT_EQ(fake.ends, (std::vector<DWORD>{MSITRANSACTIONSTATE_COMMIT, MSITRANSACTIONSTATE_ROLLBACK,
                                           MSITRANSACTIONSTATE_COMMIT}));
}

TEST(MsiTransaction, RollsBackWhenLeftByExceptionFromDestructorOfInnerScope) {
  // A clean-up inside the transaction's scope fails in its destructor: the
  // scope is left by that exception, so the operations inside are undone.
  struct FailsOnDestruction {
    ~FailsOnDestruction() noexcept(false) { throw std::runtime_error("clean-up failed"); }
  };
  FakeTransactions fake;
  EXPECT_THROW(
      {
        MsiTransaction transaction(fake.Api());
        { FailsOnDestruction inner; }
      },
      std::runtime_error);
  EXPECT_EQ(fake.ends, std::vector<DWORD>{MSITRANSACTIONSTATE_ROLLBACK});

  // The same inside a destructor that runs while an earlier exception
  // unwinds: only the further exception counts.
  struct Outer {
    Outer(FakeTransactions* fake, bool inner_fails) : fake(fake), inner_fails(inner_fails) {}
    FakeTransactions* fake;
    bool inner_fails;
    ~Outer() {
      try {
        MsiTransaction transaction(fake->Api());
        if (inner_fails) {
          FailsOnDestruction inner;
        }
      } catch (const std::runtime_error&) {
      }
    }
  };
  fake.ends.clear();
  for (bool inner_fails : {true, false}) {
    EXPECT_THROW(
        {
          Outer outer(&fake, inner_fails);
          throw std::logic_error("outer failure");
        },
        std::logic_error);
  }
  EXPECT_EQ(fake.ends, (std::vector<DWORD>{MSITRANSACTIONSTATE_ROLLBACK, MSITRANSACTIONSTATE_COMMIT}));
}

TEST(MsiTransaction, ReportsBeginAndEndResults) {
  FakeTransactions fake;
  MsiTransaction transaction(fake.Api());
  transaction.WaitBegin();
  EXPECT_EQ(transaction.LastResult(), ERROR_SUCCESS);
  transaction.EndTransaction(MSITRANSACTIONSTATE_ROLLBACK);
  transaction.EndTransaction(MSITRANSACTIONSTATE_COMMIT);  // already ended: nothing
  EXPECT_EQ(fake.ends, std::vector<DWORD>{MSITRANSACTIONSTATE_ROLLBACK});
  transaction.WaitBegin();  // the released task is not waited on again
}

TEST(MsiTransaction, FailedBeginEndsNothing) {
  FakeTransactions fake;
  fake.begin_result = ERROR_INSTALL_SERVICE_FAILURE;
  {
    MsiTransaction transaction(fake.Api());
    transaction.WaitBegin();
    EXPECT_EQ(transaction.LastResult(), ERROR_INSTALL_SERVICE_FAILURE);
  }
  fake.begin_throws = true;
  {
    MsiTransaction transaction(fake.Api());
    transaction.WaitBegin();
    // A failure result, so that the owner stops instead of installing
    // without a transaction.
    EXPECT_EQ(transaction.LastResult(), ERROR_FUNCTION_FAILED);
  }
  EXPECT_TRUE(fake.ends.empty());
}

TEST(MsiTransaction, NamesEveryTransactionAfresh) {
  FakeTransactions fake;
  { MsiTransaction first(fake.Api()); }
  { MsiTransaction second(fake.Api()); }
  ASSERT_EQ(fake.names.size(), 2u);
  EXPECT_EQ(fake.names[0].size(), 36u);
  EXPECT_NE(fake.names[0], fake.names[1]);
}

}  // namespace

// The plug-in's entry points called directly, as a host might misuse them: the reply prepared
// by the first call stays with its thread until the second call, and calls that cannot be
// answered get a negative status instead of a reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <cstring>
#include <thread>

#include "PluginTestSupport.h"
#include "npQuillPlugin.h"

using testing::HasSubstr;

namespace plugintest {
namespace {

// The two command entry points of the loaded plug-in, bound through the registry.
class PluginExchange : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        ASSERT_TRUE(LoadDynLibrary(PluginName, FPoints, {"WS_ExecuteEx", "WS_Execute"}));
        FBound = true;
        ExecuteEx = reinterpret_cast<WS_ExecuteEx_Proc>(FExecuteEx);
        Execute = reinterpret_cast<WS_Execute_Proc>(FExecute);
    }
    void TearDown() override {
        if (!FBound) return;
        // The library stays loaded for the other tests: the registry must forget these
        // variables, or its final unload would write into a fixture long gone.
        LibManager()->DetachPoints(FPoints);
        UnloadDynLibrary(PluginName);
    }

    // The request as the host passes it: the bytes and a terminating zero, size counted with it.
    static int32_t SizeOf(const std::string& Request) { return static_cast<int32_t>(Request.size() + 1); }

    int32_t Prepare(const std::string& Request, int32_t& Size) {
        Size = 0;
        return ExecuteEx(Request.c_str(), SizeOf(Request), nullptr, &Size, WS_EXCHANGE_PREPARE);
    }

    WS_ExecuteEx_Proc ExecuteEx = nullptr;
    WS_Execute_Proc Execute = nullptr;

private:
    void* FExecuteEx = nullptr;
    void* FExecute = nullptr;
    TProcPoints FPoints = MakeProcPoints({&FExecuteEx, &FExecute});
    bool FBound = false;
};

TEST_F(PluginExchange, EachThreadCollectsTheReplyItPrepared) {
    // Both threads prepare before either collects, so a reply kept anywhere but per thread
    // would be handed to the wrong one.
    const std::string Requests[2] = {R"({"cmd":"about","id":"first"})", R"({"cmd":"listContainers","id":"second"})"};
    std::string Replies[2];
    int32_t Statuses[2][2] = {{-99, -99}, {-99, -99}};
    std::barrier Sync(2);
    auto Worker = [&](int I) {
        int32_t Size = 0;
        Statuses[I][0] = Prepare(Requests[I], Size);
        Sync.arrive_and_wait();
        Replies[I].assign(static_cast<size_t>(std::max(Size, 0)), '\0');
        Statuses[I][1] = ExecuteEx(Requests[I].c_str(), SizeOf(Requests[I]), Replies[I].data(), &Size,
                                   WS_EXCHANGE_RECEIVE);
    };
    std::thread A(Worker, 0), B(Worker, 1);
    A.join();
    B.join();
    for (int I = 0; I < 2; ++I) {
        EXPECT_EQ(Statuses[I][0], 0);
        EXPECT_EQ(Statuses[I][1], 0);
    }
    EXPECT_EQ(json::parse(Replies[0]).value("id", ""), "first");
    EXPECT_EQ(json::parse(Replies[1]).value("id", ""), "second");
    EXPECT_THAT(Replies[0], HasSubstr(R"("cmd":"about")"));
    EXPECT_THAT(Replies[1], HasSubstr(R"("containers":[])"));
}

TEST_F(PluginExchange, CallsThatCannotBeAnsweredGetANegativeStatus) {
    const std::string Request = R"({"cmd":"about"})";
    const std::string Other = Request;  // same bytes, another pointer
    struct TCase {
        const char* Name;
        std::function<int32_t(int32_t Prepared)> Receive;  // after a successful prepare
    };
    const std::vector<TCase> Cases = {
        {"another request", [&](int32_t Size) {
             std::string Buf(static_cast<size_t>(Size), '\0');
             return ExecuteEx(Other.c_str(), SizeOf(Other), Buf.data(), &Size, WS_EXCHANGE_RECEIVE);
         }},
        {"another request size", [&](int32_t Size) {
             std::string Buf(static_cast<size_t>(Size), '\0');
             return ExecuteEx(Request.c_str(), SizeOf(Request) - 1, Buf.data(), &Size, WS_EXCHANGE_RECEIVE);
         }},
        {"a smaller buffer", [&](int32_t Size) {
             std::string Buf(static_cast<size_t>(Size), '\0');
             int32_t Smaller = Size - 1;
             return ExecuteEx(Request.c_str(), SizeOf(Request), Buf.data(), &Smaller, WS_EXCHANGE_RECEIVE);
         }},
        {"no buffer", [&](int32_t Size) {
             return ExecuteEx(Request.c_str(), SizeOf(Request), nullptr, &Size, WS_EXCHANGE_RECEIVE);
         }},
        {"no size", [&](int32_t Size) {
             std::string Buf(static_cast<size_t>(Size), '\0');
             return ExecuteEx(Request.c_str(), SizeOf(Request), Buf.data(), nullptr, WS_EXCHANGE_RECEIVE);
         }},
        {"an unknown mode", [&](int32_t Size) {
             std::string Buf(static_cast<size_t>(Size), '\0');
             return ExecuteEx(Request.c_str(), SizeOf(Request), Buf.data(), &Size, 3);
         }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        int32_t Size = 0;
        ASSERT_EQ(Prepare(Request, Size), 0);
        ASSERT_GT(Size, 0);
        EXPECT_LT(C.Receive(Size), 0);
        // The failed call dropped the prepared reply: a correct receive now finds nothing.
        std::string Buf(static_cast<size_t>(Size), '\0');
        EXPECT_LT(ExecuteEx(Request.c_str(), SizeOf(Request), Buf.data(), &Size, WS_EXCHANGE_RECEIVE), 0);
    }

    // Without any prepare, and prepare calls that carry no request.
    int32_t Size = 0;
    std::string Buf(64, '\0');
    Size = 64;
    EXPECT_LT(ExecuteEx(Request.c_str(), SizeOf(Request), Buf.data(), &Size, WS_EXCHANGE_RECEIVE), 0);
    Size = 0;
    EXPECT_LT(ExecuteEx(nullptr, 1, nullptr, &Size, WS_EXCHANGE_PREPARE), 0);
    EXPECT_LT(ExecuteEx(Request.c_str(), 0, nullptr, &Size, WS_EXCHANGE_PREPARE), 0);
    EXPECT_LT(ExecuteEx(Request.c_str(), SizeOf(Request), nullptr, nullptr, WS_EXCHANGE_PREPARE), 0);
    EXPECT_EQ(Size, 0) << "nothing reported";

    // A complete exchange still works afterwards.
    ASSERT_EQ(Prepare(Request, Size), 0);
    std::string Reply(static_cast<size_t>(Size), '\0');
    ASSERT_EQ(ExecuteEx(Request.c_str(), SizeOf(Request), Reply.data(), &Size, WS_EXCHANGE_RECEIVE), 0);
    EXPECT_EQ(json::parse(Reply)["result"]["name"], "Quill reference crypto plug-in");
}

TEST_F(PluginExchange, SingleCallFormAnswersIntoABufferLargeEnough) {
    const std::string Request = R"({"cmd":"about"})";
    int32_t Size = 4;
    std::string Small(4, '\0');
    EXPECT_LT(Execute(Request.c_str(), SizeOf(Request), Small.data(), &Size), 0);
    ASSERT_GT(Size, 4) << "the size needed is reported";
    const int32_t Needed = Size;

    std::string Big(static_cast<size_t>(Needed) + 100, '#');
    Size = static_cast<int32_t>(Big.size());
    ASSERT_EQ(Execute(Request.c_str(), SizeOf(Request), Big.data(), &Size), 0);
    EXPECT_EQ(Size, Needed);
    EXPECT_EQ(json::parse(Big.substr(0, static_cast<size_t>(Size)))["result"]["name"], "Quill reference crypto plug-in");
    EXPECT_EQ(Big[static_cast<size_t>(Size)], '#') << "nothing written past the reply";
}

}  // namespace
}  // namespace plugintest

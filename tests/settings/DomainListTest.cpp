/*
 * Tests the origin and domain lists that decide which web pages may call the plugin host.
 * NormalizeOrigin reduces a header or list entry to a lower-case host, with the port kept only on
 * request. TDomainList splits its delimited text into entries and rebuilds an origins list that
 * always starts with the plugin host name; IsTrusted and AllowOriginValue check the Origin and
 * Referer headers against it. TDomainListPlus also asks a confirm handler about unknown domains,
 * keeps the domain on a pending list while the question is open, and logs each answer. The later
 * tests run requests on several threads to check that one prompt is shared per domain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"
#include "settings/PluginHostName.h"
#include "settings/U_DomainList.h"

namespace {

// Every list's origins begin with this name, so expected origin lists below are built with it in
// front.
const std::string Host = PluginHostName;

// Copies the origins into a vector so that gtest can compare them and print them.
std::vector<std::string> OriginsOf(const TDomainList& List)
{
    return List.Origins().Items();
}

}  // namespace

// ---- NormalizeOrigin -------------------------------------------------------------------------

TEST(NormalizeOrigin, Cases)
{
    struct TCase {
        std::string Value;
        bool KeepPort;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"https://Bank.Example.COM:8443", false, "bank.example.com"},
        {"https://Bank.Example.COM:8443", true, "bank.example.com:8443"},
        {"https://bank.example.com/login/index.html?x=1:2", false, "bank.example.com"},
        {"http://bank.example.com:8080/a:b", true, "bank.example.com:8080"},
        {"HTTP://Bank.example.com", false, "bank.example.com"},
        {" \t\r\nhttps://bank.example.com/ \r\n", false, "bank.example.com"},
        {"bank.example.com:443", false, "bank.example.com"},
        {"null", false, "null"},
        {"", false, ""},
        {"http://", false, ""},
        {"http://https://bank.example.com", false, "bank.example.com"},
        // Only the first occurrence of each scheme goes, wherever it stands.
        {"xhttp://bank.example.com", false, "xbank.example.com"},
        // Letters outside A-Z stay as they are.
        {"https://ÄBC.example.com", false, "Äbc.example.com"},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(NormalizeOrigin(C.Value, C.KeepPort), C.Expected)
            << "value '" << C.Value << "' keep port " << C.KeepPort;
}

// ---- TDomainList: entries and origins --------------------------------------------------------

TEST(DomainList, FreshListTrustsOnlyThePluginHostName)
{
    // A new list has no entries but still trusts its own host, with or without a port and with a
    // matching Referer.
    TDomainList List;
    EXPECT_EQ(OriginsOf(List), std::vector<std::string>{Host});
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(List.DelimitedText(), "");
    EXPECT_TRUE(List.IsTrusted("https://" + Host, ""));
    EXPECT_TRUE(List.IsTrusted("https://" + Host + ":11755", "https://" + Host + "/page"));
    EXPECT_FALSE(List.IsTrusted("https://bank.example.com", ""));
}

TEST(DomainList, SettingTheTextRebuildsOrigins)
{
    struct TCase {
        std::string Text;
        std::vector<std::string> Entries;
        std::vector<std::string> Origins;  // after the plugin host name
        std::string Delimited;
    };
    // Origins hold only the host of each entry. This is why two entries for different ports of one
    // host give that host twice.
    const std::vector<TCase> Cases = {
        // A blank entry between two domains is dropped.
        {"a.example.com;;b.example.com", {"a.example.com", "b.example.com"},
         {"a.example.com", "b.example.com"}, "a.example.com;b.example.com"},
        // Full addresses and ports: trusted by host alone; two ports give the host twice.
        {"https://Bank.Example.com:8443/login;bank.example.com:9000",
         {"https://Bank.Example.com:8443/login", "bank.example.com:9000"},
         {"bank.example.com", "bank.example.com"},
         "https://Bank.Example.com:8443/login;bank.example.com:9000"},
        // Blanks outside quotes separate entries; quoted entries keep them.
        {"a.example.com b.example.com;\"c.example.com \"", {"a.example.com", "b.example.com", "c.example.com "},
         {"a.example.com", "b.example.com", "c.example.com"},
         "a.example.com;b.example.com;\"c.example.com \""},
        // An entry that reduces to nothing stays an entry but adds no origin.
        {"http://;a.example.com", {"http://", "a.example.com"}, {"a.example.com"}, "http://;a.example.com"},
        {"", {}, {}, ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        // Seeding the list with other text first checks that SetDelimitedText replaces the entries
        // rather than adding to them.
        TDomainList List;
        List.SetDelimitedText("old.example.com");
        List.SetDelimitedText(C.Text);
        EXPECT_EQ(List.Entries(), C.Entries);
        // The expected origins are the plugin host name followed by the case's own origins.
        std::vector<std::string> Expected{Host};
        Expected.insert(Expected.end(), C.Origins.begin(), C.Origins.end());
        EXPECT_EQ(OriginsOf(List), Expected);
        EXPECT_EQ(List.DelimitedText(), C.Delimited);
        EXPECT_FALSE(List.IsListed("old.example.com"));
    }
}

TEST(DomainList, SameTextLeavesTheListAlone)
{
    TDomainList List;
    EXPECT_TRUE(List.SetDelimitedText("a.example.com;b.example.com"));
    // SetDelimitedText returns whether the list changed; the same text a second time returns
    // false.
    EXPECT_FALSE(List.SetDelimitedText("a.example.com;b.example.com"));
    // Byte comparison: a different spelling of the same entries replaces the list.
    EXPECT_TRUE(List.SetDelimitedText("a.example.com; b.example.com"));
    // The blank after ";" only separates entries, so the stored text reads back in the canonical
    // form.
    EXPECT_EQ(List.DelimitedText(), "a.example.com;b.example.com");
}

TEST(DomainList, TrustAndAllowOriginValue)
{
    struct TCase {
        std::string Domains;
        std::string Origin;
        std::string Referer;
        bool Trusted;
        std::string AllowOrigin;
    };
    const std::string Hdr = "https://bank.example.com";
    // AllowOriginValue looks only at the Origin header. A listed origin comes back exactly as
    // sent, with its case and port. An unlisted one, or one holding a line break, gives "null". An
    // empty one gives "*". This is why a listed origin with an unlisted Referer is untrusted yet
    // still echoed.
    const std::vector<TCase> Cases = {
        {"bank.example.com", Hdr, "", true, Hdr},
        // Letter case on either side.
        {"BANK.EXAMPLE.COM", Hdr, "", true, Hdr},
        {"bank.example.com", "https://Bank.Example.Com:8443", "", true, "https://Bank.Example.Com:8443"},
        // The port never counts.
        {"bank.example.com:8443", "http://bank.example.com:1234", "", true, "http://bank.example.com:1234"},
        // Both headers must be listed when present.
        {"bank.example.com", Hdr, "https://evil.example.com/page", false, Hdr},
        {"bank.example.com", "https://evil.example.com", Hdr + "/page", false, "null"},
        // Referer only: trusted, and without an origin anything may read the reply.
        {"bank.example.com", "", Hdr + "/page.html", true, "*"},
        // No sub-domain or wildcard matching.
        {"example.com", "https://www.example.com", "", false, "null"},
        {"*", "https://evil.example.com", "", false, "null"},
        {"*", "http://*", "", true, "http://*"},
        // The text null is a host like any other, and not listed.
        {"bank.example.com", "null", Hdr + "/", false, "null"},
        // A listed host with a line break is never echoed into a header.
        {"bank.example.com", Hdr + "/\r\nSet-Cookie: a=b", "", true, "null"},
        // Neither header: the plain list does not object (the confirming list does).
        {"bank.example.com", "", "", true, "*"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Domains + " | " + C.Origin + " | " + C.Referer);
        // Each case gets a fresh list so that no entries carry over between cases.
        TDomainList List;
        List.SetDelimitedText(C.Domains);
        EXPECT_EQ(List.IsTrusted(C.Origin, C.Referer), C.Trusted);
        EXPECT_EQ(List.AllowOriginValue(C.Origin), C.AllowOrigin);
    }
}

TEST(DomainList, BlankEntriesAndResetOrigins)
{
    TDomainList List;
    // Quoted entries made only of blanks are dropped like empty ones.
    List.SetDelimitedText("a.example.com;\" \";;\"\t\";b.example.com");
    EXPECT_EQ(List.Entries(), (std::vector<std::string>{"a.example.com", "b.example.com"}));
    // ResetOrigins empties the origins down to the plugin host name but keeps the entries, so
    // nothing is listed until RebuildOrigins runs.
    List.ResetOrigins();
    EXPECT_EQ(OriginsOf(List), std::vector<std::string>{Host});
    EXPECT_FALSE(List.IsListed("a.example.com"));
    List.RebuildOrigins();
    EXPECT_TRUE(List.IsListed("https://a.example.com/x"));
    EXPECT_TRUE(List.IsListed(""));
}

// ---- TDomainListPlus: confirmation -----------------------------------------------------------

namespace {

// Records the questions and answers them from a fixed answer.
struct TPrompt {
    // Guards Asked and NewDomainCalls, because the handlers may run on worker threads while the
    // test thread reads them.
    std::mutex Lock;
    std::vector<std::pair<std::string, std::string>> Asked;  // page, domain
    bool Answer = true;
    int NewDomainCalls = 0;

    // Installs both handlers. They capture this, so the prompt must stay alive as long as the list
    // may call them.
    void Bind(TDomainListPlus& List)
    {
        List.SetOnConfirmDomain([this](const std::string& Page, const std::string& Domain) {
            std::lock_guard L(Lock);
            Asked.emplace_back(Page, Domain);
            return Answer;
        });
        List.SetOnNewDomain([this] {
            std::lock_guard L(Lock);
            ++NewDomainCalls;
        });
    }
};

class DomainListPlusTest : public ::testing::Test {
protected:
    TTempDir Dir;
    // Members are built in declaration order, so Dir exists before the log capture that writes
    // into it.
    TLogCapture Log{Dir};
    TDomainListPlus List;
    TPrompt Prompt;
};

}  // namespace

TEST_F(DomainListPlusTest, NoHeadersIsNotTrustedAndAsksNothing)
{
    Prompt.Bind(List);
    // Unlike the plain list, the confirming list refuses a request with neither header, and it
    // does so without asking.
    EXPECT_FALSE(List.IsTrusted("", ""));
    EXPECT_TRUE(Prompt.Asked.empty());
}

TEST_F(DomainListPlusTest, WithoutHandlerUnknownDomainIsRefused)
{
    // With no confirm handler set, an unknown domain is refused silently: it is neither added nor
    // logged.
    EXPECT_FALSE(List.IsTrusted("https://bank.example.com", ""));
    EXPECT_EQ(List.Count(), 0);
    EXPECT_TRUE(Log.Records("Trusted domain").empty());
}

TEST_F(DomainListPlusTest, YesAddsTheDomainWithPortAndLogs)
{
    Prompt.Bind(List);
    List.SetDelimitedText("other.example.com");
    const std::string Page = "https://Bank.Example.com:8443/login/index.html";
    EXPECT_TRUE(List.IsTrusted("https://Bank.Example.com:8443", Page));

    ASSERT_EQ(Prompt.Asked.size(), 1u);
    EXPECT_EQ(Prompt.Asked[0].first, Page);
    // The question names the domain lower-cased with its port, and that form is what is stored as
    // the entry. Its origin is the bare host.
    EXPECT_EQ(Prompt.Asked[0].second, "bank.example.com:8443");
    EXPECT_EQ(Prompt.NewDomainCalls, 1);
    EXPECT_EQ(List.Entries(), (std::vector<std::string>{"other.example.com", "bank.example.com:8443"}));
    EXPECT_EQ(OriginsOf(List), (std::vector<std::string>{Host, "other.example.com", "bank.example.com"}));
    EXPECT_EQ(List.Pending().Count(), 0);

    // Now listed: no second question, for any port.
    EXPECT_TRUE(List.IsTrusted("https://bank.example.com", ""));
    // The host is listed now, so the same host on another port is trusted without a new question.
    EXPECT_EQ(Prompt.Asked.size(), 1u);

    const auto Records = Log.Records("Trusted domain");
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_EQ(Records[0].Text, "Trusted domain ADDED: bank.example.com:8443");
    EXPECT_EQ(Records[0].DataID, "Message");
    EXPECT_NE(Records[0].ObjectInfo.find("TDomainListPlus("), std::string::npos);
}

TEST_F(DomainListPlusTest, NoAddsNothingLogsAndAsksAgainNextTime)
{
    Prompt.Bind(List);
    Prompt.Answer = false;
    // A refusal stores nothing, so the same domain is asked about again on the next request.
    EXPECT_FALSE(List.IsTrusted("http://bank.example.com", ""));
    EXPECT_FALSE(List.IsTrusted("http://bank.example.com", ""));
    EXPECT_EQ(Prompt.Asked.size(), 2u);
    EXPECT_EQ(Prompt.NewDomainCalls, 0);
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(List.Pending().Count(), 0);

    const auto Records = Log.Records("Trusted domain");
    // Each refusal writes its own CANCELED record, so the two questions give two records.
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[0].Text, "Trusted domain CANCELED: bank.example.com");
    EXPECT_EQ(Records[0].DataID, "Message");
}

TEST_F(DomainListPlusTest, NullOriginWithListedRefererAsksAboutTheReferer)
{
    Prompt.Bind(List);
    List.SetDelimitedText("bank.example.com");
    // A "null" origin is not listed, so the question is about the Referer's host. Answering yes
    // appends it again, even though it is already an entry.
    EXPECT_TRUE(List.IsTrusted("null", "https://bank.example.com/page"));
    ASSERT_EQ(Prompt.Asked.size(), 1u);
    EXPECT_EQ(Prompt.Asked[0].second, "bank.example.com");
    EXPECT_EQ(List.Entries(), (std::vector<std::string>{"bank.example.com", "bank.example.com"}));
    EXPECT_EQ(List.AllowOriginValue("null"), "null");
}

TEST_F(DomainListPlusTest, HeaderWithoutHostIsRefusedWithoutQuestion)
{
    Prompt.Bind(List);
    EXPECT_FALSE(List.IsTrusted("http://", ""));
    EXPECT_FALSE(List.IsTrusted("", "https://:8443/page"));
    EXPECT_TRUE(Prompt.Asked.empty());
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(OriginsOf(List), std::vector<std::string>{Host});
}

TEST_F(DomainListPlusTest, ExceptionInHandlerLeavesPendingCleanAndPropagates)
{
    List.SetOnConfirmDomain([this](const std::string&, const std::string& Domain) -> bool {
        // While the handler runs, the domain sits at the first place on the pending list.
        EXPECT_EQ(List.PendingIndexOf(Domain), 0);
        throw std::runtime_error("dialog failed");
    });
    EXPECT_THROW(List.IsTrusted("https://bank.example.com", ""), std::runtime_error);
    // After the handler throws, the pending entry is gone and the exception reaches the caller,
    // from IsTrusted and from ConfirmDomain alike.
    EXPECT_EQ(List.Pending().Count(), 0);
    EXPECT_EQ(List.Count(), 0);
    EXPECT_THROW(List.ConfirmDomain("https://bank.example.com", "bank.example.com"), std::runtime_error);
    EXPECT_EQ(List.PendingIndexOf("bank.example.com"), -1);
}

TEST_F(DomainListPlusTest, ClearedHandlerStopsAsking)
{
    Prompt.Bind(List);
    // Passing nullptr removes the handlers, so unknown domains are refused as if none had been
    // set.
    List.SetOnConfirmDomain(nullptr);
    List.SetOnNewDomain(nullptr);
    EXPECT_FALSE(List.IsTrusted("https://bank.example.com", ""));
    EXPECT_TRUE(Prompt.Asked.empty());
}

// ---- TDomainListPlus: concurrent requests ----------------------------------------------------

namespace {

// A prompt that stays open until the test lets it go, with bounded waits everywhere.
class TBlockingPrompt {
public:
    explicit TBlockingPrompt(bool Answer) : FAnswer(Answer) {}

    // Counts the question, tells WaitOpen that one more prompt is open, then blocks until Release.
    // The predicate wait stops after ten seconds, so a test that never releases still ends.
    bool Ask(const std::string& Domain)
    {
        std::unique_lock L(FLock);
        ++FAsked[Domain];
        ++FOpen;
        FCond.notify_all();
        FCond.wait_for(L, std::chrono::seconds(10), [this] { return FReleased; });
        --FOpen;
        return FAnswer;
    }
    // Waits until Count prompts are open at the same time.
    bool WaitOpen(int Count)
    {
        std::unique_lock L(FLock);
        // Returns false if the count is not reached within ten seconds.
        return FCond.wait_for(L, std::chrono::seconds(10), [&] { return FOpen >= Count; });
    }
    void Release()
    {
        std::lock_guard L(FLock);
        FReleased = true;
        FCond.notify_all();
    }
    std::map<std::string, int> Asked()
    {
        std::lock_guard L(FLock);
        return FAsked;
    }

private:
    std::mutex FLock;
    std::condition_variable FCond;
    std::map<std::string, int> FAsked;
    int FOpen = 0;
    bool FReleased = false;
    bool FAnswer;
};

}  // namespace

TEST_F(DomainListPlusTest, SimultaneousRequestsForOneDomainShareOnePrompt)
{
    // Each answer gets a fresh list and prompt, while the fixture's log capture collects the
    // records of both rounds.
    for (const bool Answer : {true, false}) {
        SCOPED_TRACE(Answer ? "yes" : "no");
        TDomainListPlus Shared;
        TBlockingPrompt Blocking(Answer);
        Shared.SetOnConfirmDomain(
            [&](const std::string&, const std::string& Domain) { return Blocking.Ask(Domain); });

        constexpr int Threads = 8;
        std::atomic<int> Entered{0};
        std::vector<int> Results(Threads, -1);
        std::vector<std::thread> Workers;
        for (int I = 0; I < Threads; ++I)
            Workers.emplace_back([&, I] {
                ++Entered;
                // All eight threads ask about the same new domain with a matching Referer.
                Results[I] = Shared.IsTrusted("https://new.example.com", "https://new.example.com/p") ? 1 : 0;
            });

        const bool Opened = Blocking.WaitOpen(1);
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits, with a bound, until every worker has at least started before the prompt is
        // released.
        while (Entered.load() < Threads && std::chrono::steady_clock::now() < Deadline)
            std::this_thread::yield();
        // Let the others reach their wait while the prompt is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * TDomainListPlus::PendingPollMs));
        // While the prompt is still open, the domain stays first on the pending list.
        EXPECT_EQ(Shared.PendingIndexOf("new.example.com"), 0);
        Blocking.Release();
        for (auto& W : Workers)
            W.join();

        EXPECT_TRUE(Opened);
        // A single question was asked, and every waiting thread got its answer.
        EXPECT_EQ(Blocking.Asked(), (std::map<std::string, int>{{"new.example.com", 1}}));
        EXPECT_EQ(Results, std::vector<int>(Threads, Answer ? 1 : 0));
        EXPECT_EQ(Shared.Count(), Answer ? 1 : 0);
        EXPECT_EQ(Shared.Pending().Count(), 0);
    }
    // One log line per prompt, none for the requests that waited.
    const auto Records = Log.Records("Trusted domain");
    // Two records in all, one per round: the first round answered yes, the second no.
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[0].Text, "Trusted domain ADDED: new.example.com");
    EXPECT_EQ(Records[1].Text, "Trusted domain CANCELED: new.example.com");
}

TEST_F(DomainListPlusTest, PromptsForDifferentDomainsRunAtTheSameTime)
{
    TBlockingPrompt Blocking(true);
    List.SetOnConfirmDomain(
        [&](const std::string&, const std::string& Domain) { return Blocking.Ask(Domain); });
    // The third domain carries a port, which is kept in the question and the entry.
    const std::vector<std::string> Domains = {"a.example.com", "b.example.com", "c.example.com:8443"};

    std::vector<int> Results(Domains.size(), -1);
    std::vector<std::thread> Workers;
    for (size_t I = 0; I < Domains.size(); ++I)
        Workers.emplace_back([&, I] { Results[I] = List.IsTrusted("https://" + Domains[I], "") ? 1 : 0; });

    // Every prompt is open at once: none waits for another domain's answer.
    const bool AllOpen = Blocking.WaitOpen(static_cast<int>(Domains.size()));
    // Meanwhile a listed domain is served without waiting.
    EXPECT_TRUE(List.IsTrusted("https://" + Host, ""));
    Blocking.Release();
    for (auto& W : Workers)
        W.join();

    // Three prompts open at once shows that requests for different domains do not wait on each
    // other's answers.
    EXPECT_TRUE(AllOpen);
    EXPECT_EQ(Results, std::vector<int>(Domains.size(), 1));
    EXPECT_EQ(Blocking.Asked().size(), Domains.size());
    EXPECT_EQ(List.Count(), static_cast<int>(Domains.size()));
    for (const auto& D : Domains)
        EXPECT_TRUE(List.IsListed(D));
}

TEST_F(DomainListPlusTest, ReadersAndWritersMayRunTogether)
{
    // Settings-page replacements and confirmations while requests are judged; the lists must
    // stay consistent (run under the thread sanitizer to see the guarding).
    Prompt.Bind(List);
    std::atomic<bool> Stop{false};
    std::thread Reader([&] {
        // The loop is bounded, so the reader ends even if the writer loop finishes early.
        for (int I = 0; I < 2000 && !Stop.load(); ++I) {
            const auto Origins = List.Origins();
            ASSERT_GE(Origins.Count(), 1);
            // Even in the middle of a replacement, the origins a reader gets still start with the
            // plugin host name.
            ASSERT_EQ(Origins[0], Host);
            List.AllowOriginValue("https://a.example.com");
            List.DelimitedText();
        }
    });
    for (int I = 0; I < 200; ++I) {
        List.SetDelimitedText(I % 2 ? "a.example.com;b.example.com" : "c.example.com");
        // Each request names a different host that is not in either text, so each one asks a
        // question.
        List.IsTrusted("https://n" + std::to_string(I) + ".example.com", "");
    }
    Stop.store(true);
    Reader.join();
    // One question per request: 200 writer iterations give 200 questions.
    EXPECT_EQ(Prompt.Asked.size(), 200u);
}

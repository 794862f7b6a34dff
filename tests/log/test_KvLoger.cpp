/*
 * Tests the buffered log writer TKvLoger. It checks how its file-name template yields a time unit,
 * when a new file is opened and how it is named, and how MaxFileSize, time-based templates and the
 * next-file-name event move output to another file. It also covers how failed writes are retried
 * and reported, and how the asynchronous writer thread behaves. Records enter through Put, which
 * appends under the logger's lock and flushes at once when the logger is synchronous. Otherwise a
 * writer thread writes pending batches, and the tests poll the file with WaitUntil. With Utf8 on,
 * the files written here start with a 3-byte byte order mark, followed by whatever OnNewFile
 * writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/KvLoger.h"
#include "log/LogTestSupport.h"

using namespace logtest;

namespace {

// Appends one record the way the tracer does: under the lock, flushed at once when synchronous.
void Put(TKvLoger& L, const std::string& Record) {
    // Holding the lock across the append and the flush keeps records from other threads out of
    // this batch.
    TKvLockGuard Guard(L);
    L.WriteBuffer(Record);
    if (L.Synchronous()) L.Writer().Flush();
}

// Polls Pred every 10 ms, at most 500 times.
template <typename P>
bool WaitUntil(P Pred) {
    for (int I = 0; I < 500; ++I) {
        if (Pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the final sleep catches a condition that became true during it; the
    // whole wait is bounded at roughly five seconds.
    return Pred();
}

class SyncLogerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Synchronous mode makes each Put reach the file before it returns, so the checks can read
        // the file immediately.
        L.SetSynchronous(true);
        L.RetryDelay = 1;
        L.SetFileName(Dir / "host.log");
    }
    TTempDir Dir;
    TKvLoger L;
};

}  // namespace

TEST(KvLogerTemplate, TimeUnitIsTheFinestUnitOfAnyVariable) {
    struct Case {
        const char* Template;
        int Unit;
    };
    // Variables are written %Name% or %Name|format% and matched without regard to letter case.
    // Unknown names and stray percent signs add nothing. In "a%b%c%Time%.log", "%b%" is taken as
    // an unknown variable and %Time% then gives 6. In "%Foo%%Date%", the two percent signs next to
    // each other close one variable and open the next, giving 3.
    const std::vector<Case> Cases = {
        {"log_%Date%.txt", 3},         {"log_%date%.txt", 3},        {"log_%Date|yyyymmddhh%.txt", 4},
        {"log_%Time%.txt", 6},         {"log_%DateTime%.txt", 6},    {"log_%Foo%.txt", 0},
        {"100%.log", 0},               {"%Date|yyyy%.log", 1},       {"%Date|yyyymm%_%Foo%.log", 2},
        {"%PID%_%Date|hhnn%.log", 5},  {"a%b%c%Time%.log", 6},       {"%Foo%%Date%.log", 3},
        {"x_%Date|yyyy%_100%.log", 1}, {"plain.log", 0},
    };
    for (const Case& C : Cases) {
        TKvLoger L;
        L.SetFileName(C.Template);
        EXPECT_EQ(L.TimeUnit(), C.Unit) << C.Template;
    }
}

TEST(KvLogerTemplate, DefaultsAndCaseInsensitiveTemplateChange) {
    TTempDir Dir;
    TKvLoger L;
    EXPECT_FALSE(L.Active());
    EXPECT_FALSE(L.Synchronous());
    // The default template, the UTF-8 flag, five attempts, a 500 retry delay, ErrorMode 1 and
    // switching off on error are the values a fresh logger starts with.
    EXPECT_EQ(L.FileName(), "C:\\Log.log");
    EXPECT_TRUE(L.Utf8);
    EXPECT_EQ(L.WriteAttempts, 5);
    EXPECT_EQ(L.RetryDelay, 500);
    EXPECT_EQ(L.ErrorMode, 1);
    EXPECT_TRUE(L.DeactivateOnError);
    EXPECT_TRUE(L.Writer().NeedNewFile);

    L.SetSynchronous(true);
    L.SetFileName(Dir / "host.log");
    L.SetActive(true);
    Put(L, "one\r\n");
    ASSERT_FALSE(L.Writer().NeedNewFile);
    const std::string Current = L.CurrentFileName();
    EXPECT_EQ(Current, Dir / "host.log");

    // Same template in other letter case: nothing changes.
    L.SetFileName(Dir / "HOST.LOG");
    EXPECT_FALSE(L.Writer().NeedNewFile);
    EXPECT_EQ(L.CurrentFileName(), Current);
    EXPECT_EQ(L.FileName(), Dir / "host.log");

    // A different template starts over.
    L.SetFileName(Dir / "other_%Date%.log");
    // A different template clears the current file, asks for a new one before the next batch, and
    // works out the time unit again (3 for %Date%).
    EXPECT_TRUE(L.Writer().NeedNewFile);
    EXPECT_EQ(L.CurrentFileName(), "");
    EXPECT_EQ(L.TimeUnit(), 3);
}

TEST_F(SyncLogerTest, NewFileStartsWithBomAndNewFileEventThenBatchesAppend) {
    int NewFiles = 0;
    L.OnNewFile = [&](TKvLoger* Sender, TKvLogStream& Stream) {
        EXPECT_EQ(Sender, &L);
        // The handler runs once per new file, after the 3 mark bytes; its text lands before the
        // first record, and later batches are appended.
        EXPECT_EQ(Stream.Size(), 3);  // after the byte order mark
        ++NewFiles;
        Stream.WriteText("HDR\r\n");
    };
    L.SetActive(true);
    Put(L, "first\r\n");
    Put(L, "second\r\n");
    EXPECT_EQ(NewFiles, 1);
    EXPECT_EQ(ReadAll(Dir / "host.log"), Bom + "HDR\r\nfirst\r\nsecond\r\n");
}

TEST_F(SyncLogerTest, WithoutUtf8NoByteOrderMark) {
    L.Utf8 = false;
    L.SetActive(true);
    Put(L, "abc");
    EXPECT_EQ(ReadAll(Dir / "host.log"), "abc");
}

TEST_F(SyncLogerTest, FileWithDataIsNeverAppendedTo) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> Existing;
        std::string Expected;
    };
    // A file with data is never reused: "_1", "_2" and so on go before the extension until a name
    // is free. Other existing files stay as they were.
    const std::vector<Case> Cases = {
        {{{"host.log", "old"}}, "host_1.log"},
        // host_1.log exists, even empty: the next free name is taken.
        {{{"host.log", "old"}, {"host_1.log", ""}}, "host_2.log"},
        // A file holding only the byte order mark counts as new and is written directly.
        {{{"host.log", Bom}}, "host.log"},
        {{{"host.log", ""}}, "host.log"},
    };
    for (const Case& C : Cases) {
        TTempDir D;
        for (const auto& [Name, Data] : C.Existing) WriteAll(D / Name, Data);
        TKvLoger Lg;
        Lg.SetSynchronous(true);
        Lg.SetFileName(D / "host.log");
        Lg.OnNewFile = [](TKvLoger*, TKvLogStream& S) { S.WriteText("H|"); };
        Lg.SetActive(true);
        Put(Lg, "rec");
        EXPECT_EQ(Lg.CurrentFileName(), D / C.Expected) << C.Expected;
        EXPECT_EQ(ReadAll(D / C.Expected), Bom + "H|rec") << C.Expected;
        for (const auto& [Name, Data] : C.Existing) {
            if (Name != C.Expected) {
                EXPECT_EQ(ReadAll(D / Name), Data) << Name;
            }
        }
    }
}

TEST_F(SyncLogerTest, MaxFileSizeMovesTheNextBatchToANumberedFile) {
    L.MaxFileSize = 10;
    L.SetActive(true);
    // The limit is checked before each batch: "67" still goes to host.log, making it 10 bytes.
    // Reaching 10 sends "next" to host_1.log.
    Put(L, "12345");  // 3 + 5 = 8 bytes: below the limit
    Put(L, "67");     // 10 bytes: limit reached
    Put(L, "next");
    EXPECT_EQ(ReadAll(Dir / "host.log"), Bom + "1234567");
    EXPECT_EQ(ReadAll(Dir / "host_1.log"), Bom + "next");
}

TEST_F(SyncLogerTest, DayTemplateChangesFileAfterMidnight) {
    TFixedClock Clock(EncodeDateTime(2024, 5, 6, 23, 59, 59, 0));
    L.SetFileName(Dir / "log_%Date%.txt");
    L.SetActive(true);
    Put(L, "a");
    // 900 ms later on the same day the name is unchanged. Once the date rolls over, %Date% expands
    // to the new day and a new file is opened.
    Clock.Set(EncodeDateTime(2024, 5, 6, 23, 59, 59, 900));
    Put(L, "b");
    Clock.Set(EncodeDateTime(2024, 5, 7, 0, 0, 1, 0));
    Put(L, "c");
    EXPECT_EQ(ReadAll(Dir / "log_20240506.txt"), Bom + "ab");
    EXPECT_EQ(ReadAll(Dir / "log_20240507.txt"), Bom + "c");
}

TEST_F(SyncLogerTest, SecondTemplateEvaluatesEveryBatch) {
    TFixedClock Clock(EncodeDateTime(2024, 5, 6, 10, 11, 12, 0));
    L.SetFileName(Dir / "log_%Time%.txt");
    L.SetActive(true);
    Put(L, "a");
    Put(L, "b");
    EXPECT_EQ(ReadAll(Dir / "log_101112.txt"), Bom + "a");
    // With %Time% each batch picks its file again. Within the same second the name is the same and
    // that file now holds data, so the second batch gets "_1".
    EXPECT_EQ(ReadAll(Dir / "log_101112_1.txt"), Bom + "b");
}

TEST_F(SyncLogerTest, NextFileNameEventChoosesTheFileWhenANewOneIsNeeded) {
    std::vector<std::string> Seen;
    L.SetOnNextFileName([&](TKvLoger*, const std::string& Current, std::string& NewName) {
        Seen.push_back(Current);
        // The event is asked only when a new file is needed. It receives the current name, which
        // is the template the first time, and its NewName replaces both numbering and expansion,
        // so host.log is never created.
        NewName = Dir / ("n" + std::to_string(Seen.size()) + ".log");
    });
    // The 3 mark bytes plus "x" make 4 bytes, "yy" brings the file to 6 and reaches the limit, and
    // "z" then needs a new file.
    L.MaxFileSize = 6;
    L.SetActive(true);
    Put(L, "x");   // first batch: asks, current name is the template
    Put(L, "yy");  // appended (size 6 now reaches the limit)
    Put(L, "z");   // asks again
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0], Dir / "host.log");
    EXPECT_EQ(Seen[1], Dir / "n1.log");
    EXPECT_EQ(ReadAll(Dir / "n1.log"), Bom + "xyy");
    EXPECT_EQ(ReadAll(Dir / "n2.log"), Bom + "z");
    EXPECT_FALSE(Exists(Dir / "host.log"));
}

TEST_F(SyncLogerTest, FinalWriteErrorIsReportedByErrorModeAndSwitchesOff) {
    WriteAll(Dir / "blocker", "a regular file");
    const std::string Template = Dir / "blocker/host.log";
    const std::string DirError = "Error create directory \"" + Dir / "blocker" + "\" : ";

    struct Case {
        int ErrorMode;
        bool Deactivate;
        bool WithHook;
    };
    const std::vector<Case> Cases = {{0, true, true}, {0, true, false}, {1, true, false},
                                     {2, true, false}, {1, false, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE("ErrorMode " + std::to_string(C.ErrorMode) + (C.Deactivate ? "" : " stays on"));
        TKvLoger Lg;
        Lg.SetSynchronous(true);
        Lg.SetFileName(Template);
        Lg.WriteAttempts = 3;
        Lg.RetryDelay = 1;
        Lg.ErrorMode = C.ErrorMode;
        Lg.DeactivateOnError = C.Deactivate;
        int Expansions = 0;
        Lg.OnExpandFileName = [&](const std::string& T, std::string& Name) {
            ++Expansions;
            // Counting expansions shows that each of the three attempts picks its file name again.
            Name = T;
        };
        std::vector<std::pair<std::string, std::string>> Boxes;
        if (C.WithHook)
            SetLogerMessageBoxHook([&](const std::string& Caption, const std::string& Text) {
                Boxes.emplace_back(Caption, Text);
            });
        Lg.SetActive(true);
        EXPECT_NO_THROW(Put(Lg, "rec"));
        // The hook captures Boxes by reference, and Boxes ends with this loop pass, so the hook is
        // cleared before leaving it.
        SetLogerMessageBoxHook(nullptr);

        EXPECT_EQ(Expansions, 3) << "every attempt chooses its file again";
        EXPECT_EQ(Lg.Active(), !C.Deactivate);
        // Only ErrorMode 1 stores the message in LastError; modes 0 and 2 leave it empty.
        if (C.ErrorMode == 1)
            EXPECT_EQ(Lg.LastError().rfind(DirError, 0), 0u) << Lg.LastError();
        else
            EXPECT_EQ(Lg.LastError(), "");
        if (C.WithHook) {
            // With ErrorMode 0 and a hook installed, the final error is shown exactly once, with
            // the logger's class in the caption and the template and cause in the text.
            ASSERT_EQ(Boxes.size(), 1u);
            EXPECT_EQ(Boxes[0].first, "Object: TKvLoger");
            EXPECT_EQ(Boxes[0].second.rfind("Error write log to file \"" + Template + "\":\r\n" + DirError, 0), 0u)
                << Boxes[0].second;
        }
    }
}

TEST_F(SyncLogerTest, OnErrorReplacesTheBuiltInReport) {
    WriteAll(Dir / "blocker", "x");
    L.SetFileName(Dir / "blocker/host.log");
    L.WriteAttempts = 2;
    std::vector<std::string> Errors;
    L.OnError = [&](TKvLoger* Sender, const std::exception& E) {
        EXPECT_EQ(Sender, &L);
        // The handler gets the final error as an EKvLoger exactly once, after all attempts.
        // LastError stays empty, but the logger still switches off.
        EXPECT_NE(dynamic_cast<const EKvLoger*>(&E), nullptr);
        Errors.push_back(E.what());
    };
    L.SetActive(true);
    Put(L, "rec");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(L.LastError(), "");
    EXPECT_FALSE(L.Active());
}

TEST_F(SyncLogerTest, FailedAttemptIsRetriedOnTheNextNumberedFile) {
    // The first attempt leaves data in host.log and then fails; the retry must not append to
    // that file but move on to host_1.log.
    int Calls = 0;
    L.OnNewFile = [&](TKvLoger*, TKvLogStream& S) {
        S.WriteText("HDR");
        // Throwing after the header is written makes the first attempt fail with data already on
        // disk. The retry then counts host.log as used and opens host_1.log.
        if (++Calls == 1) throw std::runtime_error("disk trouble");
    };
    L.SetActive(true);
    Put(L, "rec");
    EXPECT_TRUE(L.Active());
    EXPECT_EQ(L.LastError(), "");
    EXPECT_EQ(ReadAll(Dir / "host.log"), Bom + "HDR");
    EXPECT_EQ(ReadAll(Dir / "host_1.log"), Bom + "HDRrec");
    EXPECT_EQ(L.CurrentFileName(), Dir / "host_1.log");
}

TEST_F(SyncLogerTest, WriteErrorMessageNamesTheFile) {
    // A folder where the log file is expected: the directory exists, opening fails.
    std::filesystem::create_directory(Dir / "host.log");
    L.SetFileName(Dir / "host.log");
    L.WriteAttempts = 1;
    L.SetActive(true);
    Put(L, "rec");
    EXPECT_FALSE(L.Active());
    const std::string Prefix = "Error write to file \"";
    EXPECT_EQ(L.LastError().rfind(Prefix, 0), 0u) << L.LastError();
    EXPECT_NE(L.LastError().find("host"), std::string::npos);
}

TEST_F(SyncLogerTest, NoAttemptsMeansNothingWrittenAndTheBatchDropped) {
    // With zero attempts the batch is dropped with no error and the logger stays on. Setting one
    // attempt afterwards writes only the new record.
    L.WriteAttempts = 0;
    L.SetActive(true);
    Put(L, "lost");
    EXPECT_FALSE(Exists(Dir / "host.log"));
    EXPECT_TRUE(L.Active());
    EXPECT_EQ(L.LastError(), "");
    L.WriteAttempts = 1;
    Put(L, "kept");
    EXPECT_EQ(ReadAll(Dir / "host.log"), Bom + "kept");
}

TEST(KvLogerAsync, DestructionWritesEverythingPending) {
    TTempDir Dir;
    {
        // This logger is asynchronous by default, so the ten records may still be pending when the
        // block ends. Destruction must write them all before the file is read.
        TKvLoger L;
        L.SetFileName(Dir / "async.log");
        L.SetActive(true);
        for (int I = 0; I < 10; ++I) Put(L, "record " + std::to_string(I) + "\r\n");
    }
    std::string Expected = Bom;
    for (int I = 0; I < 10; ++I) Expected += "record " + std::to_string(I) + "\r\n";
    EXPECT_EQ(ReadAll(Dir / "async.log"), Expected);
}

TEST(KvLogerAsync, WriterThreadWritesWhileTheLoggerLives) {
    TTempDir Dir;
    TKvLoger L;
    L.SetFileName(Dir / "async.log");
    L.SetActive(true);
    Put(L, "a\r\n");
    Put(L, "b\r\n");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Dir / "async.log") == Bom + "a\r\nb\r\n"; }));
    // Once the file holds both records, nothing is left pending in the buffer.
    EXPECT_EQ(L.PendingSize(), 0);
    // Switching off drains and stops the thread; switching on again starts a new one.
    L.SetActive(false);
    L.SetActive(true);
    Put(L, "c\r\n");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Dir / "async.log") == Bom + "a\r\nb\r\nc\r\n"; }));
}

TEST(KvLogerAsync, FinalErrorOnTheWriterThreadSwitchesOff) {
    TTempDir Dir;
    WriteAll(Dir / "blocker", "x");
    TKvLoger L;
    L.SetFileName(Dir / "blocker/async.log");
    L.WriteAttempts = 2;
    L.RetryDelay = 1;
    L.SetActive(true);
    Put(L, "rec");
    EXPECT_TRUE(WaitUntil([&] { return !L.Active(); }));
    // The error raised on the writer thread is still stored in LastError under the default
    // ErrorMode 1, and the logger switches off.
    EXPECT_NE(L.LastError().find("Error create directory"), std::string::npos);
    // Switching on again after the failure works with a usable name.
    L.SetFileName(Dir / "async.log");
    L.SetActive(true);
    Put(L, "ok");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Dir / "async.log") == Bom + "ok"; }));
}

TEST(KvLogerAsync, BecomingSynchronousDrainsTheWriterThreadFirst) {
    TTempDir Dir;
    TKvLoger L;
    L.SetFileName(Dir / "mode.log");
    L.SetActive(true);
    for (int I = 0; I < 5; ++I) Put(L, std::to_string(I));
    // Switching to synchronous mode waits for the writer thread, so all five pending records are
    // on disk when it returns. After that, "S" is written directly.
    L.SetSynchronous(true);
    EXPECT_EQ(ReadAll(Dir / "mode.log"), Bom + "01234");
    Put(L, "S");
    EXPECT_EQ(ReadAll(Dir / "mode.log"), Bom + "01234S");
    // And back: a writer thread takes over again.
    L.SetSynchronous(false);
    Put(L, "A");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Dir / "mode.log") == Bom + "01234SA"; }));
}

TEST(KvLogerAsync, ManyThreadsAppendingKeepEveryRecordWhole) {
    TTempDir Dir;
    constexpr int Threads = 6;
    constexpr int PerThread = 300;
    {
        TKvLoger L;
        L.SetFileName(Dir / "mt.log");
        L.SetActive(true);
        std::vector<std::thread> Pool;
        for (int T = 0; T < Threads; ++T)
            Pool.emplace_back([&, T] {
                for (int I = 0; I < PerThread; ++I) {
                    // Each record is built from three appends under one guard; holding the lock
                    // for all three keeps the pieces of different threads from mixing.
                    TKvLockGuard Guard(L);
                    // A record in three appends, as the tracer does.
                    L.WriteBuffer("<" + std::to_string(T));
                    L.WriteBuffer(":" + std::to_string(I));
                    L.WriteBuffer(">\n");
                }
            });
        for (auto& Th : Pool) Th.join();
    }
    // The 3-byte byte order mark is skipped before the lines are parsed.
    std::string Content = ReadAll(Dir / "mt.log").substr(3);
    std::vector<int> Next(Threads, 0);
    std::istringstream In(Content);
    std::string Line;
    int Count = 0;
    while (std::getline(In, Line)) {
        int T = -1, I = -1;
        ASSERT_EQ(std::sscanf(Line.c_str(), "<%d:%d>", &T, &I), 2) << Line;
        ASSERT_TRUE(T >= 0 && T < Threads);
        // Next[T] holds the index expected next from thread T. The file must contain each thread's
        // records in order and whole, and all 6 × 300 = 1800 of them, which the count checks.
        EXPECT_EQ(I, Next[T]++) << "records of one thread stay in order";
        ++Count;
    }
    EXPECT_EQ(Count, Threads * PerThread);
}

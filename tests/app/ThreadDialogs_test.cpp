// Dialogs asked from any thread: shown on the main thread, the asker waits for the answer.
#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/U_ThreadDialogs.h"
#include "log/KvLoger.h"
#include "platform/SysInfo.h"
#include "platform/Threads.h"

using namespace apptest;

namespace {

// Records the hooks: what ran, in which order and on which thread.
struct THookRecorder {
    // Calls and Threads grow together, so Threads[i] is the id of the thread on which the hook
    // named in Calls[i] ran.
    std::vector<std::string> Calls;
    std::vector<uint64_t> Threads;
    THookRecorder() {
        // The lambdas capture this, so the hooks only stay valid while this recorder is alive.
        OnBeforeThreadDialog = [this] { Note("before"); };
        OnAfterThreadDialog = [this] { Note("after"); };
    }
    ~THookRecorder() {
        // The hooks are cleared here because they still point at this recorder; a hook left set
        // would write into a destroyed object during a later test.
        OnBeforeThreadDialog = nullptr;
        OnAfterThreadDialog = nullptr;
    }
    void Note(const std::string& What) {
        Calls.push_back(What);
        Threads.push_back(GetCurrentThreadId());
    }
};

// Runs Ask on a worker thread and serves the event loop until it has finished.
template <typename F>
void RunOnWorker(F Ask, std::atomic<bool>& Done) {
    // Done turns true only after Ask has returned, that is, once the worker has its answer.
    std::thread Worker([&] {
        Ask();
        Done = true;
    });
    // The join comes after the wait because the dialog is shown on the main thread; joining first
    // would block that thread while the worker waits for an answer.
    EXPECT_TRUE(WaitUntil([&] { return Done.load(); }, 10000));
    Worker.join();
}

}  // namespace

TEST(ThreadMessageDlg, WorkerWaitsForTheButtonPressedOnTheMainThread) {
    struct TCase {
        TMsgDlgButtons Buttons;
        QMessageBox::StandardButton Press;
        QString Caption;  // for a button without a standard id
        int32_t Expected;
    };
    const std::vector<TCase> Cases = {
        {{mbYes, mbNo}, QMessageBox::Yes, {}, mrYes},
        {{mbYes, mbNo}, QMessageBox::No, {}, mrNo},
        {{mbOK}, QMessageBox::Ok, {}, mrOk},
        {{mbOK, mbCancel}, QMessageBox::Cancel, {}, mrCancel},
        {{mbAbort, mbRetry, mbIgnore}, QMessageBox::Abort, {}, mrAbort},
        {{mbAbort, mbRetry, mbIgnore}, QMessageBox::Retry, {}, mrRetry},
        {{mbAbort, mbRetry, mbIgnore}, QMessageBox::Ignore, {}, mrIgnore},
        {{mbYes, mbAll}, QMessageBox::NoButton, QString::fromUtf8("Все"), mrAll},
        {{mbYes, mbNoToAll}, QMessageBox::NoToAll, {}, mrNoToAll},
        {{mbNo, mbYesToAll}, QMessageBox::YesToAll, {}, mrYesToAll},
        {{mbOK, mbClose}, QMessageBox::Close, {}, mrClose},
    };
    // The id is taken before the loop so that each hook call can be checked against the main
    // thread rather than the worker.
    const uint64_t MainThread = GetCurrentThreadId();
    for (const TCase& Case : Cases) {
        // Failures are labelled with the expected result code, which tells the cases apart.
        SCOPED_TRACE(Case.Expected);
        THookRecorder Hooks;
        std::atomic<bool> Done{false};
        // It starts true so that the check below also fails if OnSeen never runs; OnSeen stores
        // Done while the dialog is shown, and that value must still be false.
        std::atomic<bool> DoneWhileShown{true};
        // The mbAll case gives NoButton and a caption, because that button has no standard id.
        TDialogAnswerer Person({{Case.Press, Case.Caption, {}}});
        Person.OnSeen = [&](const TSeenDialog&) { DoneWhileShown = Done.load(); };
        int32_t Result = -1;
        RunOnWorker([&] { Result = ThreadMessageDlg("Question?", mtConfirmation, Case.Buttons); }, Done);

        EXPECT_EQ(Result, Case.Expected);
        ASSERT_EQ(Person.Seen().size(), 1u);
        EXPECT_FALSE(DoneWhileShown) << "the worker went on before the answer";
        // A fresh recorder per case means the list holds this case's calls only: exactly one
        // before and one after, in that order.
        EXPECT_EQ(Hooks.Calls, (std::vector<std::string>{"before", "after"}));
        for (uint64_t Id : Hooks.Threads) EXPECT_EQ(Id, MainThread);
    }
}

TEST(ThreadMessageDlg, CaptionIconAndTextAsGiven) {
    struct TCase {
        std::string Caption;
        TMsgDlgType Type;
        QString ExpectedTitle;
        QMessageBox::Icon ExpectedIcon;
    };
    const std::vector<TCase> Cases = {
        {"", mtConfirmation, QString::fromUtf8("Подтверждение"), QMessageBox::Question},
        {"", mtError, QString::fromUtf8("Ошибка"), QMessageBox::Critical},
        {"", mtWarning, QString::fromUtf8("Предупреждение"), QMessageBox::Warning},
        {"", mtInformation, QString::fromUtf8("Информация"), QMessageBox::Information},
        {"Своя", mtConfirmation, QString::fromUtf8("Своя"), QMessageBox::Question},
    };
    for (const TCase& Case : Cases) {
        // A single Ok answer is enough because every case offers only mbOK.
        TDialogAnswerer Person({{QMessageBox::Ok, {}, {}}});
        std::atomic<bool> Done{false};
        // The text may carry what a web page sent: markup in it is shown as it is.
        RunOnWorker([&] { ThreadMessageDlg(Case.Caption, "line <b>1</b>\r\nline 2", Case.Type, {mbOK}); },
                    Done);
        ASSERT_EQ(Person.Seen().size(), 1u);
        const TSeenDialog& Seen = Person.Seen()[0];
        // An empty caption takes its title from the dialog type, while a non-empty one is used as
        // given whatever the type.
        EXPECT_EQ(Seen.Title, Case.ExpectedTitle);
        EXPECT_EQ(Seen.Icon, Case.ExpectedIcon);
        // The CR LF pair comes out as a single LF and the tags stay as literal characters, and
        // PlainText keeps them from being rendered.
        EXPECT_EQ(Seen.Text, QStringLiteral("line <b>1</b>\nline 2"));
        EXPECT_EQ(Seen.Format, Qt::PlainText);
    }
}

TEST(ThreadMessageDlg, OnTheMainThreadShownAtOnceWithOrWithoutHooks) {
    {
        THookRecorder Hooks;
        TDialogAnswerer Person({{QMessageBox::No, {}, {}}});
        EXPECT_EQ(ThreadMessageDlg("Caption", "Main?", mtConfirmation, {mbYes, mbNo}), mrNo);
        EXPECT_EQ(Hooks.Calls, (std::vector<std::string>{"before", "after"}));
    }
    // Outside the block the recorder has already cleared both hooks, so this call shows that null
    // hooks are skipped.
    TDialogAnswerer Person({{QMessageBox::Yes, {}, {}}});
    EXPECT_EQ(ThreadMessageDlg("Main, no hooks?", mtConfirmation, {mbYes, mbNo}), mrYes);
    EXPECT_EQ(Person.Seen().size(), 1u);
}

TEST(ThreadMessageDlg, ExceptionInAHookReachesTheAskingThread) {
    // Before-hook fails: no dialog, the worker gets the exception.
    OnBeforeThreadDialog = [] { throw std::runtime_error("before failed"); };
    // The hooks run on the main thread, which also reads AfterRan after RunOnWorker, so a plain
    // bool is enough.
    bool AfterRan = false;
    OnAfterThreadDialog = [&] { AfterRan = true; };
    TDialogAnswerer Person({{QMessageBox::Ok, {}, {}}});
    std::atomic<bool> Done{false};
    std::string Caught;
    RunOnWorker(
        [&] {
            try {
                ThreadMessageDlg("x", mtInformation, {mbOK});
            } catch (const std::exception& E) {
                Caught = E.what();
            }
        },
        Done);
    EXPECT_EQ(Caught, "before failed");
    EXPECT_TRUE(Person.Seen().empty());
    // When the before-hook throws, neither the dialog nor the after-hook runs.
    EXPECT_FALSE(AfterRan);

    // After-hook fails: the dialog was answered, the worker still gets the exception.
    OnBeforeThreadDialog = nullptr;
    OnAfterThreadDialog = [] { throw std::runtime_error("after failed"); };
    // Done must be reset because RunOnWorker waits for it to turn true; left true, the wait would
    // end at once.
    Done = false;
    Caught.clear();
    RunOnWorker(
        [&] {
            try {
                ThreadMessageDlg("y", mtInformation, {mbOK});
            } catch (const std::exception& E) {
                Caught = E.what();
            }
        },
        Done);
    EXPECT_EQ(Caught, "after failed");
    EXPECT_EQ(Person.Seen().size(), 1u);
    // These globals were set by hand, without a recorder, so they have to be cleared here for the
    // next tests.
    OnAfterThreadDialog = nullptr;
}

TEST(ThreadMessageDlg, SeveralThreadsEachGetTheirOwnAnswer) {
    // Is builds a predicate on the shown text, so each answer goes to its own dialog whichever
    // thread asks first.
    auto Is = [](const char* Text) {
        return [Text](const QString& Shown) { return Shown == QString::fromUtf8(Text); };
    };
    TDialogAnswerer Person({{QMessageBox::Yes, {}, Is("first")},
                            {QMessageBox::No, {}, Is("second")},
                            {QMessageBox::Cancel, {}, Is("third")}});
    std::atomic<int> Finished{0};
    // Plain ints are enough because the workers write them and the main thread reads them only
    // after the joins.
    int32_t R1 = -1, R2 = -1, R3 = -1;
    std::thread A([&] { R1 = ThreadMessageDlg("first", mtConfirmation, {mbYes, mbNo}); ++Finished; });
    std::thread B([&] { R2 = ThreadMessageDlg("second", mtConfirmation, {mbYes, mbNo}); ++Finished; });
    std::thread C([&] { R3 = ThreadMessageDlg("third", mtWarning, {mbOK, mbCancel}); ++Finished; });
    // The longer limit covers three dialogs that are answered one after another.
    EXPECT_TRUE(WaitUntil([&] { return Finished.load() == 3; }, 15000));
    A.join();
    B.join();
    C.join();
    EXPECT_EQ(R1, mrYes);
    EXPECT_EQ(R2, mrNo);
    EXPECT_EQ(R3, mrCancel);
}

TEST(ThreadMessageDlg, WithoutADisplayTheQuestionIsDeclinedAndLogged) {
    ::setenv("QUILL_HEADLESS", "1", 1);
    TDialogAnswerer Person({{QMessageBox::Yes, {}, {}}});
    std::atomic<bool> Done{false};
    int32_t YesNo = -1, OkCancel = -1;
    RunOnWorker(
        [&] {
            YesNo = ThreadMessageDlg("Trust headless.example?", mtConfirmation, {mbYes, mbNo});
            OkCancel = ThreadMessageDlg("Go on?", mtConfirmation, {mbOK, mbCancel});
        },
        Done);
    ::unsetenv("QUILL_HEADLESS");
    // Each question gets the declining button of its own set: No for Yes/No and Cancel for
    // OK/Cancel.
    EXPECT_EQ(YesNo, mrNo);
    EXPECT_EQ(OkCancel, mrCancel);
    // No dialog reaches the answerer, even though it stands ready to press Yes.
    EXPECT_TRUE(Person.Seen().empty());
    const std::string Log = ReadLogs(LogDir());
    // The reason has to appear in the log before the question text.
    EXPECT_TRUE(InOrder(Log, {"Question declined: no display to ask the user", "Trust headless.example?"}))
        << Log;
}

TEST(ThreadMessageDlg, LogerWriteErrorsAppearInAMessageBox) {
    ShowLogerErrorsInMessageBoxes(true);
    TKvLoger Loger;
    Loger.ErrorMode = 0;
    TDialogAnswerer Person({{QMessageBox::Ok, {}, {}}});
    std::atomic<bool> Done{false};
    // A final write error, reported on the thread that wrote.
    RunOnWorker([&] { Loger.HandleError(Exception("disk full")); }, Done);
    // This is switched off before any ASSERT, so that a failure returning early cannot leave
    // message boxes on for later tests.
    ShowLogerErrorsInMessageBoxes(false);
    ASSERT_EQ(Person.Seen().size(), 1u);
    EXPECT_EQ(Person.Seen()[0].Icon, QMessageBox::Critical);
    // On failure the whole shown text is printed, which makes a changed wording easy to see.
    EXPECT_TRUE(Person.Seen()[0].Text.contains(QStringLiteral("disk full"))) << Person.Seen()[0].Text.toStdString();
}

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAccessible>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include "client/first_run.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;
using kivo::test::runTask;
using kivo::test::waitUntil;

namespace {

struct StorageFailure : std::runtime_error {
    StorageFailure() : std::runtime_error("keychain unavailable") {}
};

// Secure storage as the first-run store sees it: the stored value, the prior-data answer, and
// a log of every write. Any of the three can be made to fail.
struct FakeStorage {
    std::optional<QString> stored;
    bool priorData = false;
    bool readFails = false;
    bool priorCheckFails = false;
    bool writeFails = false;
    int priorChecks = 0;
    int reads = 0;
    int readDelayMs = -1;  // when set, the read answers on a timer: still in flight for a while
    QStringList writes;

    static QCoro::Task<std::optional<QString>> read(FakeStorage* s) {
        ++s->reads;
        const std::optional<QString> seen = s->stored;
        if (s->readDelayMs >= 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(s->readDelayMs);
            co_await timer;  // not the timeout signal: Qt passes its private argument as null
        }
        if (s->readFails)
            throw StorageFailure();
        co_return seen;
    }
    static QCoro::Task<bool> prior(FakeStorage* s) {
        ++s->priorChecks;
        if (s->priorCheckFails)
            throw StorageFailure();
        co_return s->priorData;
    }
    static QCoro::Task<void> write(FakeStorage* s, QString value) {
        s->writes.append(value);
        if (s->writeFails)
            throw StorageFailure();
        s->stored = value;
        co_return;
    }

    FirstRunStore store() {
        return FirstRunStore([this] { return read(this); }, [this] { return prior(this); },
                             [this](QString v) { return write(this, std::move(v)); });
    }
};

struct StartCase {
    const char* name;
    std::optional<QString> stored;
    bool hasSession;
    bool priorData;
    std::optional<int> step;
    QStringList writes;
};

class FirstRunStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FirstRunStart, AnswersTheStepAndMarksReturningUsersDone) {
    const StartCase& c = GetParam();
    FakeStorage storage;
    storage.stored = c.stored;
    storage.priorData = c.priorData;
    FirstRunStore store = storage.store();
    EXPECT_EQ(runTask(store.start(c.hasSession)), c.step);
    EXPECT_EQ(storage.writes, c.writes);
}

const QStringList kNoWrites;
const QStringList kDone{QStringLiteral("done")};

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstRunStart,
    ::testing::Values(
        StartCase{"fresh_install", std::nullopt, false, false, 0, kNoWrites},
        StartCase{"fresh_store_but_prior_data", std::nullopt, false, true, std::nullopt, kDone},
        StartCase{"signed_in_nothing_stored", std::nullopt, true, false, std::nullopt, kDone},
        StartCase{"signed_in_mid_introduction", "1", true, false, std::nullopt, kDone},
        StartCase{"resume_0", "0", false, false, 0, kNoWrites},
        StartCase{"resume_1", "1", false, false, 1, kNoWrites},
        StartCase{"resume_2_despite_prior_data", "2", false, true, 2, kNoWrites},
        StartCase{"done", "done", false, false, std::nullopt, kNoWrites},
        StartCase{"done_and_signed_in", "done", true, false, std::nullopt, kNoWrites},
        StartCase{"out_of_range", "7", false, false, std::nullopt, kNoWrites},
        StartCase{"negative", "-1", false, false, std::nullopt, kNoWrites},
        StartCase{"padded", " 1", false, false, std::nullopt, kNoWrites},
        StartCase{"empty_text", "", false, false, std::nullopt, kNoWrites},
        StartCase{"upper_case_done", "DONE", false, false, std::nullopt, kNoWrites}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstRunStore, PriorDataIsAskedOnlyWhenNothingIsStoredAndNobodySignedIn) {
    for (const auto& [stored, session, asks] :
         {std::tuple{std::optional<QString>(), false, 1},
          std::tuple{std::optional<QString>(), true, 0},
          std::tuple{std::optional<QString>("1"), false, 0}}) {
        FakeStorage storage;
        storage.stored = stored;
        FirstRunStore store = storage.store();
        runTask(store.start(session));
        EXPECT_EQ(storage.priorChecks, asks) << stored.value_or("<none>").toStdString();
    }
}

TEST(FirstRunStore, StorageFailuresMeanNoIntroduction) {
    {
        FakeStorage storage;
        storage.readFails = true;
        FirstRunStore store = storage.store();
        EXPECT_EQ(runTask(store.start(false)), std::nullopt);
        EXPECT_TRUE(storage.writes.isEmpty());
    }
    {
        FakeStorage storage;
        storage.priorCheckFails = true;
        FirstRunStore store = storage.store();
        EXPECT_EQ(runTask(store.start(false)), std::nullopt);
        EXPECT_TRUE(storage.writes.isEmpty());
    }
    {
        // The "done" write fails: still no introduction, and start itself does not fail.
        FakeStorage storage;
        storage.writeFails = true;
        FirstRunStore store = storage.store();
        EXPECT_EQ(runTask(store.start(true)), std::nullopt);
        EXPECT_EQ(storage.writes, kDone);
    }
}

TEST(FirstRunStore, ReadAheadServesOneStartUnlessASaveCameBetween) {
    for (const int delay : {-1, 20}) {
        SCOPED_TRACE(delay < 0 ? "read answered at once" : "read still in flight");
        {
            FakeStorage storage;
            storage.stored = "1";
            storage.readDelayMs = delay;
            FirstRunStore store = storage.store();
            store.readAhead();
            EXPECT_EQ(runTask(store.start(false)), 1);
            EXPECT_EQ(storage.reads, 1);
            // Used once: a later start reads again.
            storage.stored = "2";
            EXPECT_EQ(runTask(store.start(false)), 2);
            EXPECT_EQ(storage.reads, 2);
        }
        {
            // What was read ahead is older than the save: start reads the saved value.
            FakeStorage storage;
            storage.stored = "1";
            storage.readDelayMs = delay;
            FirstRunStore store = storage.store();
            store.readAhead();
            runTask(store.save("done"));
            EXPECT_EQ(runTask(store.start(false)), std::nullopt);
            EXPECT_EQ(storage.reads, 2);
            EXPECT_EQ(storage.writes, kDone);
        }
        {
            FakeStorage storage;
            storage.readFails = true;
            storage.readDelayMs = delay;
            FirstRunStore store = storage.store();
            store.readAhead();
            EXPECT_EQ(runTask(store.start(false)), std::nullopt);
            EXPECT_TRUE(storage.writes.isEmpty());
        }
    }
}

// The prior-data check as start-up builds it over the secure storage.
TEST(FirstRunStore, OnlyDataOtherThanFirstRunProgressMakesAReturningUser) {
    struct Case {
        QStringList keys;
        bool sessionFound;
        std::optional<int> step;
    };
    const Case cases[] = {
        {{}, false, 0},
        {{"kivo.onboarding.v1.127.0.0.1:8443", "kivo.onboarding.v0.old"}, false, 0},
        {{"other.app.token", "kivoish.key"}, false, 0},
        {{"kivo.onboarding.v1.gw", "kivo.routing.https%3A%2F%2Fgw.x"}, false, std::nullopt},
        {{"kivo.session.gw"}, false, std::nullopt},
        {{}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(holdsPriorClientData(c.sessionFound, c.keys), !c.step.has_value())
            << c.keys.join(',').toStdString();
        FakeStorage storage;
        int listings = 0;
        const QStringList keys = c.keys;
        const bool found = c.sessionFound;
        auto check = priorDataCheck([found] { return found; },
                                    [&listings, keys]() -> QCoro::Task<QStringList> {
                                        ++listings;
                                        return [](QStringList k) -> QCoro::Task<QStringList> {
                                            co_return k;
                                        }(keys);
                                    });
        FirstRunStore store([&storage] { return FakeStorage::read(&storage); }, check,
                            [&storage](QString v) { return FakeStorage::write(&storage, v); });
        EXPECT_EQ(runTask(store.start(false)), c.step) << c.keys.join(',').toStdString();
        EXPECT_EQ(storage.writes, c.step ? kNoWrites : kDone);
        EXPECT_EQ(listings, c.sessionFound ? 0 : 1) << "a found session needs no key listing";
    }
}

TEST(FirstRunStore, KeyListingFailureMeansNoIntroduction) {
    FakeStorage storage;
    auto check = priorDataCheck([] { return false; },
                                []() -> QCoro::Task<QStringList> {
                                    return []() -> QCoro::Task<QStringList> {
                                        throw StorageFailure();
                                        co_return QStringList();
                                    }();
                                });
    FirstRunStore store([&storage] { return FakeStorage::read(&storage); }, check,
                        [&storage](QString v) { return FakeStorage::write(&storage, v); });
    EXPECT_EQ(runTask(store.start(false)), std::nullopt);
}

// A writer whose writes end only when the test says so, recording when each started.
struct SlowWriter {
    QStringList started;
    QStringList ended;
    QStringList failing;
    int running = 0;
    int mostAtOnce = 0;

    static QCoro::Task<void> write(SlowWriter* w, QString value, int delayMs) {
        w->started.append(value);
        w->mostAtOnce = std::max(w->mostAtOnce, ++w->running);
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(delayMs);
        co_await timer;  // not the timeout signal: Qt passes its private argument as null
        --w->running;
        w->ended.append(value);
        if (w->failing.contains(value))
            throw StorageFailure();
    }
};

TEST(FirstRunStore, QuickStepChangesAreStoredInOrderOneAtATime) {
    SlowWriter writer;
    writer.failing = {QStringLiteral("1")};
    // Earlier writes take longer, so out-of-order writing would store "1" last.
    QList<int> delays{40, 5, 1};
    FirstRunStore store([] { return FakeStorage::read(nullptr); },
                        [] { return FakeStorage::prior(nullptr); },
                        [&writer, &delays](QString v) {
                            const int delay = delays.isEmpty() ? 1 : delays.takeFirst();
                            return SlowWriter::write(&writer, std::move(v), delay);
                        });
    bool firstDone = false;
    auto first = [](QCoro::Task<void> t, bool* done) -> QCoro::Task<void> {
        co_await std::move(t);
        *done = true;
    }(store.save("1"), &firstDone);
    // The second is awaited, the first is not: both still happen, in order.
    (void)first;
    store.save("2");
    runTask(store.save("done"));
    EXPECT_EQ(writer.started, (QStringList{"1", "2", "done"}));
    EXPECT_EQ(writer.ended, (QStringList{"1", "2", "done"}));
    EXPECT_EQ(writer.mostAtOnce, 1);
    EXPECT_TRUE(firstDone) << "a failed write still completes its save";
}

TEST(FirstRunStore, SaveCompletesOnlyAfterEveryEarlierWrite) {
    SlowWriter writer;
    QList<int> delays{30, 1};
    FirstRunStore store([] { return FakeStorage::read(nullptr); },
                        [] { return FakeStorage::prior(nullptr); },
                        [&writer, &delays](QString v) {
                            return SlowWriter::write(&writer, std::move(v), delays.takeFirst());
                        });
    store.save("0");
    runTask(store.save("1"));
    EXPECT_EQ(writer.ended, (QStringList{"0", "1"}));
}

TEST(FirstRunStore, WritesInFlightOutliveTheStore) {
    SlowWriter writer;
    {
        FirstRunStore store(
            [] { return FakeStorage::read(nullptr); }, [] { return FakeStorage::prior(nullptr); },
            [&writer](QString v) { return SlowWriter::write(&writer, std::move(v), 5); });
        store.save("1");
        store.save("2");
    }
    ASSERT_TRUE(waitUntil([&] { return writer.ended.size() == 2; }));
    EXPECT_EQ(writer.ended, (QStringList{"1", "2"}));
}

// --- The page ------------------------------------------------------------------------------

QString accessibleName(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

QAccessible::Role accessibleRole(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->role() : QAccessible::NoRole;
}

template <typename T = QWidget>
T* visibleNamed(QWidget* root, const QString& name) {
    for (T* w : root->findChildren<T*>()) {
        if (w->isVisible() && accessibleName(w) == name)
            return w;
    }
    return nullptr;
}

template <typename T = QWidget>
T* visibleWithRole(QWidget* root, QAccessible::Role role) {
    for (T* w : root->findChildren<T*>()) {
        if (w->isVisible() && accessibleRole(w) == role)
            return w;
    }
    return nullptr;
}

QStringList visibleButtonNames(QWidget* root) {
    QStringList names;
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        if (b->isVisible())
            names.append(accessibleName(b));
    }
    names.sort();
    return names;
}

// Everything the screen reports back, and the screen itself at the window's size.
struct ScreenHarness {
    QList<int> steps;
    QList<bool> finishes;
    std::unique_ptr<FirstRunScreen> screen;

    explicit ScreenHarness(int step, bool reducedMotion = true) {
        screen = std::make_unique<FirstRunScreen>(
            step, [this](int s) { steps.append(s); }, [this](bool s) { finishes.append(s); });
        screen->setReducedMotion(reducedMotion);
        screen->resize(420, 760);
        screen->show();
        drainEvents();
    }

    void click(const QString& name) {
        auto* button = visibleNamed<QAbstractButton>(screen.get(), name);
        ASSERT_NE(button, nullptr) << "no visible button " << name.toStdString();
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

TEST(FirstRunScreen, WalksThroughThePagesByTheirButtons) {
    ScreenHarness h(0);
    EXPECT_EQ(visibleButtonNames(h.screen.get()),
              (QStringList{"건너뛰기", "다음", "이미 계정이 있어요 · 로그인"}));

    h.click("다음");
    EXPECT_EQ(h.screen->step(), 1);
    EXPECT_EQ(visibleButtonNames(h.screen.get()),
              (QStringList{"건너뛰기", "다음", "이미 계정이 있어요 · 로그인", "이전"}));

    h.click("이전");
    EXPECT_EQ(h.screen->step(), 0);
    h.click("건너뛰기");
    EXPECT_EQ(h.screen->step(), 2);
    EXPECT_EQ(visibleButtonNames(h.screen.get()), (QStringList{"로그인", "이전", "회원가입"}));
    h.click("이전");
    h.click("다음");
    EXPECT_EQ(h.steps, (QList<int>{1, 0, 2, 1, 2}));
    EXPECT_TRUE(h.finishes.isEmpty());
}

TEST(FirstRunScreen, TheLastPageFinishesWithOrWithoutSignUp) {
    ScreenHarness signUp(2);
    signUp.click("회원가입");
    EXPECT_EQ(signUp.finishes, (QList<bool>{true}));

    ScreenHarness login(2);
    login.click("로그인");
    EXPECT_EQ(login.finishes, (QList<bool>{false}));

    ScreenHarness early(1);
    early.click("이미 계정이 있어요 · 로그인");
    EXPECT_EQ(early.finishes, (QList<bool>{false}));
    EXPECT_TRUE(early.steps.isEmpty());
}

TEST(FirstRunScreen, ShowsEachStepsTextPictureAndPosition) {
    struct Page {
        const char* position;
        const char* spoken;
        const char* picture;
        const char* heading;
        const char* text;
    };
    const Page pages[] = {
        {"1 / 3", "소개 1단계, 총 3단계", "도시와 키본 VPN",
         "중국 생활의 연결을, 키본으로 시작하세요.",
         "익숙한 서비스에 접속할 때, 키본 VPN으로 연결하세요."},
        {"2 / 3", "소개 2단계, 총 3단계", "앱의 연결 버튼", "연결 상태를, 한눈에 확인하세요.",
         "연결 여부를 확인하고, 버튼 하나로 시작하거나 종료하세요."},
        {"3 / 3", "소개 3단계, 총 3단계", "홈페이지와 앱의 공통 계정",
         "홈페이지 계정 그대로, 앱에서도 시작하세요.",
         "홈페이지에서 이용권을 구매했다면 같은 계정으로 로그인하세요."},
    };
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const Page& p = pages[step];
        ScreenHarness h(step);
        auto* position = visibleNamed<QLabel>(h.screen.get(), QString::fromUtf8(p.spoken));
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(position->text(), QString::fromUtf8(p.position));
        auto* picture = visibleWithRole(h.screen.get(), QAccessible::Graphic);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(accessibleName(picture), QString::fromUtf8(p.picture));
        EXPECT_EQ(picture->height(), 140);
        auto* heading = visibleWithRole<QLabel>(h.screen.get(), QAccessible::Heading);
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(accessibleName(heading), QString::fromUtf8(p.heading));
        EXPECT_NE(visibleNamed<QLabel>(h.screen.get(), QString::fromUtf8(p.text)), nullptr);
        EXPECT_NE(visibleNamed<QLabel>(h.screen.get(), "KIVO VPN"), nullptr);
    }
}

// The change itself is raised as an accessibility event, which the offscreen platform does not
// deliver; what a screen reader would read is the position's name.
TEST(FirstRunScreen, SpeaksThePositionInWords) {
    ScreenHarness h(0);
    auto* position = visibleNamed<QLabel>(h.screen.get(), "소개 1단계, 총 3단계");
    ASSERT_NE(position, nullptr);
    h.click("다음");
    EXPECT_EQ(accessibleName(position), "소개 2단계, 총 3단계");
    EXPECT_EQ(position->text(), "2 / 3");
    h.click("건너뛰기");
    EXPECT_EQ(accessibleName(position), "소개 3단계, 총 3단계");
}

TEST(FirstRunScreen, TheOwnerCanMoveTheScreenWithoutBeingToldAgain) {
    ScreenHarness h(0);
    h.screen->setStep(2);
    EXPECT_EQ(h.screen->step(), 2);
    EXPECT_NE(visibleNamed<QAbstractButton>(h.screen.get(), "회원가입"), nullptr);
    h.screen->setStep(9);
    EXPECT_EQ(h.screen->step(), 2);
    EXPECT_TRUE(h.steps.isEmpty());
}

TEST(FirstRunScreen, CrossFadesThePictureUnlessMotionIsReduced) {
    auto fading = [](QWidget* screen) {
        for (auto* a : screen->findChildren<QVariantAnimation*>()) {
            if (a->state() == QAbstractAnimation::Running)
                return true;
        }
        return false;
    };
    ScreenHarness animated(0, false);
    animated.click("다음");
    EXPECT_TRUE(fading(animated.screen.get()));
    EXPECT_TRUE(
        waitUntil([&] { return !fading(animated.screen.get()); }, std::chrono::milliseconds(2000)));

    ScreenHarness still(0, true);
    still.click("다음");
    EXPECT_FALSE(fading(still.screen.get()));
}

bool anyAnimationRunning(QWidget* screen) {
    for (auto* a : screen->findChildren<QVariantAnimation*>()) {
        if (a->state() == QAbstractAnimation::Running)
            return true;
    }
    return false;
}

// A drag over the page's text, from `from` by `dx`, as mouse events `stepMs` apart.
void drag(QWidget* screen, QPointF from, double dx, double dy, int moves, quint64 stepMs);

// The desktop's setting is asked at every change, so turning it on or off while the page is
// open applies to the next change, whether a button or a swipe makes it.
TEST(FirstRunScreen, AsksTheDesktopsMotionSettingAtEveryChange) {
    bool reduced = true;
    int asked = 0;
    FirstRunScreen screen(
        0, [](int) {}, [](bool) {}, nullptr,
        [&] {
            ++asked;
            return reduced;
        });
    screen.resize(420, 760);
    screen.show();
    drainEvents();
    auto* next = visibleNamed<QAbstractButton>(&screen, "다음");
    ASSERT_NE(next, nullptr);

    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(screen.step(), 1);
    EXPECT_FALSE(anyAnimationRunning(&screen));
    EXPECT_EQ(asked, 1);

    auto* heading = visibleWithRole<QLabel>(&screen, QAccessible::Heading);
    ASSERT_NE(heading, nullptr);
    drag(&screen, heading->mapTo(&screen, heading->rect().center()), 200, 0, 5, 10);
    EXPECT_EQ(screen.step(), 0);
    EXPECT_FALSE(anyAnimationRunning(&screen));

    reduced = false;
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_TRUE(anyAnimationRunning(&screen));
    EXPECT_TRUE(
        waitUntil([&] { return !anyAnimationRunning(&screen); }, std::chrono::milliseconds(2000)));
    drag(&screen, heading->mapTo(&screen, heading->rect().center()), 200, 0, 5, 10);
    EXPECT_EQ(screen.step(), 0);
    EXPECT_TRUE(anyAnimationRunning(&screen));
    EXPECT_EQ(asked, 4);
}

// A drag over the page's text, from `from` by `dx`, as mouse events `stepMs` apart.
void drag(QWidget* screen, QPointF from, double dx, double dy, int moves, quint64 stepMs) {
    QWidget* target = screen->childAt(from.toPoint());
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(qobject_cast<QAbstractButton*>(target), nullptr) << "drag must start off buttons";
    quint64 time = 100000;
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        const QPointF local = target->mapFrom(screen, at);
        QMouseEvent event(type, local, target->mapToGlobal(local), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        event.setTimestamp(time);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= moves; ++i) {
        time += stepMs;
        send(QEvent::MouseMove, from + QPointF(dx * i / moves, dy * i / moves), Qt::LeftButton);
    }
    send(QEvent::MouseButtonRelease, from + QPointF(dx, dy), Qt::NoButton);
}

TEST(FirstRunScreen, FastHorizontalSwipesTurnPages) {
    ScreenHarness h(1);
    auto* heading = visibleWithRole<QLabel>(h.screen.get(), QAccessible::Heading);
    ASSERT_NE(heading, nullptr);
    const QPointF onText = heading->mapTo(h.screen.get(), heading->rect().center());

    // 200 px in 50 ms: 4000 px/s towards the left brings the next page.
    drag(h.screen.get(), onText, -200, 0, 5, 10);
    EXPECT_EQ(h.screen->step(), 2);
    // Nothing lies beyond the last page.
    drag(h.screen.get(), onText, -200, 0, 5, 10);
    EXPECT_EQ(h.screen->step(), 2);
    // Towards the right goes back.
    drag(h.screen.get(), onText, 200, 0, 5, 10);
    EXPECT_EQ(h.screen->step(), 1);
    EXPECT_EQ(h.steps, (QList<int>{2, 1}));

    // Slow: 150 px over 1.5 s ends at 100 px/s.
    drag(h.screen.get(), onText, -150, 0, 30, 50);
    // Just under the speed: 17 px per 100 ms is 170 px/s.
    drag(h.screen.get(), onText, -170, 0, 10, 100);
    // Fast but mostly vertical.
    drag(h.screen.get(), onText, -40, 200, 5, 10);
    // A fast flick shorter than a tap's slop.
    drag(h.screen.get(), onText, -10, 0, 2, 5);
    EXPECT_EQ(h.screen->step(), 1);

    // Just over the speed: 19 px per 100 ms is 190 px/s.
    drag(h.screen.get(), onText, -190, 0, 10, 100);
    EXPECT_EQ(h.screen->step(), 2);
    EXPECT_EQ(h.steps, (QList<int>{2, 1, 2}));

    // The body text and the picture pass drags on to the page too.
    auto* text = visibleNamed<QLabel>(
        h.screen.get(), "홈페이지에서 이용권을 구매했다면 같은 계정으로 로그인하세요.");
    ASSERT_NE(text, nullptr);
    drag(h.screen.get(), text->mapTo(h.screen.get(), text->rect().center()), 200, 0, 5, 10);
    EXPECT_EQ(h.screen->step(), 1);
    auto* picture = visibleWithRole(h.screen.get(), QAccessible::Graphic);
    ASSERT_NE(picture, nullptr);
    drag(h.screen.get(), picture->mapTo(h.screen.get(), picture->rect().center()), 200, 0, 5, 10);
    EXPECT_EQ(h.screen->step(), 0);
}

TEST(FirstRunScreen, AFinishActionMayDiscardTheScreen) {
    QPointer<FirstRunScreen> screen;
    bool finished = false;
    screen = new FirstRunScreen(
        2, [](int) {},
        [&](bool) {
            finished = true;
            screen->deleteLater();
        });
    screen->resize(420, 760);
    screen->show();
    drainEvents();
    auto* login = visibleNamed<QAbstractButton>(screen.data(), "로그인");
    ASSERT_NE(login, nullptr);
    QTest::mouseClick(login, Qt::LeftButton);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(waitUntil([&] { return screen.isNull(); }));
}

}  // namespace

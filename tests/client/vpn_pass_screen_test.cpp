// The VPN pass editor through its widgets: routes and their dialog, the China switch, what the
// protocol lets the page save, saving, and the application half against a scripted VPN host that
// serves installed applications and a picker.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <map>

#include "china_list_facts.h"
#include "client/app_theme.h"
#include "client/errors.h"
#include "client/vpn_pass_screen.h"
#include "embedding/asset_bundle.h"
#include "kivo_settings.h"
#include "support/run_task.h"
#include "tests/client/routing_fixture.h"

using namespace kivo;
using kivo::test::drainEvents;
using kivo::test::runTask;
using kivo::test::waitUntil;

namespace {

const QString kIdentityA = QString(64, 'a');
const QString kIdentityB = QString(64, 'b');
const QString kShared = QStringLiteral("com.example.shared");

Value application(const QString& id, const QString& name, const QString& identity = kIdentityA,
                  const std::optional<QString>& group = std::nullopt) {
    Value::Map entry;
    entry.emplace_back("id", id);
    entry.emplace_back("name", name);
    entry.emplace_back("signing_identity", identity);
    entry.emplace_back("group", group ? Value(*group) : Value());
    return Value(std::move(entry));
}

// "com.example.appN" named "App N" (zero-padded so the names sort as the numbers do).
Value numberedApplication(int n) {
    return application(QStringLiteral("com.example.app%1").arg(n),
                       QStringLiteral("App %1").arg(n, 4, 10, QLatin1Char('0')));
}

VpnRoutingPolicy::Applications numberedSelection(int count) {
    VpnRoutingPolicy::Applications selection;
    for (int n = 0; n < count; ++n)
        selection.emplace_back(QStringLiteral("com.example.app%1").arg(n), kIdentityA);
    return selection;
}

QStringList routeList(int count) {
    QStringList routes;
    for (int n = 0; n < count; ++n)
        routes << QStringLiteral("10.%1.0.0/16").arg(n);
    return routes;
}

constexpr RoutingSupport kNone{};
constexpr RoutingSupport kCidr{.apps = false, .cidr = true, .appPicker = false};
constexpr RoutingSupport kAll{.apps = true, .cidr = true, .appPicker = true};

// The host's end of the VPN channel for the application half: a scripted list, a scripted picker,
// and answers that may be held back to see the page while it waits.
class ScriptedApplicationsHost {
public:
    explicit ScriptedApplicationsHost(BinaryMessenger* messenger)
        : channel_(messenger, NativeVpn::channelName()) {
        channel_.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
            ++calls[call.method];
            if (call.method == QLatin1String("installed_applications")) {
                answerList(result);
            } else if (call.method == QLatin1String("pick_application")) {
                answerPick(result);
            } else {
                result.notImplemented();
            }
        });
    }

    Value::List applications;
    std::optional<QString> listError;
    bool holdList = false;
    std::optional<MethodResult> heldList;
    Value pickAnswer{false};
    std::optional<QString> pickError;
    // Applications that join the list when the picker answers.
    Value::List picked;
    std::map<QString, int> calls;

    void releaseList() {
        if (!heldList)
            return;
        const MethodResult result = *heldList;
        heldList.reset();
        result.success(Value(applications));
    }

private:
    void answerList(const MethodResult& result) {
        if (holdList) {
            heldList = result;
        } else if (listError) {
            result.error(*listError);
        } else {
            result.success(Value(applications));
        }
    }
    void answerPick(const MethodResult& result) {
        if (pickError) {
            result.error(*pickError);
            return;
        }
        for (const Value& entry : picked)
            applications.push_back(entry);
        result.success(pickAnswer);
    }

    MethodChannel channel_;
};

// What the save action saw and how it answers: at once, by failing, or once released.
class SaveScript : public QObject {
    Q_OBJECT
public:
    std::vector<VpnRoutingPolicy> received;
    bool fail = false;
    bool hold = false;

    void release() { emit released(); }

    VpnPassScreen::SaveAction action() {
        return [this](VpnRoutingPolicy policy) { return run(this, std::move(policy)); };
    }

signals:
    void released();

private:
    static QCoro::Task<void> run(SaveScript* script, VpnRoutingPolicy policy) {
        script->received.push_back(policy);
        if (script->hold)
            co_await qCoro(script, &SaveScript::released);
        if (script->fail)
            throw PlatformException(QStringLiteral("routing_storage_unavailable"));
    }
};

class VpnPassScreenTest : public ::testing::Test {
protected:
    void TearDown() override {
        screen.reset();
        drainEvents();
    }

    // Opens the page and, where it reads applications, waits for the list unless the host holds it.
    VpnPassScreen& open(VpnRoutingPolicy policy, RoutingSupport support) {
        VpnPassScreen::Inputs inputs;
        inputs.vpn = &vpn;
        inputs.policy = std::move(policy);
        inputs.support = support;
        inputs.protocolName = QStringLiteral("WireGuard");
        inputs.save = saves.action();
        screen = std::make_unique<VpnPassScreen>(std::move(inputs));
        screen->resize(420, 900);
        screen->show();
        if (support.apps && !host.holdList)
            waitUntil([&] { return !screen->loading(); });
        return *screen;
    }

    // A visible widget of the page (or of a dialog over it) named `name`.
    template <typename Widget = QAbstractButton>
    Widget* find(const QString& name) const {
        for (auto* widget : screen->findChildren<Widget*>()) {
            if (!widget->isVisible())
                continue;
            if (widget->text() == name || widget->toolTip() == name ||
                widget->accessibleName() == name)
                return widget;
        }
        return nullptr;
    }
    bool shows(const QString& text) const {
        for (auto* label : screen->findChildren<QLabel*>()) {
            if (label->isVisible() && theme::plainText(label) == text)
                return true;
        }
        return false;
    }
    AddRouteDialog* dialog() const { return screen->findChild<AddRouteDialog*>(); }
    QCheckBox* checkRow(const QString& name) const { return find<QCheckBox>(name); }
    QString subtitleOf(const QString& name) const {
        QCheckBox* box = checkRow(name);
        return box ? theme::plainText(box->parentWidget()->findChild<QLabel*>()) : QString();
    }

    BinaryMessenger messenger;
    ScriptedApplicationsHost host{&messenger};
    NativeVpn vpn{&messenger};
    SaveScript saves;
    std::unique_ptr<VpnPassScreen> screen;
};

// ---- Texts ----

TEST(VpnPassTexts, CountsAreGroupedByThousands) {
    const std::pair<int, const char*> cases[] = {
        {0, "0"},        {7, "7"},          {999, "999"},        {1000, "1,000"},
        {3912, "3,912"}, {65536, "65,536"}, {100000, "100,000"}, {1234567, "1,234,567"},
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(groupedCount(count), QString::fromLatin1(text)) << count;
}

TEST(VpnPassTexts, ChinaSubtitleDescribesTheShippedList) {
    const std::optional<QByteArray> list = AssetBundle::load(QString::fromLatin1(kChinaListAsset));
    ASSERT_TRUE(list);
    // The count is the shipped list's own, the one the switch's routes are checked against.
    EXPECT_EQ(list->count('\n'), china_list::kRouteCount);
    EXPECT_EQ(china_list::kRouteCount, settings::kChinaListLines);
    EXPECT_EQ(chinaListSubtitle(), QStringLiteral("중국 IPv4 3,912개 대역 · 2026-08-22 목록"));
}

TEST(VpnPassTexts, MenuSubtitleFollowsStateAndPolicy) {
    const VpnRoutingPolicy empty;
    const VpnRoutingPolicy routesOnly({.routes = {"10.0.0.0/8"}});
    const VpnRoutingPolicy full(
        {.applications = {{"com.example.one", kIdentityA}, {"com.example.two", kIdentityA}},
         .routes = {"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"},
         .chinaBypass = true});
    struct Case {
        const char* name;
        bool connected;
        bool loaded;
        VpnRoutingPolicy policy;
        RoutingSupport support;
        const char* expected;
    };
    const Case cases[] = {
        {"connected wins", true, true, routesOnly, kNone, "저장 후 재연결하여 적용할 수 있습니다."},
        {"not loaded", false, false, empty, kCidr, "설정 확인 필요"},
        {"unsupported", false, true, routesOnly, kNone,
         "현재 프로토콜은 저장된 패스 예외를 지원하지 않습니다."},
        {"empty", false, true, empty, kNone, "예외 없음"},
        {"routes", false, true, routesOnly, kCidr, "앱 0개 · IP 1개"},
        {"everything", false, true, full, kAll, "앱 2개 · IP 3개 · 중국 IP"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routingMenuSubtitle(c.connected, c.loaded, c.policy, c.support),
                  QString::fromUtf8(c.expected))
            << c.name;
    }
}

TEST_F(VpnPassScreenTest, ShowsTheProtocolAndTheChinaList) {
    open({}, kCidr);
    EXPECT_TRUE(shows(QStringLiteral("WireGuard · 다음 연결부터 적용")));
    EXPECT_TRUE(shows(chinaListSubtitle()));
    EXPECT_EQ(screen->chinaSwitch()->accessibleName(), "중국 IP 패스");
    EXPECT_EQ(screen->chinaSwitch()->accessibleDescription(), chinaListSubtitle());
    EXPECT_TRUE(shows(QStringLiteral("앱 패스 · 0개")));
    EXPECT_TRUE(shows(QStringLiteral("이 기기와 프로토콜에서는 앱 패스를 지원하지 않습니다.")));
    EXPECT_TRUE(shows(QStringLiteral("IP 패스 · 0개")));
    EXPECT_EQ(find(QStringLiteral("앱 검색")), nullptr);
    EXPECT_EQ(host.calls["installed_applications"], 0) << "asked for applications it cannot use";
    // The guide opens on request.
    EXPECT_FALSE(shows(QStringLiteral("사이트 이름은 아직 추가할 수 없습니다.")));
    ASSERT_NE(find(QStringLiteral("패스 안내")), nullptr);
    find(QStringLiteral("패스 안내"))->click();
    bool guide = false;
    for (auto* label : screen->findChildren<QLabel*>())
        guide |= label->isVisible() &&
                 theme::plainText(label).endsWith("사이트 이름은 아직 추가할 수 없습니다.");
    EXPECT_TRUE(guide);
}

// ---- Routes ----

TEST_F(VpnPassScreenTest, AddRouteDialogOutcomes) {
    struct Case {
        const char* name;
        QStringList before;
        const char* typed;
        QStringList after;
        bool refused;
    };
    const Case cases[] = {
        {"host bits cleared", {}, "10.1.2.3/8", {"10.0.0.0/8"}, false},
        {"blanks and upper case",
         {"10.0.0.0/8"},
         "  2001:DB8::1/32 ",
         {"10.0.0.0/8", "2001:db8::/32"},
         false},
        {"same route again", {"10.0.0.0/8"}, "10.0.0.0/8", {"10.0.0.0/8"}, false},
        {"same range, other host", {"10.0.0.0/8"}, "10.9.9.9/8", {"10.0.0.0/8"}, false},
        {"prefix zero", {}, "10.0.0.0/0", {}, true},
        {"no prefix", {}, "10.0.0.0", {}, true},
        {"host name", {}, "example.com/24", {}, true},
        {"zone", {}, "fe80::1%en0/64", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(VpnRoutingPolicy({.routes = c.before}), kCidr);
        auto adding = screen->addRoute();
        ASSERT_TRUE(waitUntil([&] { return dialog() && dialog()->isVisible(); }));
        EXPECT_EQ(dialog()->windowTitle(), "IP 대역 추가");
        EXPECT_EQ(dialog()->field()->edit()->placeholderText(),
                  "192.168.1.0/24 또는 2001:db8::/32");
        QTest::keyClicks(dialog()->field()->edit(), QString::fromUtf8(c.typed));
        dialog()->addButton()->click();
        drainEvents();
        if (c.refused) {
            ASSERT_TRUE(dialog() && dialog()->isVisible()) << "a refused route closed the dialog";
            EXPECT_EQ(dialog()->field()->error(), AddRouteDialog::kError);
            dialog()->cancelButton()->click();
        }
        runTask(std::move(adding));
        EXPECT_EQ(screen->routes(), c.after);
        EXPECT_TRUE(shows(QStringLiteral("IP 패스 · %1개").arg(c.after.size())));
    }
}

TEST_F(VpnPassScreenTest, DialogErrorStaysWhileTypingUntilTheNextAdd) {
    open({}, kCidr);
    auto adding = screen->addRoute();
    ASSERT_TRUE(waitUntil([&] { return dialog() && dialog()->isVisible(); }));
    QLineEdit* edit = dialog()->field()->edit();
    QTest::keyClicks(edit, QStringLiteral("10.0.0.0/0"));
    QTest::keyClick(edit, Qt::Key_Return);  // Enter adds, like the button
    ASSERT_EQ(dialog()->field()->error(), AddRouteDialog::kError);
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("192.168.1.77/32"));
    EXPECT_EQ(dialog()->field()->error(), AddRouteDialog::kError);
    dialog()->addButton()->click();
    runTask(std::move(adding));
    EXPECT_EQ(screen->routes(), QStringList{"192.168.1.77/32"});
    // The listed route shows as a row of its own.
    EXPECT_TRUE(shows(QStringLiteral("192.168.1.77/32")));
    EXPECT_TRUE(shows(QStringLiteral("이 대역의 모든 목적지 · 일반 인터넷")));
}

TEST_F(VpnPassScreenTest, ThirtyTwoRoutesDisableAddingUntilOneIsRemoved) {
    open(VpnRoutingPolicy({.routes = routeList(32)}), kCidr);
    ASSERT_NE(screen->addRouteButton(), nullptr);
    EXPECT_FALSE(screen->addRouteButton()->isEnabled());
    runTask(screen->addRoute());  // refused without a dialog
    EXPECT_EQ(dialog(), nullptr);
    QToolButton* remove = find<QToolButton>(QStringLiteral("IP 예외 삭제"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    drainEvents();
    EXPECT_EQ(screen->routes().size(), 31);
    EXPECT_FALSE(screen->routes().contains("10.0.0.0/16"));
    EXPECT_TRUE(screen->addRouteButton()->isEnabled());
}

// ---- China switch and what may be saved ----

TEST_F(VpnPassScreenTest, ChinaSwitchTurnsOffAlwaysButOnOnlyWithRouteSupport) {
    struct Case {
        const char* name;
        RoutingSupport support;
        bool initially;
        bool enabledBefore;
        bool afterClick;
        bool enabledAfter;
    };
    const Case cases[] = {
        {"off, routes supported", kCidr, false, true, true, true},
        {"on, routes supported", kCidr, true, true, false, true},
        {"on, no route support", kNone, true, true, false, false},
        {"off, no route support", kNone, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(VpnRoutingPolicy({.chinaBypass = c.initially}), c.support);
        QAbstractButton* toggle = screen->chinaSwitch();
        EXPECT_EQ(toggle->isChecked(), c.initially);
        EXPECT_EQ(toggle->isEnabled(), c.enabledBefore);
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(screen->chinaBypass(), c.afterClick);
        EXPECT_EQ(toggle->isChecked(), c.afterClick);
        EXPECT_EQ(toggle->isEnabled(), c.enabledAfter);
        // Once off without route support it stays off, whatever asks.
        if (!c.support.cidr) {
            screen->setChinaBypass(true);
            EXPECT_FALSE(screen->chinaBypass());
        }
    }
}

TEST_F(VpnPassScreenTest, ExceptionsTheProtocolCannotApplyBlockSavingUntilRemoved) {
    const QString notSaveable =
        QStringLiteral("현재 프로토콜에서 지원하지 않는 예외를 지워야 저장할 수 있습니다.");
    struct Case {
        const char* name;
        VpnRoutingPolicy policy;
        RoutingSupport support;
        const char* removeTip;  // the remove button that clears the blocker, or none
    };
    const Case cases[] = {
        {"stored application on a routes-only protocol",
         VpnRoutingPolicy(
             {.applications = {{"com.example.chat", kIdentityA}}, .routes = {"10.0.0.0/8"}}),
         kCidr, "앱 예외 삭제"},
        {"route on a protocol without routing", VpnRoutingPolicy({.routes = {"10.0.0.0/8"}}), kNone,
         "IP 예외 삭제"},
        {"China bypass on a protocol without routing", VpnRoutingPolicy({.chinaBypass = true}),
         kNone, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.policy, c.support);
        EXPECT_FALSE(screen->saveable());
        EXPECT_TRUE(shows(notSaveable));
        EXPECT_FALSE(screen->saveButton()->isEnabled());
        if (c.removeTip) {
            QToolButton* remove = find<QToolButton>(QString::fromUtf8(c.removeTip));
            ASSERT_NE(remove, nullptr);
            remove->click();
        } else {
            QTest::mouseClick(screen->chinaSwitch(), Qt::LeftButton);
        }
        drainEvents();
        EXPECT_TRUE(screen->saveable());
        EXPECT_FALSE(shows(notSaveable));
        EXPECT_TRUE(screen->saveButton()->isEnabled());
    }
}

TEST_F(VpnPassScreenTest, StoredApplicationRowsOnAProtocolWithoutApplications) {
    open(VpnRoutingPolicy({.applications = {{"com.example.chat", kIdentityA}}}), kCidr);
    EXPECT_TRUE(shows(QStringLiteral("앱 패스 · 1개")));
    EXPECT_TRUE(shows(QStringLiteral("com.example.chat")));
    EXPECT_TRUE(shows(QStringLiteral("저장된 예외 · 현재 앱 지원을 확인할 수 없음")));
    EXPECT_EQ(host.calls["installed_applications"], 0);
}

// ---- Saving ----

TEST_F(VpnPassScreenTest, SaveHandsOverTheEditedPolicyAndClosesWithIt) {
    open(VpnRoutingPolicy({.routes = {"192.168.0.0/16"}}), kCidr);
    QSignalSpy saved(screen.get(), &VpnPassScreen::saved);
    QTest::mouseClick(screen->chinaSwitch(), Qt::LeftButton);
    screen->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 1; }));
    const VpnRoutingPolicy expected({.routes = {"192.168.0.0/16"}, .chinaBypass = true});
    ASSERT_EQ(saves.received.size(), 1u);
    EXPECT_EQ(saves.received[0], expected);
    EXPECT_EQ(saved[0][0].value<VpnRoutingPolicy>(), expected);
}

TEST_F(VpnPassScreenTest, FailedSaveKeepsThePageItsStateAndItsMessage) {
    open(VpnRoutingPolicy({.routes = {"10.0.0.0/8"}}), kCidr);
    saves.fail = true;
    QSignalSpy saved(screen.get(), &VpnPassScreen::saved);
    QSignalSpy back(screen.get(), &VpnPassScreen::backRequested);
    runTask(screen->save());
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(screen->errorMessage(),
              QStringLiteral("패스 설정을 저장하지 못했습니다. 연결 상태와 기기 잠금을 확인한 뒤 "
                             "다시 시도해 주세요."));
    EXPECT_TRUE(shows(*screen->errorMessage()));
    EXPECT_EQ(screen->routes(), QStringList{"10.0.0.0/8"});
    EXPECT_TRUE(screen->saveButton()->isEnabled());
    // A retry clears the message and goes through.
    saves.fail = false;
    runTask(screen->save());
    EXPECT_EQ(saved.count(), 1);
    EXPECT_FALSE(screen->errorMessage());
    EXPECT_EQ(back.count(), 0);
}

TEST_F(VpnPassScreenTest, PageCannotBeLeftWhileTheSaveRuns) {
    open(VpnRoutingPolicy({.routes = {"10.0.0.0/8"}}), kCidr);
    saves.hold = true;
    QSignalSpy back(screen.get(), &VpnPassScreen::backRequested);
    QSignalSpy saved(screen.get(), &VpnPassScreen::saved);
    screen->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->saving(); }));
    EXPECT_EQ(screen->saveButton()->text(), "저장 중…");
    EXPECT_FALSE(screen->saveButton()->isEnabled());
    EXPECT_FALSE(screen->backButton()->isEnabled());
    EXPECT_FALSE(screen->addRouteButton()->isEnabled());
    EXPECT_FALSE(screen->chinaSwitch()->isEnabled());
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("IP 예외 삭제"))->isEnabled());
    screen->requestBack();  // as a desktop "back" action would
    screen->removeRoute(QStringLiteral("10.0.0.0/8"));
    EXPECT_EQ(back.count(), 0);
    EXPECT_EQ(screen->routes(), QStringList{"10.0.0.0/8"});

    saves.release();
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 1; }));
    EXPECT_FALSE(screen->saving());
    screen->requestBack();
    EXPECT_EQ(back.count(), 1);
}

// ---- Applications ----

TEST_F(VpnPassScreenTest, GroupMembersAreCheckedAndUncheckedTogether) {
    host.applications = {application("com.example.files", "Files", kIdentityA, kShared),
                         application("com.example.mail", "Mail"),
                         application("com.example.photos", "Photos", kIdentityB, kShared),
                         application("com.example.sync", "Sync", kIdentityA, kShared)};
    open({}, kAll);
    ASSERT_EQ(screen->installedApplications().size(), 4);
    EXPECT_EQ(subtitleOf("Mail"), "com.example.mail");
    EXPECT_EQ(subtitleOf("Photos"),
              "com.example.photos\n같은 Android UID 앱 3개를 함께 선택합니다: Files, Photos, Sync");

    checkRow("Photos")->click();
    const VpnRoutingPolicy::Applications group = {{"com.example.files", kIdentityA},
                                                  {"com.example.photos", kIdentityB},
                                                  {"com.example.sync", kIdentityA}};
    EXPECT_EQ(screen->selectedApplications(), group);
    for (const char* name : {"Files", "Photos", "Sync"})
        EXPECT_TRUE(checkRow(name)->isChecked()) << name;
    EXPECT_FALSE(checkRow("Mail")->isChecked());
    EXPECT_TRUE(shows(QStringLiteral("앱 패스 · 3개")));

    checkRow("Sync")->click();
    EXPECT_TRUE(screen->selectedApplications().empty());
    for (const char* name : {"Files", "Photos", "Sync"})
        EXPECT_FALSE(checkRow(name)->isChecked()) << name;
}

TEST_F(VpnPassScreenTest, SelectionNeverGrowsBeyondOneHundredTwentyEight) {
    struct Case {
        const char* name;
        int alreadySelected;        // com.example.app0 .. appN-1, all installed
        bool groupMemberAmongThem;  // app0 shares the group being checked
        int groupSize;              // members of the checked group not counted above
        bool grows;
    };
    const Case cases[] = {
        {"126 plus a pair", 126, false, 2, true},
        {"127 plus a single", 127, false, 1, true},
        {"127 plus a pair", 127, false, 2, false},
        {"128 plus a single", 128, false, 1, false},
        {"127 with one of a pair already in", 127, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.applications.clear();
        for (int n = 0; n < c.alreadySelected; ++n) {
            Value entry = numberedApplication(n);
            if (n == 0 && c.groupMemberAmongThem)
                entry = application("com.example.app0", "App 0000", kIdentityA, kShared);
            host.applications.push_back(entry);
        }
        for (int m = 0; m < c.groupSize; ++m) {
            host.applications.push_back(application(QStringLiteral("org.example.extra%1").arg(m),
                                                    QStringLiteral("Extra %1").arg(m), kIdentityA,
                                                    c.groupSize > 1 || c.groupMemberAmongThem
                                                        ? std::optional<QString>(kShared)
                                                        : std::nullopt));
        }
        open(VpnRoutingPolicy({.applications = numberedSelection(c.alreadySelected)}), kAll);
        screen->setSearchText(QStringLiteral("extra"));
        QCheckBox* extra = checkRow("Extra 0");
        ASSERT_NE(extra, nullptr);
        extra->click();
        const size_t expected = c.alreadySelected + (c.grows ? c.groupSize : 0);
        EXPECT_EQ(screen->selectedApplications().size(), expected);
        EXPECT_EQ(extra->isChecked(), c.grows);
        EXPECT_FALSE(screen->errorMessage()) << "the cap is silent";
    }
}

TEST_F(VpnPassScreenTest, ChangedSigningIdentityIsShownAndReselectingTakesTheNewOne) {
    host.applications = {application("com.example.chat", "Chat", kIdentityB)};
    open(VpnRoutingPolicy({.applications = {{"com.example.chat", kIdentityA}}}), kAll);
    EXPECT_TRUE(checkRow("Chat")->isChecked());
    EXPECT_EQ(subtitleOf("Chat"), "com.example.chat\n앱이 변경됨 · 선택 해제 후 다시 선택하세요.");
    checkRow("Chat")->click();
    checkRow("Chat")->click();
    const VpnRoutingPolicy::Applications expected = {{"com.example.chat", kIdentityB}};
    EXPECT_EQ(screen->selectedApplications(), expected);
    EXPECT_EQ(subtitleOf("Chat"), "com.example.chat");
}

TEST_F(VpnPassScreenTest, SelectedApplicationsTheHostDoesNotListStayAsStoredRows) {
    host.applications = {application("com.example.mail", "Mail")};
    open(VpnRoutingPolicy({.applications = {{"com.example.gone", kIdentityA},
                                            {"com.example.mail", kIdentityA}}}),
         kAll);
    EXPECT_TRUE(shows(QStringLiteral("com.example.gone")));
    EXPECT_EQ(screen->storedApplicationIds(), QStringList{"com.example.gone"});
    QToolButton* remove = find<QToolButton>(QStringLiteral("앱 예외 삭제"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    drainEvents();
    const VpnRoutingPolicy::Applications left = {{"com.example.mail", kIdentityA}};
    EXPECT_EQ(screen->selectedApplications(), left);
    EXPECT_FALSE(shows(QStringLiteral("com.example.gone")));
}

TEST_F(VpnPassScreenTest, SearchMatchesNameOrIdentifierWithoutCase) {
    host.applications = {application("com.example.mail", "Mail"),
                         application("org.kivo.notes", "Notes"),
                         application("net.example.MailTools", "Tools")};
    open({}, kAll);
    const auto names = [&] {
        QStringList list;
        for (const RoutingApplication& a : screen->visibleApplications())
            list << a.name;
        return list;
    };
    EXPECT_EQ(names(), (QStringList{"Mail", "Notes", "Tools"}));
    theme::TextField* search = screen->findChild<theme::TextField*>();
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->label()->text(), "앱 검색");
    QTest::keyClicks(search->edit(), QStringLiteral("  MAIL "));
    EXPECT_EQ(names(), (QStringList{"Mail", "Tools"}));
    EXPECT_EQ(checkRow("Notes"), nullptr);
    screen->setSearchText(QStringLiteral("kivo"));
    EXPECT_EQ(names(), QStringList{"Notes"});
    screen->setSearchText(QString());
    EXPECT_EQ(names().size(), 3);
}

TEST_F(VpnPassScreenTest, LoadingShowsProgressAndHoldsThePickerAndRefresh) {
    host.applications = {application("com.example.mail", "Mail")};
    host.holdList = true;
    open({}, kAll);
    ASSERT_TRUE(waitUntil([&] { return host.heldList.has_value(); }));
    EXPECT_TRUE(screen->loading());
    EXPECT_TRUE(shows(QStringLiteral("앱 목록을 불러오는 중입니다")));
    EXPECT_FALSE(find(QStringLiteral("실행 파일에서 앱 추가"))->isEnabled());
    EXPECT_FALSE(find(QStringLiteral("앱 목록 새로고침"))->isEnabled());
    EXPECT_TRUE(screen->saveButton()->isEnabled()) << "loading does not stop a save";
    host.releaseList();
    ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
    EXPECT_FALSE(shows(QStringLiteral("앱 목록을 불러오는 중입니다")));
    EXPECT_TRUE(find(QStringLiteral("앱 목록 새로고침"))->isEnabled());
    EXPECT_NE(checkRow("Mail"), nullptr);
}

TEST_F(VpnPassScreenTest, FailedRefreshKeepsTheListWithItsMessage) {
    host.applications = {application("com.example.mail", "Mail")};
    open({}, kAll);
    host.listError = QStringLiteral("engine_failure");
    find(QStringLiteral("앱 목록 새로고침"))->click();
    ASSERT_TRUE(
        waitUntil([&] { return host.calls["installed_applications"] == 2 && !screen->loading(); }));
    EXPECT_EQ(screen->errorMessage(),
              QStringLiteral("앱 목록을 읽지 못했습니다. 다시 시도해 주세요."));
    EXPECT_EQ(screen->installedApplications().size(), 1);
    EXPECT_NE(checkRow("Mail"), nullptr);
}

TEST_F(VpnPassScreenTest, PickerOutcomes) {
    struct Case {
        const char* name;
        Value answer;
        std::optional<QString> error;
        int listCalls;  // including the one when the page opened
        bool newRow;
        std::optional<QString> message;
    };
    const QString failed =
        QStringLiteral("앱을 추가하지 못했습니다. 일반 Windows 실행 파일을 선택해 주세요.");
    const Case cases[] = {
        {"picked", Value(true), std::nullopt, 2, true, std::nullopt},
        {"cancelled", Value(false), std::nullopt, 1, false, std::nullopt},
        {"nothing", Value(), std::nullopt, 1, false, std::nullopt},
        {"picker failed", Value(true), QStringLiteral("engine_failure"), 1, false, failed},
    };
    const QString exe = QStringLiteral("exe-sha256:") + QString(64, 'c') +
                        QStringLiteral(":c:\\program files\\tool\\tool.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        host.applications = {application("com.example.mail", "Mail")};
        host.picked = {application(exe, "Tool")};
        host.pickAnswer = c.answer;
        host.pickError = c.error;
        open({}, kAll);
        find(QStringLiteral("실행 파일에서 앱 추가"))->click();
        ASSERT_TRUE(
            waitUntil([&] { return host.calls["pick_application"] == 1 && !screen->loading(); }));
        EXPECT_EQ(host.calls["installed_applications"], c.listCalls);
        EXPECT_EQ(checkRow("Tool") != nullptr, c.newRow);
        if (c.newRow) {
            EXPECT_FALSE(checkRow("Tool")->isChecked())
                << "a picked application is not selected by itself";
        }
        EXPECT_EQ(screen->errorMessage(), c.message);
    }
}

TEST_F(VpnPassScreenTest, ApplicationSelectionIsSavedWithItsSigningIdentities) {
    host.applications = {application("com.example.mail", "Mail", kIdentityB)};
    open(VpnRoutingPolicy({.routes = {"10.0.0.0/8"}}), kAll);
    checkRow("Mail")->click();
    runTask(screen->save());
    ASSERT_EQ(saves.received.size(), 1u);
    const VpnRoutingPolicy::Applications expected = {{"com.example.mail", kIdentityB}};
    EXPECT_EQ(saves.received[0].applications(), expected);
    EXPECT_EQ(saves.received[0].routes(), QStringList{"10.0.0.0/8"});
}

}  // namespace

#include "vpn_pass_screen_test.moc"

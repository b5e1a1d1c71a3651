// kivo-tour: the headless tour of the product. It runs the real host window and client against
// a running kivo-gateway, signs in with the demo account, connects with WireGuard, waits for
// "연결됨", disconnects, opens the access page and signs out, saving a picture of each step.
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QTimer>
#include <cstdio>

#include "client/client_app.h"
#include "host/main_window.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

namespace {

struct Step {
    const char* name;
    std::function<bool()> run;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Headless tour of KIVO VPN against a local gateway."));
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("Folder for the screenshots."),
                                 QStringLiteral("dir"));
    const QCommandLineOption baseUrl(QStringLiteral("base-url"), QStringLiteral("Gateway origin."),
                                     QStringLiteral("url"),
                                     QStringLiteral("https://127.0.0.1:8443"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), QStringLiteral("Gateway CA (PEM)."),
                                    QStringLiteral("path"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("Account."),
                                   QStringLiteral("email"), QStringLiteral("demo@kivo.test"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Password."),
                                      QStringLiteral("text"), QStringLiteral("kivo-demo-pass"));
    parser.addOptions({out, baseUrl, caFile, email, password});
    parser.process(app);
    const QDir shots(parser.value(out).isEmpty() ? QStringLiteral("tour-screenshots")
                                                 : parser.value(out));
    QDir().mkpath(shots.path());

    kivo::host::MainWindow window;
    window.resize(420, 760);
    window.show();
    kivo::GatewayApiOptions options;
    if (parser.isSet(caFile))
        options.extraCaFile = parser.value(caFile);
    kivo::startClient(*window.viewController()->engine(), QUrl(parser.value(baseUrl)), options);

    const kivo::test::UiDriver ui(&window);
    int shot = 0;
    const auto save = [&](const char* name) {
        const QString path = shots.filePath(
            QStringLiteral("%1-%2.png").arg(++shot, 2, 10, QLatin1Char('0')).arg(name));
        ui.screenshot(path);
        std::printf("  %s\n", qPrintable(path));
        return true;
    };
    const std::vector<Step> steps = {
        {"first start",
         [&] {
             const bool intro =
                 ui.waitForButton(QStringLiteral("건너뛰기"), std::chrono::seconds(20));
             if (intro) {
                 save("first-run");
                 ui.click(QStringLiteral("건너뛰기"));  // to the last page, which offers sign-in
                 if (!ui.waitForButton(QStringLiteral("로그인")) ||
                     !ui.click(QStringLiteral("로그인")))
                     return false;
             }
             return ui.waitForText(QStringLiteral("키본 계정으로 로그인"));
         }},
        {"sign in",
         [&] {
             save("sign-in");
             return ui.type(QStringLiteral("아이디 또는 이메일"), parser.value(email)) &&
                    ui.type(QStringLiteral("비밀번호"), parser.value(password)) &&
                    ui.click(QStringLiteral("로그인")) && ui.waitForButton(QStringLiteral("연결"));
         }},
        {"connect with WireGuard",
         [&] {
             return kivo::test::waitUntil([&] { return ui.choose(QStringLiteral("WireGuard")); }) &&
                    ui.waitForEnabledButton(QStringLiteral("연결")) && save("connection") &&
                    ui.click(QStringLiteral("연결")) &&
                    ui.waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)) &&
                    save("connected");
         }},
        {"disconnect",
         [&] {
             return ui.waitForEnabledButton(QStringLiteral("연결 해제")) &&
                    ui.click(QStringLiteral("연결 해제")) &&
                    ui.waitForText(QStringLiteral("연결되지 않음"), std::chrono::seconds(30)) &&
                    ui.waitForEnabledButton(QStringLiteral("연결")) && save("disconnected");
         }},
        {"access page",
         [&] {
             return ui.click(QStringLiteral("메뉴")) && save("menu") &&
                    ui.click(QStringLiteral("이용권")) &&
                    ui.waitForText(QStringLiteral("이용권 사용 가능")) && save("access") &&
                    ui.click(QStringLiteral("뒤로"));
         }},
        {"sign out",
         [&] {
             return ui.waitForButton(QStringLiteral("메뉴")) && ui.click(QStringLiteral("메뉴")) &&
                    ui.waitForEnabledButton(QStringLiteral("로그아웃")) &&
                    ui.click(QStringLiteral("로그아웃")) &&
                    ui.waitForText(QStringLiteral("키본 계정으로 로그인")) && save("signed-out");
         }},
    };
    std::printf("KIVO VPN tour, screenshots in %s:\n", qPrintable(shots.absolutePath()));
    for (const Step& step : steps) {
        if (!step.run()) {
            std::fprintf(stderr, "tour stopped at: %s\n", step.name);
            if (QComboBox* picker = ui.picker()) {
                for (int i = 0; i < picker->count(); ++i)
                    std::fprintf(stderr, "  protocol entry: %s\n", qPrintable(picker->itemText(i)));
            }
            save("failed");
            return 1;
        }
        std::printf("ok: %s\n", step.name);
    }
    return 0;
}

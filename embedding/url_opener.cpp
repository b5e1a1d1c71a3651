#include "embedding/url_opener.h"

#include <QDesktopServices>

#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {
namespace {

bool isOpenableUrl(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

}  // namespace

QString UrlOpener::channelName() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/url_opener");
}

void registerUrlOpenerPlugin(BinaryMessenger* messenger, DesktopOpener opener) {
    if (!opener)
        opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    MethodChannel(messenger, UrlOpener::channelName())
        .setMethodCallHandler([opener](const MethodCall& call, const MethodResult& result) {
            if (call.method != QLatin1String("open")) {
                result.notImplemented();
                return;
            }
            const Value* text = call.arguments.find(QStringLiteral("url"));
            const QUrl url =
                text && text->isString() ? QUrl(text->toString(), QUrl::StrictMode) : QUrl();
            if (!isOpenableUrl(url)) {
                result.error(QString::fromUtf8(kUrlRefused));
                return;
            }
            if (!opener(url)) {
                result.error(QString::fromUtf8(kBrowserUnavailable));
                return;
            }
            result.success(Value(true));
        });
}

UrlOpener::UrlOpener(BinaryMessenger* messenger) : channel_(messenger, channelName()) {}

QCoro::Task<void> UrlOpener::open(const QUrl& url) const {
    if (!isOpenableUrl(url))
        throw PlatformException(QString::fromUtf8(kUrlRefused));
    Value::Map args;
    args.emplace_back("url", url.toString(QUrl::FullyEncoded));
    const Value argument(std::move(args));
    co_await channel_.invokeMethod(QStringLiteral("open"), argument);
}

}  // namespace kivo

// Opening https pages in the user's default browser: the host-side plug-in and the client's
// call. Other schemes are refused, so a page can never start a local program.
#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <functional>

#include "embedding/method_channel.h"

namespace kivo {

inline constexpr const char* kUrlRefused = "url_refused";
inline constexpr const char* kBrowserUnavailable = "browser_unavailable";

// Opens the URL with the desktop; answers whether a browser took it. Replaceable in tests.
using DesktopOpener = std::function<bool(const QUrl&)>;

void registerUrlOpenerPlugin(BinaryMessenger* messenger, DesktopOpener opener = {});

class UrlOpener {
public:
    explicit UrlOpener(BinaryMessenger* messenger);
    // Throws PlatformException "url_refused" for anything but an absolute https URL with a host,
    // and "browser_unavailable" when no browser took it.
    QCoro::Task<void> open(const QUrl& url) const;
    static QString channelName();

private:
    MethodChannel channel_;
};

}  // namespace kivo

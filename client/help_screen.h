// The page "도움말 및 약관": short connection steps, links to the service's web pages opened in
// the default browser, and the open-source licence page.
#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo {

class LicenseRegistry;
class Navigator;

struct HelpLink {
    QString title;
    QString path;  // resolved against the service's base URL
};

// The links in the order the page shows them.
const std::vector<HelpLink>& helpLinks();
// `path` resolved against `baseUrl` (standard reference resolution; the fragment stays).
QUrl resolveHelpLink(const QUrl& baseUrl, const QString& path);

class HelpScreen : public QWidget {
    Q_OBJECT
public:
    using UrlOpener = std::function<QCoro::Task<void>(QUrl)>;

    // `navigator` shows the licence page; `licenses` lists what it shows.
    HelpScreen(QUrl baseUrl, UrlOpener openUrl, LicenseRegistry* licenses, Navigator* navigator,
               QWidget* parent = nullptr);

    bool opening() const { return opening_; }
    const std::optional<QUrl>& lastFailure() const { return lastFailure_; }

    // Opens the link with that title in the browser (ignored while one opens).
    QCoro::Task<void> openLink(const QString& title);
    // Pushes the licence page for "KIVO VPN".
    void openLicenses();

signals:
    void backRequested();

private:
    struct LinkRow {
        HelpLink link;
        QUrl url;
        QPushButton* button;
        QWidget* failure;
        QLabel* failureText;
        QLabel* failureUrl;
    };

    void build();
    QWidget* linkRow(QWidget* parent, const HelpLink& link);
    void render();

    QUrl baseUrl_;
    UrlOpener openUrl_;
    LicenseRegistry* licenses_;
    Navigator* navigator_;
    bool opening_ = false;
    std::optional<QUrl> lastFailure_;
    std::vector<LinkRow> rows_;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
};

}  // namespace kivo

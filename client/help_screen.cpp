#include "client/help_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/app_theme.h"
#include "embedding/license_page.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

constexpr int kContentWidth = 620;

// A box with an arrow leaving its corner: "opens outside the app".
QIcon openInNewIcon() {
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(20, 20) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(theme::colors().primary, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(QPolygonF({{9, 4}, {4, 4}, {4, 16}, {16, 16}, {16, 11}}));
    p.drawLine(QPointF(10, 10), QPointF(16, 4));
    p.drawPolyline(QPolygonF({{11.5, 4}, {16, 4}, {16, 8.5}}));
    return QIcon(pixmap);
}

}  // namespace

const std::vector<HelpLink>& helpLinks() {
    static const std::vector<HelpLink> links = {
        {QStringLiteral("홈페이지 연결 안내"), QStringLiteral("/setup-guide")},
        {QStringLiteral("이용·결제 약관"), QStringLiteral("/terms/payment")},
        {QStringLiteral("해지 안내"), QStringLiteral("/terms/payment#cancellation")},
        {QStringLiteral("환불 안내"), QStringLiteral("/terms/payment#refunds")},
        {QStringLiteral("개인정보 안내"), QStringLiteral("/privacy")},
    };
    return links;
}

QUrl resolveHelpLink(const QUrl& baseUrl, const QString& path) {
    return baseUrl.resolved(QUrl(path));
}

HelpScreen::HelpScreen(QUrl baseUrl, UrlOpener openUrl, LicenseRegistry* licenses,
                       Navigator* navigator, QWidget* parent)
    : QWidget(parent),
      baseUrl_(std::move(baseUrl)),
      openUrl_(std::move(openUrl)),
      licenses_(licenses),
      navigator_(navigator) {
    build();
    render();
}

void HelpScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("도움말 및 약관"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, &HelpScreen::backRequested);
    column->addWidget(bar);

    const theme::CentredColumn centred = theme::centredColumn(this, kContentWidth, false);
    column->addWidget(centred.view, 1);
    QWidget* content = centred.content;
    auto* body = new QVBoxLayout(content);
    body->setSpacing(10);

    body->addWidget(
        theme::headingLabel(QStringLiteral("연결 방법"), theme::kTitleTextSize, content));
    for (const char* line : {"1. 홈페이지와 같은 계정으로 로그인", "2. 프로토콜을 선택하고 연결",
                             "3. 첫 연결 시 VPN 권한 허용", "4. 사용을 마치면 연결 해제"}) {
        body->addWidget(theme::bodyLabel(QString::fromUtf8(line), content));
    }
    const auto& links = helpLinks();
    rows_.reserve(links.size());
    body->addWidget(linkRow(content, links[0]));
    body->addWidget(theme::divider(content));

    body->addWidget(
        theme::headingLabel(QStringLiteral("약관 및 개인정보"), theme::kTitleTextSize, content));
    body->addWidget(theme::captionLabel(
        QStringLiteral("현재 안내는 초안입니다. 최종 약관·시행일과 개인정보처리방침은 홈페이지에서 "
                       "확인하세요."),
        content));
    for (std::size_t i = 1; i < links.size(); ++i)
        body->addWidget(linkRow(content, links[i]));
    body->addWidget(theme::divider(content));

    auto* licenses = theme::textButton(QStringLiteral("오픈소스 라이선스"), content);
    licenses->setAccessibleDescription(QStringLiteral("앱에 포함된 라이선스와 고지"));
    licenses->setToolTip(QStringLiteral("앱에 포함된 라이선스와 고지"));
    connect(licenses, &QPushButton::clicked, this, &HelpScreen::openLicenses);
    body->addWidget(licenses, 0, Qt::AlignLeft);
    body->addWidget(theme::captionLabel(QStringLiteral("앱에 포함된 라이선스와 고지"), content));

    progress_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QStringLiteral("브라우저를 여는 중입니다"), content);
    body->addWidget(progress_);
    body->addWidget(progressText_);
    body->addStretch(1);
}

QWidget* HelpScreen::linkRow(QWidget* parent, const HelpLink& link) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* button = theme::textButton(link.title, box);
    button->setIcon(openInNewIcon());
    button->setLayoutDirection(Qt::RightToLeft);  // the icon trails the title
    const QString title = link.title;
    connect(button, &QPushButton::clicked, this, [this, title] { openLink(title); });
    column->addWidget(button, 0, Qt::AlignLeft | Qt::AlignAbsolute);

    auto* failure = new QWidget(box);
    auto* lines = new QVBoxLayout(failure);
    lines->setContentsMargins(12, 0, 0, 0);
    auto* text = theme::bodyLabel(QString(), failure);
    theme::setStyleRole(text, "errorText");
    auto* url = theme::captionLabel(QString(), failure);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    url->setWordWrap(true);
    lines->addWidget(text);
    lines->addWidget(url);
    failure->hide();
    column->addWidget(failure);
    rows_.push_back(
        LinkRow{link, resolveHelpLink(baseUrl_, link.path), button, failure, text, url});
    return box;
}

void HelpScreen::render() {
    const bool wasOpening = progressText_->isVisible();
    progress_->setVisible(opening_);
    progressText_->setVisible(opening_);
    if (opening_ && !wasOpening)
        theme::announceNameChange(progressText_);
    for (LinkRow& row : rows_) {
        row.button->setEnabled(!opening_);
        const bool failed = lastFailure_ && *lastFailure_ == row.url;
        const bool wasShown = !row.failure->isHidden();
        row.failure->setVisible(failed);
        if (failed) {
            theme::setBodyText(
                row.failureText,
                QStringLiteral("브라우저를 열지 못했습니다. 다시 시도하거나 아래 주소를 "
                               "복사해 브라우저에서 열어 주세요."));
            row.failureUrl->setText(row.url.toString());
            if (!wasShown)
                theme::announceNameChange(row.failureText);
        }
    }
}

QCoro::Task<void> HelpScreen::openLink(const QString& title) {
    if (opening_)
        co_return;
    QUrl url;
    for (const LinkRow& row : rows_) {
        if (row.link.title == title)
            url = row.url;
    }
    if (url.isEmpty())
        co_return;
    QPointer<HelpScreen> self(this);
    opening_ = true;
    lastFailure_.reset();
    render();
    bool opened = false;
    try {
        if (openUrl_) {
            co_await openUrl_(url);
            opened = true;
        }
    } catch (...) {
        opened = false;
    }
    if (!self)
        co_return;
    if (!opened)
        lastFailure_ = url;
    opening_ = false;
    render();
}

void HelpScreen::openLicenses() {
    if (!navigator_)
        return;
    auto* page = new LicensePage(licenses_, QStringLiteral("KIVO VPN"), navigator_->container());
    connect(page, &LicensePage::closeRequested, navigator_,
            [nav = QPointer<Navigator>(navigator_), page] {
                if (nav)
                    nav->pop(page);
            });
    navigator_->push(page);
}

}  // namespace kivo

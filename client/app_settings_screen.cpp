#include "client/app_settings_screen.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/app_theme.h"

namespace kivo {
namespace {

const QString kStartupSubtitleAvailable =
    QStringLiteral("창을 닫아도 트레이에서 사용할 수 있습니다.");
const QString kStartupSubtitleUnavailable =
    QStringLiteral("정식 설치 경로에 설치한 앱에서 사용할 수 있습니다.");
const QString kAutoConnectSubtitle =
    QStringLiteral("저장된 로그인과 유효한 이용권이 있을 때 연결합니다.");

// A switch with its explanation below; the explanation is also the switch's description.
QCheckBox* addSwitch(QVBoxLayout* column, const QString& text, QLabel** subtitle, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setStyleSheet(QStringLiteral("QCheckBox { font-size: 15px; padding: 4px 0; }"));
    *subtitle = theme::captionLabel(QString(), parent);
    // As wide as its text: a click beside it on an empty row changes nothing.
    column->addWidget(box, 0, Qt::AlignLeft);
    column->addWidget(*subtitle);
    return box;
}

void setAnnouncedText(QLabel* label, const QString& text) {
    if (label->text() == text)
        return;
    label->setText(text);
    theme::announceNameChange(label);
}

}  // namespace

QString AppSettingsScreen::statusTitle(const QString& phase, const std::optional<QString>& version,
                                       std::optional<int> progress) {
    if (phase == QLatin1String("checking"))
        return QStringLiteral("업데이트 확인 중");
    if (phase == QLatin1String("available"))
        return QStringLiteral("새 버전 %1").arg(version.value_or(QString()));
    if (phase == QLatin1String("downloading")) {
        QString title = QStringLiteral("다운로드 중");
        if (progress)
            title += QStringLiteral(" · %1%").arg(*progress);
        return title;
    }
    if (phase == QLatin1String("verifying"))
        return QStringLiteral("설치 파일 확인 중");
    if (phase == QLatin1String("downloaded"))
        return QStringLiteral("설치 준비 완료");
    if (phase == QLatin1String("permission"))
        return QStringLiteral("설치 허용이 필요합니다");
    if (phase == QLatin1String("current"))
        return QStringLiteral("최신 버전입니다");
    if (phase == QLatin1String("unavailable"))
        return QStringLiteral("배포된 업데이트가 없습니다");
    if (phase == QLatin1String("failed"))
        return QStringLiteral("다시 시도해 주세요");
    return QStringLiteral("앱 업데이트");
}

bool AppSettingsScreen::working(const AppFeatures& features) {
    const QString& phase = features.phase();
    return features.busy() || phase == QLatin1String("checking") ||
           phase == QLatin1String("downloading") || phase == QLatin1String("verifying");
}

AppSettingsScreen::AppSettingsScreen(AppFeatures* features, CanAutoConnect canAutoConnect,
                                     AppFeatures::StopForInstall stopForInstall, QWidget* parent)
    : QWidget(parent),
      features_(features),
      canAutoConnect_(std::move(canAutoConnect)),
      stopForInstall_(std::move(stopForInstall)) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("앱 설정 / 업데이트"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, &AppSettingsScreen::backRequested);
    root->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    scroll->setWidget(content);
    root->addWidget(scroll, 1);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 24);
    column->setSpacing(12);

    desktopSection_ = new QWidget(content);
    auto* desktop = new QVBoxLayout(desktopSection_);
    desktop->setContentsMargins(0, 0, 0, 0);
    desktop->setSpacing(6);
    startup_ = addSwitch(desktop, QStringLiteral("Windows 로그인 시 자동 실행"), &startupSubtitle_,
                         desktopSection_);
    QLabel* autoConnectSubtitle = nullptr;
    autoConnect_ = addSwitch(desktop, QStringLiteral("자동 실행 후 VPN 연결"), &autoConnectSubtitle,
                             desktopSection_);
    autoConnectSubtitle->setText(kAutoConnectSubtitle);
    autoConnect_->setAccessibleDescription(kAutoConnectSubtitle);
    desktop->addSpacing(6);
    desktop->addWidget(theme::divider(desktopSection_));
    column->addWidget(desktopSection_);
    // Only the user's own clicks change a setting; a redraw never does.
    connect(startup_, &QCheckBox::clicked, this, &AppSettingsScreen::onStartupClicked);
    connect(autoConnect_, &QCheckBox::clicked, this, &AppSettingsScreen::onAutoConnectClicked);

    updateSection_ = new QWidget(content);
    auto* updates = new QVBoxLayout(updateSection_);
    updates->setContentsMargins(0, 0, 0, 0);
    updates->setSpacing(10);
    status_ = theme::headingLabel(QString(), theme::kHeadingTextSize, updateSection_);
    updates->addWidget(status_);
    progress_ = new QProgressBar(updateSection_);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    progress_->setAccessibleName(QStringLiteral("업데이트 진행"));
    updates->addWidget(progress_);
    check_ = theme::filledButton(QStringLiteral("업데이트 확인"), updateSection_);
    connect(check_, &QPushButton::clicked, this, [this] {
        if (features_)
            features_->check(true);
    });
    updates->addWidget(check_);
    download_ = theme::outlinedButton(QStringLiteral("다운로드"), updateSection_);
    connect(download_, &QPushButton::clicked, this, [this] {
        if (features_)
            features_->download();
    });
    updates->addWidget(download_);
    install_ = theme::filledButton(QStringLiteral("VPN 해제 후 설치"), updateSection_);
    connect(install_, &QPushButton::clicked, this, [this] {
        if (features_)
            features_->install(stopForInstall_);
    });
    updates->addWidget(install_);
    updates->addWidget(theme::captionLabel(
        QStringLiteral("설치 파일을 검증한 뒤 운영체제의 설치 화면을 엽니다."), updateSection_));
    column->addWidget(updateSection_);

    message_ = theme::bodyLabel(QString(), content);
    column->addWidget(message_);
    column->addStretch(1);

    if (features_)
        connect(features_, &AppFeatures::changed, this, &AppSettingsScreen::render);
    render();
}

void AppSettingsScreen::onStartupClicked(bool enabled) {
    if (features_)
        features_->setStartup(enabled);
    render();
}

void AppSettingsScreen::onAutoConnectClicked(bool enabled) {
    if (features_)
        features_->setAutoConnect(enabled);
    render();
}

void AppSettingsScreen::render() {
    if (!features_) {
        desktopSection_->hide();
        updateSection_->hide();
        message_->hide();
        return;
    }
    const AppFeatures& f = *features_;

    desktopSection_->setVisible(f.desktop());
    startup_->setChecked(f.startup());
    startup_->setEnabled(!f.busy() && f.settingsAvailable());
    const QString startupSubtitle =
        f.settingsAvailable() ? kStartupSubtitleAvailable : kStartupSubtitleUnavailable;
    startupSubtitle_->setText(startupSubtitle);
    startup_->setAccessibleDescription(startupSubtitle);
    autoConnect_->setChecked(f.autoConnect());
    autoConnect_->setEnabled(!f.busy() && f.startup() && canAutoConnect_ && canAutoConnect_());

    updateSection_->setVisible(f.updates());
    const bool isWorking = working(f);
    setAnnouncedText(status_, statusTitle(f.phase(), f.version(), f.progress()));
    progress_->setVisible(isWorking);
    if (f.phase() == QLatin1String("downloading") && f.progress()) {
        progress_->setRange(0, 100);
        progress_->setValue(std::clamp(*f.progress(), 0, 100));
    } else {
        progress_->setRange(0, 0);
    }
    check_->setEnabled(!isWorking);
    const bool offerDownload = f.phase() == QLatin1String("available") ||
                               (f.phase() == QLatin1String("failed") && f.version().has_value());
    download_->setVisible(offerDownload);
    download_->setEnabled(!isWorking);
    const bool offerInstall =
        f.phase() == QLatin1String("downloaded") || f.phase() == QLatin1String("permission");
    install_->setVisible(offerInstall);
    install_->setEnabled(!isWorking);

    message_->setVisible(!f.message().isEmpty());
    if (theme::plainText(message_) != f.message()) {
        theme::setBodyText(message_, f.message());
        theme::announceNameChange(message_);
    }
}

}  // namespace kivo

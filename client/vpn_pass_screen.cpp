#include "client/vpn_pass_screen.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "china_list_facts.h"
#include "client/app_theme.h"

namespace kivo {
namespace {

constexpr int kContentWidth = 620;

const QString kLoadFailed = QStringLiteral("앱 목록을 읽지 못했습니다. 다시 시도해 주세요.");
const QString kPickFailed =
    QStringLiteral("앱을 추가하지 못했습니다. 일반 Windows 실행 파일을 선택해 주세요.");
const QString kSaveFailed = QStringLiteral(
    "패스 설정을 저장하지 못했습니다. 연결 상태와 기기 잠금을 확인한 뒤 다시 시도해 주세요.");
const QString kGuide = QStringLiteral(
    "실행 가능한 앱과 같은 Android UID를 공유하는 앱을 표시합니다. 공유 UID는 함께 패스하며 앱 "
    "구성이 바뀌면 다시 선택해야 합니다. Android의 “VPN 없이 연결 차단”을 켜면 패스 앱도 "
    "차단됩니다. IP 예외의 DNS는 터널 설정을 유지하며, 제외한 앱의 DNS 경로는 OS를 따릅니다. "
    "사이트 이름은 아직 추가할 수 없습니다.");

// An on/off switch: a rounded track with a round thumb, named by its text for assistive
// technology but drawn without it (the row beside it shows the title).
class PassSwitch : public QAbstractButton {
public:
    PassSwitch(const QString& name, QWidget* parent) : QAbstractButton(parent) {
        setText(name);
        setAccessibleName(name);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto& c = theme::colors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
        const qreal radius = track.height() / 2;
        const bool on = isChecked();
        QColor fill = on ? c.primary : c.surface;
        QColor thumb = on ? c.onPrimary : c.outline;
        if (!isEnabled()) {
            fill = on ? c.disabledContainer : c.surface;
            thumb = c.onDisabled;
        }
        painter.setPen(on && isEnabled() ? Qt::NoPen : QPen(c.outline, 2));
        painter.setBrush(fill);
        painter.drawRoundedRect(track, radius, radius);
        const qreal size = track.height() - (on ? 8 : 12);
        const qreal x = on ? track.right() - 4 - size : track.left() + 6;
        painter.setPen(Qt::NoPen);
        painter.setBrush(thumb);
        painter.drawEllipse(QRectF(x, track.center().y() - size / 2, size, size));
        if (hasFocus()) {
            painter.setPen(QPen(c.primary, 1, Qt::DotLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 2,
                                    radius + 2);
        }
    }
};

// A cross for the remove buttons.
QIcon removeIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::colors().onSurfaceVariant, 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(14, 14), QPointF(34, 34));
    painter.drawLine(QPointF(34, 14), QPointF(14, 34));
    return QIcon(pixmap);
}

QLabel* sectionHeading(QWidget* parent) {
    return theme::headingLabel(QString(), 18, parent);
}

// A caption that keeps line breaks and may wrap.
QLabel* subtitleLabel(const QString& text, QWidget* parent) {
    QLabel* label = theme::captionLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
}

// Removes every item of `layout` and deletes its widgets once the event loop runs again: a row may
// be dropped by a click on its own button.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// A list is filled while it is off screen and then shown at once: rows shown one by one on a
// visible page would lay the whole page out again for each row.
struct RowList {
    QWidget* widget;
    QVBoxLayout* rows;
};

RowList newRowList() {
    auto* widget = new QWidget;
    auto* rows = new QVBoxLayout(widget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    return {widget, rows};
}

void showRowList(QVBoxLayout* slot, const RowList& list) {
    clearLayout(slot);
    slot->addWidget(list.widget);
    list.widget->show();
}

}  // namespace

// --- Texts --------------------------------------------------------------------------------------

QString groupedCount(int count) {
    QString digits = QString::number(count < 0 ? -qint64(count) : qint64(count));
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return count < 0 ? QLatin1Char('-') + digits : digits;
}

QString chinaListSubtitle() {
    return QStringLiteral("중국 IPv4 %1개 대역 · %2 목록")
        .arg(groupedCount(china_list::kRouteCount), QString::fromLatin1(china_list::kSnapshotDate));
}

QString routingMenuSubtitle(bool connected, bool policyLoaded, const VpnRoutingPolicy& policy,
                            const RoutingSupport& support) {
    if (connected)
        return QStringLiteral("저장 후 재연결하여 적용할 수 있습니다.");
    if (!policyLoaded)
        return QStringLiteral("설정 확인 필요");
    if (!policy.supportedBy(support))
        return QStringLiteral("현재 프로토콜은 저장된 패스 예외를 지원하지 않습니다.");
    if (policy.isEmpty())
        return QStringLiteral("예외 없음");
    QString text = QStringLiteral("앱 %1개 · IP %2개")
                       .arg(policy.applications().size())
                       .arg(policy.routes().size());
    if (policy.chinaBypass())
        text += QStringLiteral(" · 중국 IP");
    return text;
}

// --- Add-route dialog ---------------------------------------------------------------------------

const QString AddRouteDialog::kError =
    QStringLiteral("IPv4/IPv6 주소와 /대역을 입력하세요. /0은 사용할 수 없습니다.");

AddRouteDialog::AddRouteDialog(QWidget* parent)
    : QDialog(parent),
      field_(new theme::TextField(QStringLiteral("IP/CIDR"), this)),
      cancel_(theme::textButton(QStringLiteral("취소"), this)),
      add_(theme::filledButton(QStringLiteral("추가"), this)) {
    const QString title = QStringLiteral("IP 대역 추가");
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(360);
    QLineEdit* edit = field_->edit();
    edit->setPlaceholderText(QStringLiteral("192.168.1.0/24 또는 2001:db8::/32"));
    edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhPreferLatin);
    // Enter means "추가", never a silent close.
    cancel_->setAutoDefault(false);
    add_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &AddRouteDialog::tryAdd);
    connect(edit, &QLineEdit::returnPressed, this, &AddRouteDialog::tryAdd);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    column->addWidget(theme::headingLabel(title, theme::kTitleTextSize, this));
    column->addWidget(field_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(add_);
    column->addLayout(buttons);
    edit->setFocus(Qt::OtherFocusReason);
}

void AddRouteDialog::tryAdd() {
    try {
        route_ = VpnRoutingPolicy::normalizeRoute(field_->text());
    } catch (const std::exception&) {
        // The error stays until the next "추가": typing alone does not prove the text right.
        field_->setError(kError);
        return;
    }
    accept();
}

QCoro::Task<std::optional<QString>> askRoute(QWidget* parent) {
    QPointer<AddRouteDialog> dialog = new AddRouteDialog(parent);
    dialog->open();
    dialog->field()->edit()->setFocus(Qt::OtherFocusReason);
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> route;
    if (dialog && result == QDialog::Accepted)
        route = dialog->route();
    if (dialog)
        dialog->deleteLater();
    co_return route;
}

QCoro::Task<bool> askApplyRouting(QWidget* parent) {
    const QString question = QStringLiteral("저장한 패스 설정을 적용할까요?");
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(question);
    box->setText(question);
    box->setInformativeText(
        QStringLiteral("지금 재연결하면 기존 연결을 해제한 뒤 새 설정으로 연결합니다. 다음 연결을 "
                       "선택하면 현재 연결은 유지됩니다."));
    box->addButton(QStringLiteral("다음 연결에 적용"), QMessageBox::RejectRole);
    QPushButton* reconnect = box->addButton(QStringLiteral("지금 재연결"), QMessageBox::AcceptRole);
    box->open();
    co_await qCoro(box.data(), &QDialog::finished);
    const bool now = box && box->clickedButton() == reconnect;
    if (box)
        box->deleteLater();
    co_return now;
}

// --- Screen -------------------------------------------------------------------------------------

VpnPassScreen::VpnPassScreen(Inputs inputs, QWidget* parent)
    : QWidget(parent),
      vpn_(inputs.vpn),
      support_(inputs.support),
      protocolName_(std::move(inputs.protocolName)),
      save_(std::move(inputs.save)),
      selected_(inputs.policy.applications()),
      routes_(inputs.policy.routes()),
      chinaBypass_(inputs.policy.chinaBypass()) {
    build();
    render();
    if (support_.apps)
        loadApplications();
}

void VpnPassScreen::build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("VPN 패스"), this);
    back_ = bar->addBackButton();
    connect(back_, &QToolButton::clicked, this, &VpnPassScreen::requestBack);
    page->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    scroll->setWidget(holder);
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(20, 16, 20, 24);
    auto* content = new QWidget(holder);
    content->setMaximumWidth(kContentWidth);
    centre->addStretch(1);
    centre->addWidget(content, 100);
    centre->addStretch(1);
    page->addWidget(scroll, 1);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(
        theme::captionLabel(QStringLiteral("%1 · 다음 연결부터 적용").arg(protocolName_), content));
    column->addWidget(theme::bodyLabel(
        QStringLiteral("선택한 앱과 IP 대역은 일반 인터넷을 사용합니다."), content));
    column->addWidget(theme::bodyLabel(
        QStringLiteral("연결 중에도 저장할 수 있습니다. 저장 후 지금 재연결하거나 다음 연결에 "
                       "적용하세요."),
        content));
    column->addWidget(buildChinaRow(content));

    appHeader_ = sectionHeading(content);
    column->addWidget(appHeader_);
    appsUnsupported_ = theme::bodyLabel(
        QStringLiteral("이 기기와 프로토콜에서는 앱 패스를 지원하지 않습니다."), content);
    column->addWidget(appsUnsupported_);
    pickerNote_ = theme::bodyLabel(
        QStringLiteral("일반 Windows 앱의 실행 파일을 선택합니다. 앱이 업데이트되면 다시 선택해야 "
                       "합니다. 선택 앱의 IPv6는 차단되고 DNS는 VPN을 사용합니다."),
        content);
    column->addWidget(pickerNote_);
    appsBox_ = buildApplicationsBox(content);
    column->addWidget(appsBox_);
    storedRows_ = new QVBoxLayout;
    storedRows_->setSpacing(4);
    column->addLayout(storedRows_);

    routeHeader_ = sectionHeading(content);
    column->addWidget(routeHeader_);
    routesUnsupported_ = theme::bodyLabel(
        QStringLiteral("이 기기와 프로토콜에서는 IP 패스를 지원하지 않습니다."), content);
    column->addWidget(routesUnsupported_);
    routeRows_ = new QVBoxLayout;
    routeRows_->setSpacing(4);
    column->addLayout(routeRows_);
    addRouteButton_ = theme::outlinedButton(QStringLiteral("IP 대역 추가"), content);
    connect(addRouteButton_, &QPushButton::clicked, this, [this] { addRoute(); });
    column->addWidget(addRouteButton_);

    column->addWidget(buildGuide(content));
    notSaveable_ = theme::bodyLabel(
        QStringLiteral("현재 프로토콜에서 지원하지 않는 예외를 지워야 저장할 수 있습니다."),
        content);
    theme::setStyleRole(notSaveable_, "errorText");
    column->addWidget(notSaveable_);
    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    errorLabel_->hide();
    column->addWidget(errorLabel_);
    saveButton_ = theme::filledButton(QStringLiteral("패스 설정 저장"), content);
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    column->addWidget(saveButton_);
    column->addStretch(1);
}

QWidget* VpnPassScreen::buildChinaRow(QWidget* parent) {
    QFrame* row = theme::card(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 12, 16, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = theme::headingLabel(QStringLiteral("중국 IP 패스"), theme::kBodyTextSize, row);
    const QString subtitle = chinaListSubtitle();
    texts->addWidget(title);
    texts->addWidget(subtitleLabel(subtitle, row));
    line->addLayout(texts, 1);
    chinaSwitch_ = new PassSwitch(QStringLiteral("중국 IP 패스"), row);
    chinaSwitch_->setAccessibleDescription(subtitle);
    connect(chinaSwitch_, &QAbstractButton::clicked, this,
            [this](bool checked) { setChinaBypass(checked); });
    line->addWidget(chinaSwitch_, 0, Qt::AlignVCenter);
    return row;
}

QWidget* VpnPassScreen::buildApplicationsBox(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    search_ = new theme::TextField(QStringLiteral("앱 검색"), box);
    search_->edit()->setInputMethodHints(Qt::ImhNoPredictiveText);
    search_->edit()->setClearButtonEnabled(true);
    connect(search_->edit(), &QLineEdit::textChanged, this, &VpnPassScreen::setSearchText);
    column->addWidget(search_);
    loadingBar_ = theme::busyBar(box);
    loadingText_ = theme::captionLabel(QStringLiteral("앱 목록을 불러오는 중입니다"), box);
    column->addWidget(loadingBar_);
    column->addWidget(loadingText_);
    appRows_ = new QVBoxLayout;
    appRows_->setSpacing(4);
    column->addLayout(appRows_);
    pickButton_ = theme::outlinedButton(QStringLiteral("실행 파일에서 앱 추가"), box);
    connect(pickButton_, &QPushButton::clicked, this, [this] { pickApplication(); });
    column->addWidget(pickButton_);
    refreshButton_ = theme::textButton(QStringLiteral("앱 목록 새로고침"), box);
    connect(refreshButton_, &QPushButton::clicked, this, [this] {
        if (!loading_ && !saving_)
            loadApplications();
    });
    column->addWidget(refreshButton_, 0, Qt::AlignLeft);
    return box;
}

QWidget* VpnPassScreen::buildGuide(QWidget* parent) {
    auto* guide = new QWidget(parent);
    auto* column = new QVBoxLayout(guide);
    column->setContentsMargins(0, 0, 0, 0);
    guideToggle_ = theme::textButton(QStringLiteral("패스 안내"), guide);
    guideToggle_->setCheckable(true);
    QLabel* text = theme::bodyLabel(kGuide, guide);
    text->hide();
    connect(guideToggle_, &QPushButton::toggled, text, &QWidget::setVisible);
    column->addWidget(guideToggle_, 0, Qt::AlignLeft);
    column->addWidget(text);
    return guide;
}

// --- Working state ------------------------------------------------------------------------------

bool VpnPassScreen::saveable() const {
    if (!selected_.empty() && !support_.apps)
        return false;
    if ((!routes_.isEmpty() || chinaBypass_) && !support_.cidr)
        return false;
    return true;
}

QList<RoutingApplication> VpnPassScreen::visibleApplications() const {
    QList<RoutingApplication> visible;
    for (const RoutingApplication& application : installed_) {
        if (searchText_.isEmpty() || application.name.toLower().contains(searchText_) ||
            application.id.toLower().contains(searchText_))
            visible.append(application);
    }
    return visible;
}

QString VpnPassScreen::applicationSubtitle(const RoutingApplication& application) const {
    const std::optional<QString> identity = selectedIdentity(application.id);
    if (identity && *identity != application.signingIdentity)
        return application.id + QStringLiteral("\n앱이 변경됨 · 선택 해제 후 다시 선택하세요.");
    const QList<RoutingApplication> group = groupOf(application);
    if (group.size() == 1)
        return application.id;
    QStringList names;
    for (const RoutingApplication& member : group)
        names << member.name;
    return QStringLiteral("%1\n같은 Android UID 앱 %2개를 함께 선택합니다: %3")
        .arg(application.id, QString::number(group.size()), names.join(QStringLiteral(", ")));
}

QStringList VpnPassScreen::storedApplicationIds() const {
    QStringList ids;
    for (const auto& [id, identity] : selected_) {
        if (!support_.apps || !installed(id))
            ids << id;
    }
    return ids;
}

QList<RoutingApplication> VpnPassScreen::groupOf(const RoutingApplication& application) const {
    if (!application.group)
        return {application};
    QList<RoutingApplication> members;
    for (const RoutingApplication& other : installed_) {
        if (other.group == application.group)
            members.append(other);
    }
    return members;
}

std::optional<QString> VpnPassScreen::selectedIdentity(const QString& id) const {
    for (const auto& [selectedId, identity] : selected_) {
        if (selectedId == id)
            return identity;
    }
    return std::nullopt;
}

const RoutingApplication* VpnPassScreen::installed(const QString& id) const {
    for (const RoutingApplication& application : installed_) {
        if (application.id == id)
            return &application;
    }
    return nullptr;
}

// --- Actions ------------------------------------------------------------------------------------

void VpnPassScreen::setChinaBypass(bool on) {
    // A switch that is on can always be turned off; on only where routes can be excluded.
    if (!saving_ && (support_.cidr || chinaBypass_))
        chinaBypass_ = on;
    render();
}

void VpnPassScreen::setSearchText(const QString& text) {
    searchText_ = text.trimmed().toLower();
    render();
}

void VpnPassScreen::toggleApplication(const QString& id, bool check) {
    const RoutingApplication* application = installed(id);
    if (saving_ || !support_.apps || !application) {
        render();
        return;
    }
    const QList<RoutingApplication> group = groupOf(*application);
    if (check) {
        QSet<QString> ids;
        for (const auto& [selectedId, identity] : selected_)
            ids.insert(selectedId);
        for (const RoutingApplication& member : group)
            ids.insert(member.id);
        if (ids.size() <= VpnRoutingPolicy::kMaxApplications) {
            for (const RoutingApplication& member : group) {
                auto found =
                    std::find_if(selected_.begin(), selected_.end(),
                                 [&](const auto& entry) { return entry.first == member.id; });
                if (found != selected_.end())
                    found->second = member.signingIdentity;
                else
                    selected_.emplace_back(member.id, member.signingIdentity);
            }
        }
    } else {
        for (const RoutingApplication& member : group) {
            std::erase_if(selected_, [&](const auto& entry) { return entry.first == member.id; });
        }
    }
    render();
}

void VpnPassScreen::removeApplication(const QString& id) {
    if (!saving_)
        std::erase_if(selected_, [&](const auto& entry) { return entry.first == id; });
    render();
}

void VpnPassScreen::removeRoute(const QString& route) {
    if (!saving_)
        routes_.removeAll(route);
    render();
}

QCoro::Task<void> VpnPassScreen::addRoute() {
    if (saving_ || !support_.cidr || routes_.size() >= VpnRoutingPolicy::kMaxRoutes)
        co_return;
    QPointer<VpnPassScreen> self(this);
    const std::optional<QString> route = co_await askRoute(this);
    if (!self || !route || saving_)
        co_return;
    if (!routes_.contains(*route) && routes_.size() < VpnRoutingPolicy::kMaxRoutes)
        routes_.append(*route);
    render();
}

QCoro::Task<void> VpnPassScreen::loadApplications() {
    QPointer<VpnPassScreen> self(this);
    loading_ = true;
    setError(std::nullopt);
    render();
    bool failed = false;
    try {
        if (!vpn_)
            throw std::logic_error("no VPN bridge");
        QList<RoutingApplication> applications = co_await vpn_->installedApplications();
        if (self)
            installed_ = std::move(applications);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed)
        setError(kLoadFailed);
    loading_ = false;
    render();
}

QCoro::Task<void> VpnPassScreen::pickApplication() {
    if (loading_ || saving_ || !support_.appPicker)
        co_return;
    QPointer<VpnPassScreen> self(this);
    loading_ = true;
    setError(std::nullopt);
    render();
    bool picked = false;
    bool failed = false;
    try {
        if (!vpn_)
            throw std::logic_error("no VPN bridge");
        picked = co_await vpn_->pickApplication();
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed)
        setError(kPickFailed);
    // The picked application joins the list unchecked; the user decides whether it bypasses.
    if (picked)
        co_await loadApplications();
    if (!self)
        co_return;
    loading_ = false;
    render();
}

QCoro::Task<void> VpnPassScreen::save() {
    if (saving_ || !saveable())
        co_return;
    QPointer<VpnPassScreen> self(this);
    saving_ = true;
    setError(std::nullopt);
    render();
    std::optional<VpnRoutingPolicy> policy;
    try {
        VpnRoutingPolicy::Init init;
        init.applications = selected_;
        init.routes = routes_;
        init.chinaBypass = chinaBypass_;
        VpnRoutingPolicy built(std::move(init));
        if (!save_)
            throw std::logic_error("no save action");
        co_await save_(built);
        policy = std::move(built);
    } catch (...) {
        // Refused policy, storage failure or a changed session: the page stays for a retry.
    }
    if (!self)
        co_return;
    saving_ = false;
    if (!policy)
        setError(kSaveFailed);
    render();
    if (policy)
        emit saved(*policy);
}

void VpnPassScreen::requestBack() {
    if (!saving_)
        emit backRequested();
}

void VpnPassScreen::setError(std::optional<QString> message) {
    error_ = std::move(message);
}

// --- Rendering ----------------------------------------------------------------------------------

void VpnPassScreen::render() {
    const bool idle = !saving_;
    back_->setEnabled(idle);
    chinaSwitch_->setChecked(chinaBypass_);
    chinaSwitch_->setEnabled(idle && (support_.cidr || chinaBypass_));
    chinaSwitch_->update();

    setText(appHeader_, QStringLiteral("앱 패스 · %1개").arg(selected_.size()));
    appsUnsupported_->setVisible(!support_.apps);
    pickerNote_->setVisible(support_.appPicker);
    appsBox_->setVisible(support_.apps);
    if (support_.apps)
        renderApplicationRows();

    const QStringList stored = storedApplicationIds();
    if (stored != storedRowIds_) {
        storedRowIds_ = stored;
        rebuildRemovableRows(storedRows_, storedButtons_, stored,
                             QStringLiteral("저장된 예외 · 현재 앱 지원을 확인할 수 없음"),
                             QStringLiteral("앱 예외 삭제"),
                             [this](const QString& id) { removeApplication(id); });
    }
    for (QToolButton* button : storedButtons_)
        button->setEnabled(idle);

    setText(routeHeader_, QStringLiteral("IP 패스 · %1개").arg(routes_.size()));
    routesUnsupported_->setVisible(!support_.cidr);
    if (routes_ != routeRowTexts_) {
        routeRowTexts_ = routes_;
        rebuildRemovableRows(routeRows_, routeButtons_, routes_,
                             QStringLiteral("이 대역의 모든 목적지 · 일반 인터넷"),
                             QStringLiteral("IP 예외 삭제"),
                             [this](const QString& route) { removeRoute(route); });
    }
    for (QToolButton* button : routeButtons_)
        button->setEnabled(idle);
    addRouteButton_->setVisible(support_.cidr);
    addRouteButton_->setEnabled(idle && routes_.size() < VpnRoutingPolicy::kMaxRoutes);
    guideToggle_->setEnabled(idle);

    notSaveable_->setVisible(!saveable());
    const QString errorText = error_.value_or(QString());
    const bool errorChanged = theme::plainText(errorLabel_) != errorText;
    errorLabel_->setVisible(error_.has_value());
    if (errorChanged) {
        theme::setBodyText(errorLabel_, errorText);
        if (error_)
            theme::announceNameChange(errorLabel_);
    }
    saveButton_->setText(saving_ ? QStringLiteral("저장 중…") : QStringLiteral("패스 설정 저장"));
    saveButton_->setAccessibleName(saveButton_->text());
    saveButton_->setEnabled(idle && saveable());
}

void VpnPassScreen::renderApplicationRows() {
    const bool idle = !saving_;
    search_->setEnabled(idle);
    const bool announce = loading_ && loadingText_->isHidden();
    loadingBar_->setVisible(loading_);
    loadingText_->setVisible(loading_);
    if (announce)
        theme::announceNameChange(loadingText_);

    const QList<RoutingApplication> visible = visibleApplications();
    QStringList ids;
    for (const RoutingApplication& application : visible)
        ids << application.id;
    // Rebuilt only when the rows themselves change; a toggle just updates them.
    if (ids != checkRowIds_) {
        checkRowIds_ = ids;
        rebuildApplicationRows(visible);
    }
    for (const CheckRow& row : checkRows_) {
        const RoutingApplication* application = installed(row.id);
        if (!application)
            continue;
        row.box->setChecked(selectedIdentity(row.id).has_value());
        row.box->setEnabled(idle);
        setText(row.subtitle, applicationSubtitle(*application));
    }
    pickButton_->setVisible(support_.appPicker);
    pickButton_->setEnabled(idle && !loading_);
    refreshButton_->setEnabled(idle && !loading_);
}

void VpnPassScreen::rebuildApplicationRows(const QList<RoutingApplication>& visible) {
    const RowList list = newRowList();
    checkRows_.clear();
    for (const RoutingApplication& application : visible) {
        auto* row = new QWidget(list.widget);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(0);
        // A lone "&" in a name would otherwise become a keyboard mnemonic.
        auto* box = new QCheckBox(
            QString(application.name).replace(QLatin1Char('&'), QStringLiteral("&&")), row);
        QLabel* subtitle = subtitleLabel(QString(), row);
        // Hundreds of rows: wrapped text would be measured again for every width the list tries.
        // The subtitle's lines are its own ("\n"); a long identifier is cut with an ellipsis.
        subtitle->setWordWrap(false);
        subtitle->setContentsMargins(28, 0, 0, 0);
        box->setAccessibleDescription(application.id);
        const QString id = application.id;
        connect(box, &QCheckBox::clicked, this,
                [this, id](bool checked) { toggleApplication(id, checked); });
        column->addWidget(box);
        column->addWidget(subtitle);
        list.rows->addWidget(row);
        checkRows_.push_back(CheckRow{id, box, subtitle});
    }
    showRowList(appRows_, list);
}

void VpnPassScreen::rebuildRemovableRows(QVBoxLayout* layout, std::vector<QToolButton*>& buttons,
                                         const QStringList& titles, const QString& subtitle,
                                         const QString& removeTip,
                                         const std::function<void(const QString&)>& remove) {
    const RowList list = newRowList();
    buttons.clear();
    const QIcon icon = removeIcon();
    for (const QString& title : titles) {
        // A plain row, not a card: a framed, rounded card per row doubled the page's opening
        // time with 32 routes.
        auto* row = new QWidget(list.widget);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 8, 8, 8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Plain one-line texts: up to 160 rows are laid out with the page, and wrapped or rich
        // text would be shaped again for every width the layout tries.
        auto* titleLabel = new QLabel(title, row);
        titleLabel->setTextFormat(Qt::PlainText);
        theme::setTextSize(titleLabel, theme::kBodyTextSize);
        QLabel* subtitleText = subtitleLabel(subtitle, row);
        subtitleText->setWordWrap(false);
        texts->addWidget(titleLabel);
        texts->addWidget(subtitleText);
        line->addLayout(texts, 1);
        QToolButton* button = theme::iconButton(icon, removeTip, row);
        button->setAccessibleDescription(title);
        connect(button, &QToolButton::clicked, this, [remove, title] { remove(title); });
        line->addWidget(button, 0, Qt::AlignVCenter);
        list.rows->addWidget(row);
        buttons.push_back(button);
    }
    showRowList(layout, list);
}

}  // namespace kivo

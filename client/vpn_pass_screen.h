// The "VPN 패스" editor: the applications and address ranges that bypass the tunnel and the China
// switch. It edits a copy of the account's routing policy, offers only what the selected protocol
// can apply, and hands the new policy to its caller's save action; storage is not its business.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "client/native_vpn.h"
#include "client/vpn_routing.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kivo {

namespace theme {
class TextField;
}

// `count` with its digits grouped by three and commas between the groups ("3,912").
QString groupedCount(int count);
// "중국 IPv4 {count}개 대역 · {date} 목록" of the China list shipped in this build.
QString chinaListSubtitle();
// The line under the side menu's "VPN 패스" entry for the connection screen's state.
QString routingMenuSubtitle(bool connected, bool policyLoaded, const VpnRoutingPolicy& policy,
                            const RoutingSupport& support);

// A dialog that asks for one address range. "추가" keeps it open with an error until the text is
// a route; "취소" and closing it end it without one.
class AddRouteDialog : public QDialog {
    Q_OBJECT
public:
    static const QString kError;

    explicit AddRouteDialog(QWidget* parent = nullptr);

    theme::TextField* field() const { return field_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The canonical route, once "추가" accepted the text.
    const std::optional<QString>& route() const { return route_; }

private:
    void tryAdd();

    theme::TextField* field_;
    QPushButton* cancel_;
    QPushButton* add_;
    std::optional<QString> route_;
};

// Shows the dialog over `parent` and answers the canonical route, or none. No nested event loop.
QCoro::Task<std::optional<QString>> askRoute(QWidget* parent);

// Asks, after a save while connected, whether to reconnect now: true for "지금 재연결", false for
// "다음 연결에 적용" or a dismissed question. No nested event loop.
QCoro::Task<bool> askApplyRouting(QWidget* parent);

class VpnPassScreen : public QWidget {
    Q_OBJECT
public:
    // Stores the policy for the account the editor was opened for; fails when it cannot.
    using SaveAction = std::function<QCoro::Task<void>(VpnRoutingPolicy)>;

    struct Inputs {
        const NativeVpn* vpn = nullptr;  // needed when the protocol can exclude applications
        VpnRoutingPolicy policy;
        RoutingSupport support;
        QString protocolName;
        SaveAction save;
    };

    explicit VpnPassScreen(Inputs inputs, QWidget* parent = nullptr);

    // --- Working state ---------------------------------------------------------------------
    const VpnRoutingPolicy::Applications& selectedApplications() const { return selected_; }
    const QStringList& routes() const { return routes_; }
    bool chinaBypass() const { return chinaBypass_; }
    const QList<RoutingApplication>& installedApplications() const { return installed_; }
    bool loading() const { return loading_; }
    bool saving() const { return saving_; }
    const std::optional<QString>& errorMessage() const { return error_; }
    // Whether the selected protocol can apply what is being edited.
    bool saveable() const;
    // The installed applications that match the search, in the bridge's order.
    QList<RoutingApplication> visibleApplications() const;
    // The subtitle of an installed application's check row.
    QString applicationSubtitle(const RoutingApplication& application) const;
    // Selected identifiers shown as stored rows (not as check rows).
    QStringList storedApplicationIds() const;

    // --- What the user does (each refused when its control is disabled) --------------------
    void setChinaBypass(bool on);
    void setSearchText(const QString& text);
    // Checks or unchecks an installed application together with its group.
    void toggleApplication(const QString& id, bool check);
    void removeApplication(const QString& id);
    void removeRoute(const QString& route);
    // Opens the add-route dialog and lists the route it answers.
    QCoro::Task<void> addRoute();
    QCoro::Task<void> loadApplications();
    QCoro::Task<void> pickApplication();
    QCoro::Task<void> save();

    // --- Controls, for the tests that drive the widgets --------------------------------------
    QAbstractButton* chinaSwitch() const { return chinaSwitch_; }
    QPushButton* addRouteButton() const { return addRouteButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QToolButton* backButton() const { return back_; }

public slots:
    // Leaving the page: refused while a save runs.
    void requestBack();

signals:
    // The user leaves without saving; the owner closes the page.
    void backRequested();
    // The policy was saved; the owner closes the page with it as the result.
    void saved(const kivo::VpnRoutingPolicy& policy);

private:
    struct CheckRow {
        QString id;
        QCheckBox* box;
        QLabel* subtitle;
    };

    void build();
    QWidget* buildChinaRow(QWidget* parent);
    QWidget* buildApplicationsBox(QWidget* parent);
    QWidget* buildGuide(QWidget* parent);
    void render();
    void renderApplicationRows();
    void rebuildApplicationRows(const QList<RoutingApplication>& visible);
    void rebuildRemovableRows(QVBoxLayout* layout, std::vector<QToolButton*>& buttons,
                              const QStringList& titles, const QString& subtitle,
                              const QString& removeTip,
                              const std::function<void(const QString&)>& remove);
    void setError(std::optional<QString> message);
    QList<RoutingApplication> groupOf(const RoutingApplication& application) const;
    std::optional<QString> selectedIdentity(const QString& id) const;
    const RoutingApplication* installed(const QString& id) const;

    const NativeVpn* vpn_;
    RoutingSupport support_;
    QString protocolName_;
    SaveAction save_;

    VpnRoutingPolicy::Applications selected_;
    QStringList routes_;
    bool chinaBypass_;
    QList<RoutingApplication> installed_;
    bool loading_ = false;
    bool saving_ = false;
    QString searchText_;
    std::optional<QString> error_;

    QToolButton* back_ = nullptr;
    QAbstractButton* chinaSwitch_ = nullptr;
    QLabel* appHeader_ = nullptr;
    QLabel* appsUnsupported_ = nullptr;
    QLabel* pickerNote_ = nullptr;
    QWidget* appsBox_ = nullptr;
    theme::TextField* search_ = nullptr;
    QProgressBar* loadingBar_ = nullptr;
    QLabel* loadingText_ = nullptr;
    QVBoxLayout* appRows_ = nullptr;
    QPushButton* pickButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QVBoxLayout* storedRows_ = nullptr;
    QLabel* routeHeader_ = nullptr;
    QLabel* routesUnsupported_ = nullptr;
    QVBoxLayout* routeRows_ = nullptr;
    QPushButton* addRouteButton_ = nullptr;
    QPushButton* guideToggle_ = nullptr;
    QLabel* notSaveable_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* saveButton_ = nullptr;

    std::vector<CheckRow> checkRows_;
    QStringList checkRowIds_;
    std::vector<QToolButton*> storedButtons_;
    QStringList storedRowIds_;
    std::vector<QToolButton*> routeButtons_;
    QStringList routeRowTexts_;
};

}  // namespace kivo

Q_DECLARE_METATYPE(kivo::VpnRoutingPolicy)

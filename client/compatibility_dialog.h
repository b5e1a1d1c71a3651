// The device compatibility dialog the side menu offers on hosts that report an Android API
// level: which system parts the host's engines rely on.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>

#include "client/native_vpn.h"

class QPushButton;

namespace kivo {

// The dialog's text for what the host reported (its "android_sdk" must be present).
QString compatibilityText(const PlatformInfo& info);

// Scrollable, titled "기기 호환성 정보", with one text button "닫기" that closes it.
class CompatibilityDialog : public QDialog {
    Q_OBJECT

public:
    explicit CompatibilityDialog(const PlatformInfo& info, QWidget* parent = nullptr);

    QPushButton* closeButton() const { return close_; }

private:
    QPushButton* close_;
};

// Shows the dialog over `parent` until it is closed, without a nested event loop.
QCoro::Task<void> showCompatibilityDialog(QWidget* parent, PlatformInfo info);

}  // namespace kivo

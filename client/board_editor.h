// The page that writes, edits or hides a question or an answer. It keeps a write whose outcome
// is unknown for a retry with the same content and asks before a draft is thrown away.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kivo {

class Boards;
class GatewayApi;
class Navigator;

namespace theme {
class TextField;
}

// The sentence the editor shows for a failed save.
QString boardSaveMessage(const std::exception_ptr& failure);
// The error of a field with the limit `limit` (code points), or none when it is valid.
std::optional<QString> boardFieldError(const QString& text, int limit);

class BoardEditor : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString action;  // one of the six write actions
        QString initialTitle;
        QString initialBody;
        std::optional<QString> target;
        std::optional<QString> postId;  // the question of "edit_reply" and "hide_reply"
    };

    // Closes through `navigator` with the post identifier as its result after a save.
    BoardEditor(GatewayApi* api, Navigator* navigator, Inputs inputs, QWidget* parent = nullptr);
    ~BoardEditor() override;

    QCoro::Task<void> save();
    // The close button and back navigation: asks first when a draft or a pending write would be
    // lost.
    QCoro::Task<void> requestClose();

    bool isHideEditor() const;
    bool isPostType() const;
    bool isDirty() const;
    bool isSaving() const { return saving_; }
    Boards* boards() const { return boards_; }
    QString titleText() const;

    theme::TextField* titleField() const { return titleField_; }
    QPlainTextEdit* bodyField() const { return bodyField_; }
    QPushButton* actionButton() const { return actionButton_; }
    QToolButton* closeButton() const { return closeButton_; }
    QLabel* errorLabel() const { return errorLabel_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void render();
    void closeWith(const QVariant& result);
    bool fieldsValid();

    QPointer<GatewayApi> api_;
    QPointer<Navigator> navigator_;
    Boards* boards_;
    const Inputs inputs_;
    bool saving_ = false;
    bool closing_ = false;
    bool dialogOpen_ = false;
    bool validated_ = false;  // a save was tried: field errors follow every change
    std::optional<QString> error_;

    QToolButton* closeButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    theme::TextField* titleField_ = nullptr;
    QPlainTextEdit* bodyField_ = nullptr;
    QLabel* bodyError_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* pendingNote_ = nullptr;
    QPushButton* actionButton_ = nullptr;
};

}  // namespace kivo

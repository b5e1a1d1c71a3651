// The client's shared error types: service and stored-data failures (ApiException), local
// format checks (FormatException) and bad arguments. Platform errors of channel calls are
// kivo::PlatformException from the embedding.
#pragma once

#include <QDateTime>
#include <QString>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>

#include "embedding/channel_errors.h"

namespace kivo {

class ApiException : public std::runtime_error {
public:
    explicit ApiException(QString code, std::optional<int> status = std::nullopt,
                          std::optional<QString> category = std::nullopt)
        : std::runtime_error(("ApiException(" + code + ")").toStdString()),
          code_(std::move(code)),
          status_(status),
          category_(std::move(category)) {}

    const QString& code() const { return code_; }
    std::optional<int> status() const { return status_; }
    const std::optional<QString>& category() const { return category_; }
    // The same error labelled with the category of the request it came from.
    ApiException withCategory(const QString& category) const {
        return ApiException(code_, status_, category);
    }

private:
    QString code_;
    std::optional<int> status_;
    std::optional<QString> category_;
};

// A login answered that the account awaits deletion and may still be recovered.
class AccountRecoveryRequired : public ApiException {
public:
    AccountRecoveryRequired(QString recoveryToken, QDateTime cancelBefore)
        : ApiException(QStringLiteral("account_deletion_pending"), 409),
          recoveryToken_(std::move(recoveryToken)),
          cancelBefore_(cancelBefore.toUTC()) {}

    const QString& recoveryToken() const { return recoveryToken_; }
    const QDateTime& cancelBefore() const { return cancelBefore_; }
    // Set when a login binds the error to its session generation (see GatewayApi::login).
    const void* boundApi() const { return boundApi_; }
    std::optional<quint64> boundGeneration() const { return boundGeneration_; }
    AccountRecoveryRequired bind(const void* api, quint64 generation) const {
        AccountRecoveryRequired copy = *this;
        copy.boundApi_ = api;
        copy.boundGeneration_ = generation;
        return copy;
    }

private:
    QString recoveryToken_;
    QDateTime cancelBefore_;
    const void* boundApi_ = nullptr;
    std::optional<quint64> boundGeneration_;
};

// A local validation failure with a message code ("invalid_routing_policy", "invalid_release").
class FormatException : public std::runtime_error {
public:
    explicit FormatException(QString message)
        : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// A caller handed an argument the operation cannot accept.
class ArgumentException : public std::invalid_argument {
public:
    explicit ArgumentException(const QString& message)
        : std::invalid_argument(message.toStdString()) {}
};

// The service code a failure carries; none for any other failure (or none at all).
inline std::optional<QString> apiCodeOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ApiException& api) {
        return api.code();
    } catch (...) {
    }
    return std::nullopt;
}

// A row of a screen's table of sentences by code, and the one lookup over such a table.
struct CodeText {
    const char* code;
    const char* text;
};

inline std::optional<QString> textForCode(std::span<const CodeText> table,
                                          const std::optional<QString>& code) {
    if (code) {
        for (const CodeText& row : table) {
            if (*code == QLatin1String(row.code))
                return QString::fromUtf8(row.text);
        }
    }
    return std::nullopt;
}

}  // namespace kivo

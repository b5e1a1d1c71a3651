#include "tools/tunnel/tunnel_options.h"

#include <QCommandLineParser>

namespace kivo::tunnel {

namespace {

std::chrono::milliseconds milliseconds(const QCommandLineParser& parser, const QString& name,
                                       std::chrono::milliseconds fallback) {
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 0)
        throw UsageError(("--" + name + " needs milliseconds").toStdString());
    return std::chrono::milliseconds(value);
}

void addAnswer(ReplyScript& replies, const QString& answer) {
    const qsizetype split = answer.indexOf(QLatin1Char('='));
    const auto mode = split > 0 ? replyModeFromName(answer.mid(split + 1)) : std::nullopt;
    if (!mode)
        throw UsageError(("--answer needs METHOD=MODE, not " + answer).toStdString());
    replies.setMode(answer.left(split), *mode);
}

}  // namespace

TunnelOptions parseTunnelOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.addOptions({
        {QStringLiteral("socket"),
         QStringLiteral(
             "Local socket to listen on: a path, or @ and a name in the abstract namespace."),
         QStringLiteral("path")},
        {QStringLiteral("handshake-ms"), QStringLiteral("Handshake duration."),
         QStringLiteral("ms")},
        {QStringLiteral("teardown-ms"), QStringLiteral("Teardown duration."), QStringLiteral("ms")},
        {QStringLiteral("start-timeout-ms"), QStringLiteral("Wait for the start options."),
         QStringLiteral("ms")},
        {QStringLiteral("answer"),
         QStringLiteral("Reply mode of a method (or *): normal, late, silent, nil, empty, "
                        "malformed, foreign."),
         QStringLiteral("method=mode")},
        {QStringLiteral("late-ms"), QStringLiteral("Delay of late replies."), QStringLiteral("ms")},
        {QStringLiteral("test-control"), QStringLiteral("Accept reply-mode changes at run time.")},
        {QStringLiteral("start-record"),
         QStringLiteral("File that records the accepted start options, without credentials."),
         QStringLiteral("path")},
    });
    if (!parser.parse(arguments))
        throw UsageError(parser.errorText().toStdString());
    if (!parser.positionalArguments().isEmpty())
        throw UsageError("unexpected argument " +
                         parser.positionalArguments().first().toStdString());
    TunnelOptions options;
    options.socketPath = parser.value(QStringLiteral("socket"));
    if (options.socketPath.isEmpty())
        throw UsageError("--socket is required");
    options.timing.handshake =
        milliseconds(parser, QStringLiteral("handshake-ms"), options.timing.handshake);
    options.timing.teardown =
        milliseconds(parser, QStringLiteral("teardown-ms"), options.timing.teardown);
    options.startTimeout =
        milliseconds(parser, QStringLiteral("start-timeout-ms"), options.startTimeout);
    options.replies.setLateDelay(
        milliseconds(parser, QStringLiteral("late-ms"), options.replies.lateDelay()));
    for (const QString& answer : parser.values(QStringLiteral("answer")))
        addAnswer(options.replies, answer);
    options.testControl = parser.isSet(QStringLiteral("test-control"));
    options.startRecordPath = parser.value(QStringLiteral("start-record"));
    return options;
}

}  // namespace kivo::tunnel
